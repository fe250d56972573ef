// Reads a channel's live page, or a video's watch page: which stream it
// shows, and whether that stream is on air, still to come or over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "streamtap/youtube/chat_page.h"

namespace youtube {

// The characters of a video ID (and of a channel ID after its "UC").
inline bool is_video_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

// A channel ID: "UC" and 22 ID characters.
inline bool is_channel_id(std::string_view id) {
  if (id.size() != 24 || id.substr(0, 2) != "UC") return false;
  for (char c : id) {
    if (!is_video_id_char(c)) return false;
  }
  return true;
}

struct StreamPage {
  enum class Kind {
    kOnAir,        // a stream on air
    kUpcoming,     // a stream not started yet (a waiting room), or briefly offline
    kEnded,        // a stream that has ended
    kNotStream,    // a video that is no stream
    kUnavailable,  // YouTube will not play it (private, removed, no such video):
                   // reason holds YouTube's words, when it gives them
    kChannel,      // the channel's own page: nothing on air or scheduled
    kRefused,      // consent page, bot check or "too many requests" instead of a page
    kUnreadable,   // not a page this reader understands; reason says why
  };
  Kind kind = Kind::kUnreadable;
  Refusal refusal = Refusal::kNone;  // kRefused: which
  // kOnAir to kNotStream; kUnavailable when the page or its address names it
  // (a removed video's page names none).
  std::string video_id;
  std::string title;     // may be empty
  // The channel's name as the page gives it (also on the channel's own
  // page); may be empty.
  std::string channel;
  // kUpcoming: the planned start, seconds since the epoch, when the page says.
  std::optional<long long> scheduled_start;
  std::string reason;
};

// Reads a fetched watch page or channel page (after redirects, from
// `final_url`) in time linear in its size; never throws on odd content. Only
// the player response's videoDetails, playabilityStatus and microformat are
// built, each within MAX_PIECE_VALUES values however much of the answer
// comes before them, once its nesting is known to be bounded. Its
// playabilityStatus is read first: a bot check there is a refusal, whatever
// page holds it. A page without videoDetails is a channel's own page only
// with a /channel/UC... canonical link and no player response. A stream
// counts as on air only when the page says it is live: a planned start in
// the past proves nothing. Names and YouTube's words are cut to a few
// hundred bytes, on one line.
StreamPage read_stream_page(std::string_view html, std::string_view final_url);

// Seconds since the epoch of an RFC 3339 time ("2026-12-18T20:00:00Z",
// "...+01:00", fractions of a second ignored); nullopt for anything else.
std::optional<long long> parse_rfc3339(std::string_view text);

}  // namespace youtube
