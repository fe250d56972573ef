#include "ledsim/request.h"

#include "shared/text.h"

namespace ledsim {
namespace {

const std::string_view TARGET_HEAD = "//&MSG=";
const std::string_view TARGET_TAIL = "/&";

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
  return text::to_valid_utf8(percent_decode(target));
}

}  // namespace ledsim
