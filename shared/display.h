// The display request: the one road by which a text reaches the LED display,
// as one HTTP GET whose target carries the text.
#pragma once

#include <string>
#include <string_view>

// The request target for `message`: "//&MSG=", the text, "/&". Every UTF-8
// byte of the text outside the unreserved characters, the sub-delims, ":",
// "@", "/" and "?" is percent-encoded, so "#", "%", spaces and line breaks
// reach the display as typed and can never end or split the request line.
std::string display_target(std::string_view message);

// Sends `message` to the display at `esp32_ip` (a host or address, with an
// optional ":port", used as given) with one GET and no retry, and writes one
// console line about the outcome: "Wysłano: " and the text for any HTTP
// answer, nothing for a reset by the display, "Błąd wysyłki: " and the
// failure's description otherwise. `timeout_seconds` bounds connecting and
// each wait for data. Never throws for a failed send.
void send_to_esp32(const std::string& esp32_ip, const std::string& message,
                   int timeout_seconds);
