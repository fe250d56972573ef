#include "streamtap/video_link.h"

#include <cstddef>

#include "shared/text.h"

namespace {

// Matched by hand, in one pass: a link is outside input of any length, and a
// regular expression's recursion would overflow the stack on a long one.

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

// Removes `prefix` from the front of `s`, ignoring case.
bool consume(std::string_view& s, std::string_view prefix) {
  if (!text::starts_with_ignoring_case(s, prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The run of ID characters at the front of `s`, removed from it.
std::string_view take_id(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && is_id_char(s[n])) ++n;
  const std::string_view id = s.substr(0, n);
  s.remove_prefix(n);
  return id;
}

// Nothing left, or what follows the path: "/", a query or a fragment.
bool ends_path(std::string_view rest) {
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::optional<std::string> v_parameter(std::string_view link) {
  for (size_t at = link.find("v="); at != std::string_view::npos; at = link.find("v=", at + 1)) {
    std::string_view rest = link.substr(at + 2);
    const std::string_view id = take_id(rest);
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

// youtu.be/ID, youtube.com/{live,shorts,embed}/ID (www., m. or bare host) and
// studio.youtube.com/video/ID/{livestreaming,edit}, with or without a scheme.
std::optional<std::string> path_form(std::string_view link) {
  if (!consume(link, "https://")) consume(link, "http://");
  std::string_view id;
  if (consume(link, "youtu.be/")) {
    id = take_id(link);
  } else if (consume(link, "studio.youtube.com/video/")) {
    id = take_id(link);
    if (!consume(link, "/livestreaming") && !consume(link, "/edit")) return std::nullopt;
  } else {
    if (!consume(link, "www.")) consume(link, "m.");
    if (!consume(link, "youtube.com/")) return std::nullopt;
    if (!consume(link, "live/") && !consume(link, "shorts/") && !consume(link, "embed/")) {
      return std::nullopt;
    }
    id = take_id(link);
  }
  if (id.empty() || !ends_path(link)) return std::nullopt;
  return std::string(id);
}

}  // namespace

std::optional<std::string> video_id_from_link(std::string_view link) {
  if (std::optional<std::string> id = v_parameter(link)) return id;
  if (std::optional<std::string> id = path_form(link)) return id;
  const size_t BARE_ID_LENGTH = 11;
  std::string_view rest = link;
  if (link.size() == BARE_ID_LENGTH && take_id(rest).size() == BARE_ID_LENGTH) {
    return std::string(link);
  }
  return std::nullopt;
}
