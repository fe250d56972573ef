// The Polish words for what the HTTP layer and the display report: the HTTP
// layer gives kinds and causes, and the bridges' reasons are worded here,
// once.
#pragma once

#include <string>

#include "shared/display.h"
#include "shared/http.h"

// A reason for the operator: for a failure of a known cause, a short Polish
// reason naming `address` (what the operator typed: the display's address or
// the feed's URL; none when empty, where the line names it already), then
// the HTTP layer's own text in parentheses; for any other failure, that text
// alone. A display that declined the text is named with the answer's status.
std::string describe(const http::Error& error, const std::string& address);
std::string describe(const SendResult& failed, const std::string& address);
