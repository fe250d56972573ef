// Bounds on the JSON that YouTube's pages and answers hold. A parsed value
// costs tens of bytes and each level of nesting as much again, so a document
// is only built once its nesting is known to be bounded, and only a piece at
// a time within a budget of values.
#pragma once

#include <cstddef>
#include <string_view>

#include "shared/text.h"

namespace youtube {

// Far deeper than any real shape (the captured answers reach 26 levels).
constexpr size_t MAX_JSON_DEPTH = 64;

// Values in one piece read whole (an action, a continuation, the header);
// real ones hold a few hundred. A piece over it is skipped unbuilt.
constexpr size_t MAX_PIECE_VALUES = 10000;

// The shared nesting check, by the name web_client.cc uses beside the
// bounds above.
inline constexpr auto nesting_within = &text::json_nesting_within;

}  // namespace youtube
