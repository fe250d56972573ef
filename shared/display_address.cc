/*
 * Turns the text an operator types, or a stored line, into display addresses and decides whether
 * they may be used. display_addresses splits at commas and cleans the items without judging them;
 * display_addresses_refusal then runs them through is_display_address, which cuts off the port and
 * passes the host to the IPv4, IPv6 or host-name check. Stored lines take the same two steps, so
 * they are judged as typed ones are. Refusals come back as text, empty when nothing is wrong; an
 * empty list also gets an empty text from display_addresses_refusal, so callers test for that case
 * themselves.
 */
#include "shared/display_address.h"

#include <algorithm>
#include <utility>

#include "shared/http.h"
#include "shared/text.h"

namespace {

const char* const BAD_ONE_OF_SEVERAL = "Nieprawidłowy adres ledomata: „";

// The characters a host name's label may hold beyond letters and digits are
// a subset of these.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

// Leading zeros are refused: libcurl reads "010" as octal, so
// 192.168.001.050 would reach 192.168.1.40.
bool is_ipv4(std::string_view host) {
  int parts = 0;
  for (;;) {
    const size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if ((part.size() > 1 && part[0] == '0') || !text::whole_number(part, 0, 255)) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_host_name(std::string_view host) {
  // Only one dot is dropped: "led.lan.." still ends in an empty label and is refused below.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // fully qualified
  if (host.empty() || host.size() > 253) return false;
  std::string_view last_label;
  for (;;) {
    const size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      if (!is_unreserved(static_cast<unsigned char>(c)) || c == '.' || c == '~') return false;
    }
    last_label = label;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // A numeric last label makes libcurl read the whole as an IPv4 address.
  return !all_digits(last_label);
}

// The text between the brackets, checked by libcurl's own parser.
bool is_ipv6_in_brackets(std::string_view host) {
  // The length test refuses "[]" and keeps the substr below in range.
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  // Letters beyond hex digits may stand only in a zone ("%25eth0").
  for (const char c : host.substr(1, host.size() - 2)) {
    if (!is_unreserved(static_cast<unsigned char>(c)) && c != ':' && c != '%') return false;
  }
  try {
    http::complete_url("http://" + std::string(host) + "/");
    return true;
  } catch (const http::Error&) {
    return false;
  }
}

}  // namespace

std::string display_address(std::string_view typed) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (text::starts_with_ignoring_case(typed, scheme)) {
      typed.remove_prefix(scheme.size());
      break;
    }
  }
  while (!typed.empty() && typed.back() == '/') typed.remove_suffix(1);
  return std::string(typed);
}

std::vector<std::string> display_addresses(std::string_view typed) {
  std::vector<std::string> addresses;
  while (addresses.size() <= MAX_DISPLAYS) {
    const size_t comma = typed.find(',');
    std::string address = display_address(text::trim(typed.substr(0, comma)));
    bool listed = address.empty();
    for (const std::string& earlier : addresses) {
      listed = listed || text::equals_ignoring_case(earlier, address);
    }
    if (!listed) addresses.push_back(std::move(address));
    if (comma == std::string_view::npos) break;
    typed.remove_prefix(comma + 1);
  }
  return addresses;
}

std::string display_addresses_refusal(const std::vector<std::string>& addresses) {
  if (addresses.size() > MAX_DISPLAYS) {
    return "Za dużo adresów ledomatów: najwyżej " + std::to_string(MAX_DISPLAYS) +
           ", oddzielonych przecinkami.";
  }
  // A port after a comma (never an address itself) makes the text one address.
  const bool one =
      addresses.size() == 1 || std::any_of(addresses.begin(), addresses.end(),
                                           [](const std::string& a) { return all_digits(a); });
  for (const std::string& address : addresses) {
    if (is_display_address(address)) continue;
    if (one) return BAD_DISPLAY_ADDRESS;
    // The single address's hint follows its "!".
    const std::string_view hint = BAD_DISPLAY_ADDRESS;
    // The text after "!" starts with a space, so it joins on as the next sentence.
    // BAD_DISPLAY_ADDRESS must keep that "!": without it, npos + 1 wraps to 0 and the whole line
    // would follow.
    return BAD_ONE_OF_SEVERAL + address + "”." + std::string(hint.substr(hint.find('!') + 1));
  }
  return std::string();
}

std::vector<std::string> refused_displays(const std::vector<std::string>& addresses,
                                          std::string_view stored_line) {
  if (addresses.empty()) {
    const std::string skipped = skipped_stored_addresses(stored_line);
    if (skipped.empty()) return {"Nie podano IP ESP32!"};
    return {skipped, "Nie podano IP ESP32!"};
  }
  const std::string refusal = display_addresses_refusal(addresses);
  if (refusal.empty()) return {};
  return {refusal};
}

std::string joined_addresses(const std::vector<std::string>& addresses) {
  std::string joined;
  for (const std::string& address : addresses) {
    if (!joined.empty()) joined += ", ";
    joined += address;
  }
  return joined;
}

std::string skipped_stored_addresses(std::string_view line) {
  if (display_addresses(line).empty() || !stored_display_addresses(line).empty()) return "";
  return "Zapisany w config.txt adres ledomata „" + std::string(line) +
         "” jest nieprawidłowy, więc go pominięto.";
}

std::string stored_display_addresses(std::string_view line) {
  const std::vector<std::string> addresses = display_addresses(line);
  if (addresses.empty() || !display_addresses_refusal(addresses).empty()) return std::string();
  return joined_addresses(addresses);
}

bool is_display_address(std::string_view address) {
  std::string_view host = address;
  const size_t colon = address.rfind(':');
  // In "[::1]" the last colon lies inside the brackets and starts no port.
  if (colon != std::string_view::npos && address.find(']', colon) == std::string_view::npos) {
    const std::string_view port = address.substr(colon + 1);
    // The length limit also bounds leading zeros, which the range check alone would not: "080" can
    // pass, "000080" cannot.
    if (port.size() > 5 || !text::whole_number(port, 1, 65535)) return false;
    host = address.substr(0, colon);
  }
  if (host.empty()) return false;
  if (host.front() == '[') return is_ipv6_in_brackets(host);
  // Without a dot, npos + 1 wraps to 0 and the whole host is tested, so "123" goes to is_ipv4 and
  // fails for having one part. In "1.2.3.4." the text after the last dot is empty, so is_host_name
  // gets it and refuses its last label "4".
  if (all_digits(host.substr(host.rfind('.') + 1))) return is_ipv4(host);
  return is_host_name(host);
}
