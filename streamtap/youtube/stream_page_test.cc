#include "streamtap/youtube/stream_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace youtube {
namespace {

using nlohmann::json;
using Kind = StreamPage::Kind;

// A watch page in the shape YouTube serves: the canonical link, then the
// player response whose strings may hold what looks like the end of it.
std::string watch_page(const json& player, const std::string& canonical_id = "") {
  return "<html><head><link rel=\"canonical\" href=\"https://www.youtube.com/watch?v=" +
         canonical_id + "\"></head><body><script>var ytInitialPlayerResponse = " +
         player.dump() + ";var meta = {};</script><script>var ytInitialData = {};</script>" +
         "</body></html>";
}

json details(const std::string& id, json extra) {
  json d = {{"videoId", id}, {"title", "Wieczór z grą }; </script>"}, {"author", "Kanał Testowy"}};
  if (extra.is_object()) d.update(extra);
  return d;
}

json offline_slate(const std::string& seconds) {
  return {{"status", "LIVE_STREAM_OFFLINE"},
          {"reason", "This live event will begin in a few moments."},
          {"liveStreamability",
           {{"liveStreamabilityRenderer",
             {{"offlineSlate",
               {{"liveStreamOfflineSlateRenderer", {{"scheduledStartTime", seconds}}}}}}}}}};
}

json broadcast(json fields) {
  return {{"playerMicroformatRenderer", {{"liveBroadcastDetails", fields}}}};
}

TEST(StreamPageTest, TellsWhatThePageShows) {
  struct Case {
    std::string name;
    std::string html;
    Kind kind;
    std::string video_id;
    std::optional<long long> start;
  };
  const std::vector<Case> cases = {
      {"on air",
       watch_page({{"videoDetails", details("liveNow0001", {{"isLive", true},
                                                            {"isLiveContent", true}})},
                   {"playabilityStatus", {{"status", "OK"}}}}),
       Kind::kOnAir, "liveNow0001", std::nullopt},
      {"on air by the microformat only",
       watch_page({{"videoDetails", details("liveNow0002", {{"isLiveContent", true}})},
                   {"microformat", broadcast({{"isLiveNow", true}})}}),
       Kind::kOnAir, "liveNow0002", std::nullopt},
      {"a waiting room with its planned start",
       watch_page({{"videoDetails", details("soon0000001", {{"isUpcoming", true},
                                                            {"isLiveContent", true}})},
                   {"playabilityStatus", offline_slate("1797627600")}}),
       Kind::kUpcoming, "soon0000001", 1797627600},
      {"the planned start from the microformat",
       watch_page({{"videoDetails", details("soon0000002", {{"isUpcoming", true}})},
                   {"microformat",
                    broadcast({{"isLiveNow", false},
                               {"startTimestamp", "2026-12-18T20:00:00+01:00"}})}}),
       Kind::kUpcoming, "soon0000002", 1797620400},
      // A placeholder kept for weeks: its start long past, still not on air.
      {"a start long past is not on air",
       watch_page({{"videoDetails", details("stale000001", {{"isUpcoming", true},
                                                            {"isLiveContent", true}})},
                   {"playabilityStatus", offline_slate("1600000000")},
                   {"microformat", broadcast({{"isLiveNow", false}})}}),
       Kind::kUpcoming, "stale000001", 1600000000},
      {"offline without the upcoming flag",
       watch_page({{"videoDetails", details("offline0001", {{"isLiveContent", true}})},
                   {"playabilityStatus", {{"status", "LIVE_STREAM_OFFLINE"}}}}),
       Kind::kUpcoming, "offline0001", std::nullopt},
      {"ended",
       watch_page({{"videoDetails", details("ended000001", {{"isLiveContent", true}})},
                   {"playabilityStatus", {{"status", "OK"}}},
                   {"microformat", broadcast({{"isLiveNow", false},
                                              {"endTimestamp", "2026-12-01T22:00:00Z"}})}}),
       Kind::kEnded, "ended000001", std::nullopt},
      {"a video, no stream",
       watch_page({{"videoDetails", details("video000001", {{"isLiveContent", false}})},
                   {"playabilityStatus", {{"status", "OK"}}}}),
       Kind::kNotStream, "video000001", std::nullopt},
      {"private",
       watch_page({{"videoDetails", details("private0001", {})},
                   {"playabilityStatus",
                    {{"status", "LOGIN_REQUIRED"}, {"reason", "This video is private"}}}}),
       Kind::kUnavailable, "private0001", std::nullopt},
      {"the ID from the canonical link when the details lack it",
       watch_page({{"videoDetails", {{"isLive", true}}}}, "canonical01&feature=x"),
       Kind::kOnAir, "canonical01", std::nullopt},
      {"a channel's own page",
       "<html><head><link rel=\"canonical\" href=\"https://www.youtube.com/channel/"
       "UCabcdefghijklmnopqrstuv\"></head><body><script>var ytInitialData = "
       "{\"metadata\":{}};</script></body></html>",
       Kind::kChannel, "", std::nullopt},
      {"fields of the wrong types",
       watch_page({{"videoDetails", details("types000001", {{"isLive", "true"},
                                                            {"isUpcoming", 1}})},
                   {"playabilityStatus", "OK"},
                   {"microformat", {{"playerMicroformatRenderer", 7}}}}),
       Kind::kNotStream, "types000001", std::nullopt},
      {"no ID anywhere", watch_page({{"videoDetails", {{"isLive", true}}}}), Kind::kUnreadable,
       "", std::nullopt},
      {"not a YouTube page", "<html>hello</html>", Kind::kUnreadable, "", std::nullopt},
      {"an unclosed player response",
       "<script>var ytInitialPlayerResponse = {\"videoDetails\": {\"videoId\": \"x\"",
       Kind::kUnreadable, "", std::nullopt},
      {"nested beyond any real page",
       "<script>var ytInitialPlayerResponse = {\"videoDetails\":" + std::string(100000, '[') +
           std::string(100000, ']') + "};</script>",
       Kind::kUnreadable, "", std::nullopt},
      {"a bot check", "<html>Sign in to confirm you're not a bot</html>", Kind::kRefused, "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const StreamPage page = read_stream_page(c.html, "https://www.youtube.com/@kanal/live");
    EXPECT_EQ(page.kind, c.kind) << c.name << ": " << page.reason;
    EXPECT_EQ(page.video_id, c.video_id) << c.name;
    EXPECT_EQ(page.scheduled_start, c.start) << c.name;
  }
}

TEST(StreamPageTest, KeepsTheTitleAndChannelWithinBounds) {
  const StreamPage page = read_stream_page(
      watch_page({{"videoDetails", {{"videoId", "liveNow0001"}, {"isLive", true},
                                    {"title", std::string(5000, 'x') + "\xC5\x82"},
                                    {"author", "Kana\xC5\x82"}}}}),
      "https://www.youtube.com/watch?v=liveNow0001");
  EXPECT_EQ(page.title, std::string(400, 'x'));
  EXPECT_EQ(page.channel, "Kanał");
  const StreamPage consent =
      read_stream_page("<html></html>", "https://consent.youtube.com/ml?continue=x");
  EXPECT_EQ(consent.kind, Kind::kRefused);
  EXPECT_EQ(consent.refusal, Refusal::kConsent);
  const StreamPage bot = read_stream_page("<html>unusual traffic</html>", "https://www.youtube.com/");
  EXPECT_EQ(bot.refusal, Refusal::kBotCheck);
}

TEST(StreamPageTest, ReadsRfc3339Times) {
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-18T19:00:00Z", 1797620400},
      {"2026-12-18T20:00:00+01:00", 1797620400},
      {"2026-12-18T14:00:00.123-05:00", 1797620400},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2026-12-18", std::nullopt},
      {"2026-13-18T19:00:00Z", std::nullopt},
      {"2026-12-18T19:00:00", std::nullopt},
      {"2026-12-18T19:00:00Zjunk", std::nullopt},
      {"2026-12-18T19:00:00+1:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_rfc3339(text), seconds) << text;
}

}  // namespace
}  // namespace youtube
