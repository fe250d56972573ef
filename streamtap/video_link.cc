#include "streamtap/video_link.h"

#include <regex>

namespace {

const std::regex& v_parameter() {
  static const std::regex re("v=([a-zA-Z0-9_-]+)");
  return re;
}

const std::regex& path_form() {
  static const std::regex re(
      "(?:https?://)?"
      "(?:youtu\\.be/|(?:www\\.|m\\.)?youtube\\.com/(?:live|shorts|embed)/)"
      "([a-zA-Z0-9_-]+)"
      "(?:[/?#].*)?",
      std::regex::icase);
  return re;
}

const std::regex& bare_id() {
  static const std::regex re("[a-zA-Z0-9_-]{11}");
  return re;
}

}  // namespace

std::optional<std::string> video_id_from_link(std::string_view link) {
  const std::string text(link);
  std::smatch match;
  if (std::regex_search(text, match, v_parameter())) return match[1].str();
  if (std::regex_match(text, match, path_form())) return match[1].str();
  if (std::regex_match(text, bare_id())) return text;
  return std::nullopt;
}
