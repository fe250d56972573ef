// The display request: the one road by which a text reaches the LED display,
// as one HTTP GET whose target carries the text.
#pragma once

#include <string>
#include <string_view>

#include "shared/http.h"

// The display address as the request needs it: an address typed or stored
// with "http://" (or "https://") in front or "/" at the end would otherwise
// build a URL that can never reach the display, so both are dropped. White
// space is not touched; callers trim first.
std::string display_address(std::string_view typed);

// Whether `address` (as display_address returns it) can name a display: a
// host name (ASCII letters, digits, "-" and "_" in dot-separated labels), an
// IPv4 address in four decimal parts without leading zeros, or an IPv6
// address in brackets, each with an optional ":port" of 1 to 65535. Anything
// else (a path, a stray character, a bad port) could only make every send
// fail or go elsewhere.
bool is_display_address(std::string_view address);

// The line that refuses an address failing is_display_address.
inline constexpr const char* BAD_DISPLAY_ADDRESS =
    "Nieprawidłowy adres ledomata! Podaj nazwę hosta, adres IPv4 albo adres IPv6 "
    "w nawiasach [ ], z portem 1–65535 po dwukropku lub bez "
    "(np. 192.168.1.50, 192.168.1.50:8080, ledomat.local, [fe80::1]:80).";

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
  };
  Outcome outcome = Outcome::kTaken;
  // kFailed: what the HTTP layer said (http::Error), its own text in detail.
  http::Error::Kind kind = http::Error::Kind::kOther;
  http::Error::Cause cause = http::Error::Cause::kUnknown;
  long os_error = 0;
  int code = 0;
  std::string detail;

  bool taken() const { return outcome != Outcome::kFailed; }
  // Whether both failed the same way (a repeat is told once): kind, cause,
  // error numbers; the detail's elapsed times may differ.
  bool same_failure(const SendResult& other) const {
    return outcome == Outcome::kFailed && other.outcome == Outcome::kFailed &&
           kind == other.kind && cause == other.cause && os_error == other.os_error &&
           code == other.code;
  }
};

// Sends `message` to the display at `esp32_ip` (a host or address, with an
// optional ":port", used as given) with one GET and no retry, and returns
// what became of it; it writes nothing (report_send words it). A reset is
// told only by the system's error number. `timeout_seconds` bounds
// connecting and each wait for data, twice it the whole send; the answer's
// body is read up to a few KB, and an answer whose status line came counts as
// taken even when its body is cut there. No proxy is ever used. Never throws
// for a failed send.
SendResult send_to_esp32(const std::string& esp32_ip, const std::string& message,
                         int timeout_seconds);
