// The display request: the one road by which a text reaches the LED display,
// as one HTTP GET whose target carries the text.
#pragma once

#include <string>
#include <string_view>

// The display address as the request needs it: an address typed or stored
// with "http://" (or "https://") in front or "/" at the end would otherwise
// build a URL that can never reach the display, so both are dropped. White
// space is not touched; callers trim first.
std::string display_address(std::string_view typed);

// The request target for `message`: "//&MSG=", the text, "/&". Every UTF-8
// byte of the text except A-Z, a-z, 0-9, "-", ".", "_" and "~" is
// percent-encoded with upper-case hex digits, so whatever decoder the display
// runs gets the exact text back, and the text can never end or split the
// request, nor carry a second "MSG=".
std::string display_target(std::string_view message);

// Sends `message` to the display at `esp32_ip` (a host or address, with an
// optional ":port", used as given) with one GET and no retry, and writes one
// console line about the outcome: "Wysłano: " and the text for any HTTP
// answer, nothing for a reset by the display, "Błąd wysyłki: " and the
// failure's description otherwise (see http::describe). `timeout_seconds`
// bounds connecting and each wait for data, twice it the whole send; the
// answer's body is read up to a few KB, and an answer whose status line came
// counts as sent even when its body is cut there. No proxy is ever used.
// Returns whether the display took the text: true for any HTTP answer and for
// a reset, false when "Błąd wysyłki: " was written. Never throws for a failed
// send.
bool send_to_esp32(const std::string& esp32_ip, const std::string& message,
                   int timeout_seconds);
