#include "streamtap/youtube/stream_page.h"

#include <nlohmann/json.hpp>

#include "shared/text.h"
#include "streamtap/youtube/chat_answer.h"
#include "streamtap/youtube/json_limits.h"
#include "streamtap/youtube/json_path.h"
#include "streamtap/youtube/json_pieces.h"

namespace youtube {
namespace {

using nlohmann::json;

// A title is at most 100 characters, a channel's name less: more is not a
// name worth a console line.
constexpr size_t MAX_NAME_BYTES = 400;

// A video ID as the page gives it: ID characters only, of a sane length.
bool is_video_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!is_video_id_char(c)) return false;
  }
  return true;
}

// `s` cut to `max` bytes without splitting a character.
std::string cut(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

bool flag(const json* node) { return node != nullptr && node->is_boolean() && node->get<bool>(); }

// Words for a console line: valid UTF-8 on one line, a few hundred bytes.
std::string one_line(std::string_view words) {
  std::string text = cut(text::to_valid_utf8(words), MAX_NAME_BYTES);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

// Of the player response, only videoDetails, playabilityStatus and
// microformat are built; formats, captions and audio tracks, however many,
// are passed over. Null when the text is not a JSON object.
json read_player(std::string_view text) {
  json player = json::object();
  const JsonPieces pieces = read_json_pieces(
      text,
      [](const JsonPath& at) {
        if (at.empty()) return Take::kEnter;
        const bool kept = path_is(at, {"videoDetails"}) || path_is(at, {"playabilityStatus"}) ||
                          path_is(at, {"microformat"});
        return kept ? Take::kBuild : Take::kSkip;
      },
      [&player](const JsonPath& at, json&& value) { player[at[0].key] = std::move(value); });
  return pieces.valid && pieces.root_object ? player : json();
}

// The channel's name that its own page gives, from ytInitialData; empty if
// none.
std::string channel_title(std::string_view html) {
  const std::optional<std::string_view> data = cut_initial_data(html);
  if (!data || !text::json_nesting_within(*data, MAX_JSON_DEPTH)) return {};
  std::string title;
  read_json_pieces(
      *data,
      [](const JsonPath& at) {
        if (path_is(at, {"metadata", "channelMetadataRenderer", "title"})) return Take::kBuild;
        const bool way = at.empty() || path_is(at, {"metadata"}) ||
                         path_is(at, {"metadata", "channelMetadataRenderer"});
        return way ? Take::kEnter : Take::kSkip;
      },
      [&title](const JsonPath&, json&& value) { title = string_of(&value); });
  return one_line(title);
}

// YouTube's words on why it will not play a video: `reason` (only some
// clients give it), else the first of `messages`, else the error screen's.
std::string playability_words(const json* playability) {
  std::string words(string_of(child(playability, "reason")));
  if (words.empty()) words = string_of(element(child(playability, "messages"), 0));
  const json* screen = path(playability, {"errorScreen", "playerErrorMessageRenderer", "reason"});
  if (words.empty() && screen != nullptr && screen->is_object()) words = render_message(*screen);
  return one_line(words);
}

// The address of <link rel="canonical" href="...">, a short stretch at most;
// empty if the page has none.
std::string_view canonical_href(std::string_view html) {
  constexpr std::string_view MARK = "rel=\"canonical\" href=\"";
  const size_t at = html.find(MARK);
  if (at == std::string_view::npos) return {};
  const std::string_view href = html.substr(at + MARK.size(), 200);
  return href.substr(0, href.find('"'));
}

// The video ID of a ".../watch?v=ID"; empty if it names none.
std::string watch_video_id(std::string_view href) {
  const size_t v = href.find("/watch?v=");
  if (v == std::string_view::npos) return {};
  const std::string_view id = href.substr(v + 9);
  size_t n = 0;
  while (n < id.size() && is_video_id_char(id[n])) ++n;
  return std::string(id.substr(0, n));
}

// Whether a canonical link is a channel's own page: ".../channel/UC...".
bool is_channel_href(std::string_view href) {
  const size_t at = href.find("/channel/");
  if (at == std::string_view::npos) return false;
  std::string_view id = href.substr(at + 9);
  id = id.substr(0, id.find_first_of("/?#"));
  return is_channel_id(id);
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::optional<long long> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS, then optional fraction, then Z or +HH:MM / -HH:MM.
  auto number = [&s](size_t at, size_t len, long long low, long long high) {
    return at + len <= s.size() ? text::whole_number(s.substr(at, len), low, high)
                                : std::nullopt;
  };
  const auto year = number(0, 4, 1970, 9999), month = number(5, 2, 1, 12),
             day = number(8, 2, 1, 31), hour = number(11, 2, 0, 23),
             minute = number(14, 2, 0, 59), second = number(17, 2, 0, 60);
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
    }
  }
  long long offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    offset = 0;
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    const auto oh = number(at + 1, 2, 0, 23), om = number(at + 4, 2, 0, 59);
    if (!oh || !om) return std::nullopt;
    offset = (*oh * 60 + *om) * 60 * (s[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const long long days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

StreamPage read_stream_page(std::string_view html, std::string_view final_url) {
  StreamPage page;
  page.refusal = find_refusal(final_url, {});
  if (page.refusal != Refusal::kNone) {
    page.kind = StreamPage::Kind::kRefused;
    return page;
  }
  json player;
  const std::optional<std::string_view> player_text =
      cut_assigned_object(html, "ytInitialPlayerResponse");
  if (player_text) {
    if (!text::json_nesting_within(*player_text, MAX_JSON_DEPTH)) {
      page.reason = "ytInitialPlayerResponse nested too deeply";
      return page;
    }
    player = read_player(*player_text);
  }
  const json* playability = child(&player, "playabilityStatus");
  const std::string_view status = string_of(child(playability, "status"));
  const std::string words = playability_words(playability);
  // A bot check may come inside a normal page, in place of the video.
  page.refusal = find_refusal({}, words);
  if (page.refusal != Refusal::kNone) {
    page.kind = StreamPage::Kind::kRefused;
    return page;
  }
  const std::string_view canonical = canonical_href(html);
  const json* details = child(&player, "videoDetails");
  if (details == nullptr || !details->is_object()) {
    // A private, removed or unknown video: no details, only YouTube's words.
    if (!status.empty() && status != "OK" && status != "LIVE_STREAM_OFFLINE") {
      page.kind = StreamPage::Kind::kUnavailable;
      page.reason = words;
      page.video_id = watch_video_id(canonical);
      if (!is_video_id(page.video_id)) page.video_id = watch_video_id(final_url);
      if (!is_video_id(page.video_id)) page.video_id.clear();
      return page;
    }
    if (!player_text && is_channel_href(canonical)) {
      page.kind = StreamPage::Kind::kChannel;
      page.channel = channel_title(html);
      return page;
    }
    page.refusal = find_refusal(final_url, html);
    if (page.refusal != Refusal::kNone) {
      page.kind = StreamPage::Kind::kRefused;
    } else if (player_text) {
      page.reason = "no videoDetails in ytInitialPlayerResponse";
    } else if (cut_initial_data(html)) {
      // Search results, a playlist, ...: YouTube's page, but not one of these.
      page.reason = "neither a watch page nor a channel's page";
    } else {
      page.reason = "no videoDetails and no ytInitialData on the page";
    }
    return page;
  }
  page.video_id = std::string(string_of(child(details, "videoId")));
  if (!is_video_id(page.video_id)) page.video_id = watch_video_id(canonical);
  if (!is_video_id(page.video_id)) {
    page.video_id.clear();
    page.reason = "no video ID on the page";
    return page;
  }
  page.title = one_line(string_of(child(details, "title")));
  const json* broadcast =
      path(&player, {"microformat", "playerMicroformatRenderer", "liveBroadcastDetails"});
  std::string_view channel = string_of(child(details, "author"));
  if (channel.empty()) {
    channel = string_of(path(&player, {"microformat", "playerMicroformatRenderer",
                                       "ownerChannelName"}));
  }
  page.channel = one_line(channel);

  const bool stream = flag(child(details, "isLiveContent"));
  const bool ended = child(broadcast, "endTimestamp") != nullptr;
  if (flag(child(details, "isLive")) || flag(child(broadcast, "isLiveNow"))) {
    page.kind = StreamPage::Kind::kOnAir;
  } else if (flag(child(details, "isUpcoming")) ||
             (stream && !ended && status == "LIVE_STREAM_OFFLINE")) {
    page.kind = StreamPage::Kind::kUpcoming;
    const long long planned = integer_of(
        path(playability, {"liveStreamability", "liveStreamabilityRenderer", "offlineSlate",
                           "liveStreamOfflineSlateRenderer", "scheduledStartTime"}));
    if (planned > 0) {
      page.scheduled_start = planned;
    } else {
      page.scheduled_start = parse_rfc3339(string_of(child(broadcast, "startTimestamp")));
    }
  } else if (stream) {
    page.kind = StreamPage::Kind::kEnded;
  } else if (status == "LOGIN_REQUIRED" || status == "UNPLAYABLE" || status == "ERROR") {
    page.kind = StreamPage::Kind::kUnavailable;
    page.reason = words;
  } else {
    page.kind = StreamPage::Kind::kNotStream;
  }
  return page;
}

}  // namespace youtube
