// The display request: the one road by which a text reaches the LED display,
// as one HTTP GET whose target carries the text.
#pragma once

#include <string>
#include <string_view>

#include "shared/http.h"

// The request target for `message`: "//&MSG=", the text, "/&". Every UTF-8
// byte of the text except A-Z, a-z, 0-9, "-", ".", "_" and "~" is
// percent-encoded with upper-case hex digits, so whatever decoder the display
// runs gets the exact text back, and the text can never end or split the
// request, nor carry a second "MSG=".
std::string display_target(std::string_view message);

// What became of one send.
struct SendResult {
  enum class Outcome {
    kTaken,   // an HTTP answer came, whatever its status
    kReset,   // the display reset the connection: it has usually taken the text
    kFailed,  // the text did not reach the display
    // The display answered that it did not take the text: 503 (busy) or
    // 429 (too many requests), worth another try, or 414 (too long), never.
    kDeclined,
  };
  Outcome outcome = Outcome::kTaken;
  // kFailed: what the HTTP layer said (http::Error), its own text in detail.
  http::Error::Kind kind = http::Error::Kind::kOther;
  http::Error::Cause cause = http::Error::Cause::kUnknown;
  long os_error = 0;
  int code = 0;
  std::string detail;
  long status = 0;  // kDeclined: the answer's status

  bool taken() const { return outcome == Outcome::kTaken || outcome == Outcome::kReset; }
  // Whether the same text could be taken on another try.
  bool worth_retrying() const { return !(outcome == Outcome::kDeclined && status == 414); }
  // Whether both failed the same way (a repeat is told once): kind, cause,
  // error numbers; the detail's elapsed times may differ.
  bool same_failure(const SendResult& other) const {
    return !taken() && outcome == other.outcome && status == other.status && kind == other.kind && cause == other.cause && os_error == other.os_error &&
           code == other.code;
  }
};

// Sends `message` to the display at `esp32_ip` (a host or address, with an
// optional ":port", used as given) with one GET and no retry, and returns
// what became of it; it writes nothing (Delivery words it). A reset is told
// only by the system's error number. `timeout_seconds` bounds connecting and
// each wait for data, twice it the whole send; the answer's body is read up
// to a few KB, and an answer whose status line came counts as taken even
// when its body is cut there, unless its status is 503, 429 or 414. No
// proxy is ever used. Never throws for a failed send.
SendResult send_to_esp32(const std::string& esp32_ip, const std::string& message,
                         int timeout_seconds);

// The same through `client`, made by display_client: one client for each
// thread that sends.
http::Client display_client(int timeout_seconds);
SendResult send_to_esp32(http::Client& client, const std::string& esp32_ip,
                         const std::string& message);
