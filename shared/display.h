// The display request: the one road by which a text reaches the LED display,
// as one HTTP GET whose target carries the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// At most this many displays take each text: a sign and a panel or two, far
// from a list long enough to slow every send round.
inline constexpr size_t MAX_DISPLAYS = 8;

// The addresses in `typed`, one or several separated by commas: each item
// trimmed and put through display_address, empty items (a trailing comma)
// dropped, and so is an item naming an address already listed (compared
// ignoring ASCII case, as host names are). Stops after MAX_DISPLAYS + 1
// addresses, enough to refuse too many; empty when none is named.
std::vector<std::string> display_addresses(std::string_view typed);

// The line refusing `addresses` (as display_addresses gives them), or an
// empty text when each can name a display and there are at most
// MAX_DISPLAYS. A single address gets BAD_DISPLAY_ADDRESS, as it always
// has; among several, the line names the first bad one. An item of digits
// alone among several is a port typed after a comma for a colon
// ("127.0.0.1,18080"), so that text is refused as the one address it was
// meant to be.
std::string display_addresses_refusal(const std::vector<std::string>& addresses);

// The addresses as config.txt keeps them and the start-up line shows them:
// joined with ", ".
std::string joined_addresses(const std::vector<std::string>& addresses);

// A stored line of addresses, read as a typed one is: joined_addresses of
// display_addresses, or an empty text when it names none or would be
// refused, as an address that could never work is no stored address.
std::string stored_display_addresses(std::string_view line);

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

// Sends `message` to each of `addresses` as send_to_esp32 does, all at once,
// so that a round costs its slowest send and not their sum; returns when
// every send has ended, one result per address, in order. A single address
// is sent on the calling thread. Not to be called from two threads at once
// (nor beside send_to_esp32): the displays' clients are kept between rounds.
// Throws what a send throws beyond a failed send (std::bad_alloc, a client
// that cannot be set up), after every send has ended.
std::vector<SendResult> send_to_displays(const std::vector<std::string>& addresses,
                                         const std::string& message, int timeout_seconds);
