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

struct StreamPage {
  enum class Kind {
    kOnAir,        // a stream on air
    kUpcoming,     // a stream not started yet (a waiting room), or briefly offline
    kEnded,        // a stream that has ended
    kNotStream,    // a video that is no stream
    kUnavailable,  // YouTube will not play it (private, a bot check): reason says why
    kChannel,      // the channel's own page: nothing on air or scheduled
    kRefused,      // consent page or bot check instead of a page
    kUnreadable,   // not a page this reader understands; reason says why
  };
  Kind kind = Kind::kUnreadable;
  Refusal refusal = Refusal::kNone;  // kRefused: which
  std::string video_id;  // kOnAir to kUnavailable
  std::string title;     // may be empty
  std::string channel;   // the channel's name as the page gives it; may be empty
  // kUpcoming: the planned start, seconds since the epoch, when the page says.
  std::optional<long long> scheduled_start;
  std::string reason;
};

// Reads a fetched watch page or channel page (after redirects, from
// `final_url`); never throws on odd content. Only the player response's
// videoDetails, playabilityStatus and microformat are built, within a budget
// of values, once its nesting is known to be bounded. A stream counts as on
// air only when the page says it is live: a planned start in the past proves
// nothing. The title and channel name are cut to a few hundred bytes.
StreamPage read_stream_page(std::string_view html, std::string_view final_url);

// Seconds since the epoch of an RFC 3339 time ("2026-12-18T20:00:00Z",
// "...+01:00", fractions of a second ignored); nullopt for anything else.
std::optional<long long> parse_rfc3339(std::string_view text);

}  // namespace youtube
