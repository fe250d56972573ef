#include "streamtap/youtube/stream_page.h"

#include <nlohmann/json.hpp>

#include "shared/text.h"
#include "streamtap/youtube/json_limits.h"
#include "streamtap/youtube/json_path.h"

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

// Builds only the members read, each within the budget of values; the rest
// of the player response (formats, captions, ads) is never built.
class PlayerFilter {
 public:
  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const std::string& key = parsed.get_ref<const std::string&>();
      return key == "videoDetails" || key == "playabilityStatus" || key == "microformat";
    }
    if (depth >= 1 && event != json::parse_event_t::object_end &&
        event != json::parse_event_t::array_end) {
      return ++values_ <= MAX_PIECE_VALUES;
    }
    return true;
  }

 private:
  size_t values_ = 0;
};

// The address of <link rel="canonical" href="...">, a short stretch at most;
// empty if the page has none.
std::string_view canonical_href(std::string_view html) {
  constexpr std::string_view MARK = "rel=\"canonical\" href=\"";
  const size_t at = html.find(MARK);
  if (at == std::string_view::npos) return {};
  const std::string_view href = html.substr(at + MARK.size(), 200);
  return href.substr(0, href.find('"'));
}

// The video ID of a canonical ".../watch?v=ID"; empty if it names none.
std::string watch_video_id(std::string_view href) {
  const size_t v = href.find("/watch?v=");
  if (v == std::string_view::npos) return {};
  const std::string_view id = href.substr(v + 9);
  size_t n = 0;
  while (n < id.size() && is_video_id_char(id[n])) ++n;
  return std::string(id.substr(0, n));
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
  bool too_deep = false;
  if (std::optional<std::string_view> text = cut_assigned_object(html, "ytInitialPlayerResponse")) {
    too_deep = !text::json_nesting_within(*text, MAX_JSON_DEPTH);
    if (!too_deep) player = json::parse(*text, PlayerFilter(), /*allow_exceptions=*/false);
  }
  const json* details = child(&player, "videoDetails");
  if (details == nullptr || !details->is_object()) {
    if (too_deep) {
      page.reason = "ytInitialPlayerResponse nested too deeply";
      return page;
    }
    if (canonical_href(html).find("/channel/") != std::string_view::npos ||
        cut_initial_data(html)) {
      page.kind = StreamPage::Kind::kChannel;
      return page;
    }
    page.refusal = find_refusal(final_url, html);
    if (page.refusal != Refusal::kNone) {
      page.kind = StreamPage::Kind::kRefused;
    } else {
      page.reason = "no videoDetails and no ytInitialData on the page";
    }
    return page;
  }
  page.video_id = std::string(string_of(child(details, "videoId")));
  if (!is_video_id(page.video_id)) page.video_id = watch_video_id(canonical_href(html));
  if (!is_video_id(page.video_id)) {
    page.video_id.clear();
    page.reason = "no video ID on the page";
    return page;
  }
  page.title = cut(text::to_valid_utf8(string_of(child(details, "title"))), MAX_NAME_BYTES);
  const json* broadcast =
      path(&player, {"microformat", "playerMicroformatRenderer", "liveBroadcastDetails"});
  std::string_view channel = string_of(child(details, "author"));
  if (channel.empty()) {
    channel = string_of(path(&player, {"microformat", "playerMicroformatRenderer",
                                       "ownerChannelName"}));
  }
  page.channel = cut(text::to_valid_utf8(channel), MAX_NAME_BYTES);

  const json* playability = child(&player, "playabilityStatus");
  const std::string_view status = string_of(child(playability, "status"));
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
    page.reason = cut(text::to_valid_utf8(string_of(child(playability, "reason"))), MAX_NAME_BYTES);
  } else {
    page.kind = StreamPage::Kind::kNotStream;
  }
  return page;
}

}  // namespace youtube
