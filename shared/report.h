// The Polish words for what the HTTP layer and the display report: the HTTP
// layer gives kinds and causes, and the bridges' lines are worded here, once.
#pragma once

#include <optional>
#include <string>

#include "shared/display.h"
#include "shared/env.h"
#include "shared/http.h"

// A reason for the operator: for a failure of a known cause, a short Polish
// reason naming `address` (what the operator typed: the display's address or
// the feed's URL), then the HTTP layer's own text in parentheses; for any
// other failure, that text alone.
std::string describe(const http::Error& error, const std::string& address);
std::string describe(const SendResult& failed, const std::string& address);

// The last failed send, so that a failure repeated (the same text failing
// the same way) is told once, as both bridges retry a text the display did
// not take.
class FailureMemory {
 public:
  // Whether the send of `message` that gave `result` deserves its line: a
  // taken one always (and the memory is cleared), a failure when it is new.
  bool worth_telling(const std::string& message, const SendResult& result) {
    if (result.taken()) {
      text_.reset();
      return true;
    }
    if (message == text_ && result.same_failure(failure_)) return false;
    text_ = message;
    failure_ = result;
    return true;
  }

  // Whether a failure of `message` was told and no send has been taken since.
  bool told(const std::string& message) const { return text_ == message; }

 private:
  std::optional<std::string> text_;
  SendResult failure_;
};

// The line a send gets: "Wysłano: " and the text when the display answered
// (then " (author)" when `author` is given), none for a reset, "Błąd
// wysyłki: " and the reason when it failed; with `name_text`, "Błąd
// wysyłki: ", the text, ": " and the reason.
void report_send(Env& env, const std::string& esp32_ip, const std::string& message,
                 const SendResult& result, const std::string& author = "",
                 bool name_text = false);
