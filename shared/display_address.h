// Display addresses as the operator types them and config.txt keeps them:
// one or several, comma-separated, each checked and cleaned before any send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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
// MAX_DISPLAYS. A single address gets BAD_DISPLAY_ADDRESS; among several,
// the line names the first bad one. An item of digits
// alone among several is a port typed after a comma for a colon
// ("127.0.0.1,18080"), so that text is refused as the one address it was
// meant to be.
std::string display_addresses_refusal(const std::vector<std::string>& addresses);

// The lines that refuse `addresses`, the displays taken at the address
// prompt: with none, the note on a stored `stored_line` that was skipped (if
// any) and "Nie podano IP ESP32!"; otherwise display_addresses_refusal's
// line, if any. Empty when they can be used.
std::vector<std::string> refused_displays(const std::vector<std::string>& addresses,
                                          std::string_view stored_line);

// The addresses as config.txt keeps them and the start-up line shows them:
// joined with ", ".
std::string joined_addresses(const std::vector<std::string>& addresses);

// A stored line of addresses, read as a typed one is: joined_addresses of
// display_addresses, or an empty text when it names none or would be
// refused, as an address that could never work is no stored address.
std::string stored_display_addresses(std::string_view line);

// The line telling the operator that the stored `line` names addresses
// stored_display_addresses cannot take, so that it was skipped; empty when
// it names none or names usable ones.
std::string skipped_stored_addresses(std::string_view line);
