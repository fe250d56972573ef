#include "ledsim/request.h"

#include <cstdint>

#include "shared/text.h"

namespace ledsim {
namespace {

const std::string_view TARGET_HEAD = "//&MSG=";
const std::string_view TARGET_TAIL = "/&";
const char* const REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
        hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t sequence_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t length = 0;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) length = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) length = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4) length = 4;
  else return 0;
  if (s.size() < length) return 0;
  // text::is_valid_utf8 holds the rules on overlong forms and surrogates.
  return text::is_valid_utf8(s.substr(0, length)) ? length : 0;
}

std::string to_valid_utf8(std::string_view s) {
  if (text::is_valid_utf8(s)) return std::string(s);
  std::string out;
  while (!s.empty()) {
    const size_t length = sequence_length(s);
    if (length == 0) {
      out += REPLACEMENT_CHARACTER;
      s.remove_prefix(1);
    } else {
      out += s.substr(0, length);
      s.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace

bool is_display_request(std::string_view target) {
  return target.substr(0, TARGET_HEAD.size()) == TARGET_HEAD;
}

std::optional<std::string> display_text(std::string_view target) {
  if (!is_display_request(target)) return std::nullopt;
  target.remove_prefix(TARGET_HEAD.size());
  // The text may itself hold "/&"; only the last one closes it.
  if (target.size() < TARGET_TAIL.size() ||
      target.substr(target.size() - TARGET_TAIL.size()) != TARGET_TAIL) {
    return std::nullopt;
  }
  target.remove_suffix(TARGET_TAIL.size());
  return to_valid_utf8(percent_decode(target));
}

}  // namespace ledsim
