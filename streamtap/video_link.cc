#include "streamtap/video_link.h"

#include <cstddef>

#include <utf8proc.h>

#include "shared/http.h"
#include "shared/text.h"
#include "streamtap/youtube/stream_page.h"

namespace {

// Matched by hand, in one pass: a link is outside input of any length, and a
// regular expression's recursion would overflow the stack on a long one.

// Removes `prefix` from the front of `s`, ignoring case.
bool consume(std::string_view& s, std::string_view prefix) {
  if (!text::starts_with_ignoring_case(s, prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The run of ID characters at the front of `s`, removed from it.
std::string_view take_id(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && youtube::is_video_id_char(s[n])) ++n;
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

// YouTube's video IDs are 11 characters: in the forms beyond "v=" a longer
// run is no ID, however it was pasted.
const size_t VIDEO_ID_LENGTH = 11;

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
  if (id.size() != VIDEO_ID_LENGTH || !ends_path(link)) return std::nullopt;
  return std::string(id);
}

// Handles are 3 to 30 characters; older custom names are not longer than a
// title, so a bound keeps a pasted paragraph from counting as one.
const size_t MIN_HANDLE = 3, MAX_HANDLE = 30, MAX_NAME = 100;
const std::string_view CHANNEL_TABS[] = {"live", "streams", "featured", "videos"};

// A channel's name (after "@", "/c/" or "/user/"): letters of any script
// with their marks, digits, "_", "-" and "."; `min` to `max` of them.
bool is_channel_name(std::string_view name, size_t min, size_t max) {
  size_t count = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) return false;
    p += n;
    left -= n;
    if (++count > max) return false;
    if (c == '_' || c == '-' || c == '.') continue;
    switch (utf8proc_category(c)) {
      case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
      case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ND:
        break;
      default:
        return false;
    }
  }
  return count >= min;
}

// The path segment at the front of `s` (up to "/", "?" or "#"), removed.
std::string_view take_segment(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] != '/' && s[n] != '?' && s[n] != '#') ++n;
  const std::string_view segment = s.substr(0, n);
  s.remove_prefix(n);
  return segment;
}

// What may follow a channel's name: one of its tabs, a "/", then the end, a
// query or a fragment.
bool ends_channel_path(std::string_view rest) {
  if (consume(rest, "/")) {
    for (std::string_view tab : CHANNEL_TABS) {
      if (consume(rest, tab)) {
        consume(rest, "/");
        break;
      }
    }
  }
  return rest.empty() || rest[0] == '?' || rest[0] == '#';
}

std::optional<ChannelLink> named_channel(std::string_view kind, std::string_view typed,
                                         size_t min, size_t max) {
  const std::string name = text::percent_decode(typed);
  if (!is_channel_name(name, min, max)) return std::nullopt;
  if (kind == "@") return ChannelLink{"/@" + http::escape(name) + "/live", "@" + name};
  return ChannelLink{"/" + std::string(kind) + "/" + http::escape(name) + "/live", name};
}

std::optional<ChannelLink> channel_by_id(std::string_view& rest) {
  std::string_view id = take_id(rest);
  if (!youtube::is_channel_id(id)) return std::nullopt;
  return ChannelLink{"/channel/" + std::string(id) + "/live", std::string(id)};
}

}  // namespace

std::optional<ChannelLink> channel_from_link(std::string_view link) {
  if (consume(link, "@")) {
    std::string_view rest = link;
    const std::string_view handle = take_segment(rest);
    if (!rest.empty()) return std::nullopt;
    return named_channel("@", handle, MIN_HANDLE, MAX_HANDLE);
  }
  if (!consume(link, "https://")) consume(link, "http://");
  if (consume(link, "studio.youtube.com/channel/")) {
    std::optional<ChannelLink> channel = channel_by_id(link);
    // Studio's pages of a channel go on with their own paths.
    if (!channel || !(link.empty() || link[0] == '/' || link[0] == '?' || link[0] == '#')) {
      return std::nullopt;
    }
    return channel;
  }
  if (!consume(link, "www.")) consume(link, "m.");
  if (!consume(link, "youtube.com/")) return std::nullopt;
  std::optional<ChannelLink> channel;
  if (consume(link, "@")) {
    channel = named_channel("@", take_segment(link), MIN_HANDLE, MAX_HANDLE);
  } else if (consume(link, "channel/")) {
    channel = channel_by_id(link);
  } else if (consume(link, "c/")) {
    channel = named_channel("c", take_segment(link), 1, MAX_NAME);
  } else if (consume(link, "user/")) {
    channel = named_channel("user", take_segment(link), 1, MAX_NAME);
  }
  if (!channel || !ends_channel_path(link)) return std::nullopt;
  return channel;
}

std::optional<std::string> video_id_from_link(std::string_view link) {
  if (std::optional<std::string> id = v_parameter(link)) return id;
  if (std::optional<std::string> id = path_form(link)) return id;
  std::string_view rest = link;
  if (link.size() == VIDEO_ID_LENGTH && take_id(rest).size() == VIDEO_ID_LENGTH) {
    return std::string(link);
  }
  return std::nullopt;
}
