// A channel's live page or a watch page: which stream it shows, and when.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "streamtap/youtube/stream_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  using Kind = youtube::StreamPage::Kind;
  const youtube::StreamPage page = youtube::read_stream_page(html, "https://www.youtube.com/@x/live");
  // A page with a stream always names it (an unavailable video's page may
  // not), by an ID that fits in a URL unescaped.
  const bool names_video = page.kind == Kind::kOnAir || page.kind == Kind::kUpcoming ||
                           page.kind == Kind::kEnded || page.kind == Kind::kNotStream;
  if (names_video && page.video_id.empty()) std::abort();
  for (char c : page.video_id) {
    if (!youtube::is_video_id_char(c)) std::abort();
  }
  // Names and YouTube's words go into console lines: short, one line each.
  for (const std::string* words : {&page.title, &page.channel, &page.reason}) {
    if (words->size() > 400 || words->find('\n') != std::string::npos) std::abort();
  }
  youtube::parse_rfc3339(html.substr(0, 64));
  return 0;
}
