/*
 * Extracts the text from a display request target by cutting off the fixed head and tail, then
 * decoding what lies between.
 */
#include "ledsim/request.h"

#include "shared/text.h"

namespace ledsim {
namespace {

const std::string_view TARGET_HEAD = "//&MSG=";
const std::string_view TARGET_TAIL = "/&";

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
  // Decoding must come before the UTF-8 repair, since it can itself produce invalid bytes: "%FF"
  // ends up as U+FFFD.
  return text::to_valid_utf8(text::percent_decode(target));
}

}  // namespace ledsim
