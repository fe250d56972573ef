#include "streamtap/youtube/stream_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "streamtap/youtube/samples_test_util.h"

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
    std::optional<long long> start = std::nullopt;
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

// Pages in the shapes YouTube serves, each read as what it is.
TEST(StreamPageTest, ReadsEachKindOfRealPage) {
  // A player answer whose formats come before videoDetails: about 21,000
  // values, more than any budget for what is kept.
  json formats = json::array();
  for (int i = 0; i < 3000; ++i) {
    formats.push_back({{"itag", 140 + i}, {"mimeType", "audio/mp4; codecs=\"mp4a.40.2\""},
                       {"bitrate", 130000}, {"audioTrack", {{"displayName", "polski"}}},
                       {"audioQuality", "AUDIO_QUALITY_MEDIUM"}, {"approxDurationMs", "1"}});
  }
  const std::string large = watch_page(
      {{"responseContext", {{"maxAgeSeconds", 0}}},
       {"playabilityStatus", {{"status", "OK"}}},
       {"streamingData", {{"adaptiveFormats", formats}}},
       {"videoDetails", details("large000001", {{"isLive", true}, {"isLiveContent", true}})}},
      "large000001");
  // A megabyte of empty formats before the details: passed over, not built.
  std::string empties = "[{}";
  while (empties.size() < (1 << 20)) empties += ",{}";
  std::string padded = watch_page(
      {{"streamingData", {{"formats", "RAW"}}},
       {"videoDetails", details("padded00001", {{"isLive", true}, {"isLiveContent", true}})}});
  padded.replace(padded.find("\"RAW\""), 5, empties + "]");
  std::string invalid_id = watch_page(
      {{"playabilityStatus", {{"status", "ERROR"}, {"reason", "Video unavailable"}}}});
  invalid_id.replace(invalid_id.find("https://www.youtube.com/watch?v="), 32, "null");
  const std::string live = "https://www.youtube.com/@kanal/live";
  struct Case {
    std::string name;
    std::string html;
    std::string final_url;
    Kind kind;
    std::string video_id;
    std::string words;  // reason, or the channel's name
    Refusal refusal = Refusal::kNone;
    std::optional<long long> start = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"on air", read_fixture("stream_on_air.html"), live, Kind::kOnAir, "onAir000001",
       "Kanał Testowy"},
      {"upcoming", read_fixture("stream_upcoming.html"), live, Kind::kUpcoming, "soon0000001",
       "Kanał Testowy", Refusal::kNone, 1797627600},
      {"ended", read_fixture("stream_ended.html"), live, Kind::kEnded, "ended000001",
       "Kanał Testowy"},
      {"private", read_fixture("stream_private.html"),
       "https://www.youtube.com/watch?v=private0001", Kind::kUnavailable, "private0001",
       "This is a private video. Please sign in to verify that you may see it."},
      {"removed, its words on the error screen only", read_fixture("stream_removed.html"),
       "https://www.youtube.com/watch?v=removed0001", Kind::kUnavailable, "removed0001",
       "This video has been removed by the uploader"},
      {"an invalid ID, YouTube's reason", invalid_id, live, Kind::kUnavailable, "",
       "Video unavailable"},
      {"large, its details after the formats", large, live, Kind::kOnAir, "large000001",
       "Kanał Testowy"},
      {"a megabyte of empty formats", padded, live, Kind::kOnAir, "padded00001",
       "Kanał Testowy"},
      {"too many requests", read_fixture("stream_too_many_requests.html"), live, Kind::kRefused,
       "", "", Refusal::kTooManyRequests},
      {"a bot check in a normal page", read_fixture("stream_bot_check.html"), live,
       Kind::kRefused, "", "", Refusal::kBotCheck},
      {"the channel's own page", read_fixture("stream_channel.html"), live, Kind::kChannel, "",
       "Kanał Testowy"},
      {"search results", read_fixture("stream_search.html"), live, Kind::kUnreadable, "",
       "neither a watch page nor a channel's page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamPage page = read_stream_page(c.html, c.final_url);
    EXPECT_EQ(page.kind, c.kind) << page.reason;
    EXPECT_EQ(page.refusal, c.refusal);
    EXPECT_EQ(page.video_id, c.video_id);
    EXPECT_EQ(c.kind == Kind::kUnavailable || c.kind == Kind::kUnreadable ? page.reason
                                                                          : page.channel,
              c.words);
    EXPECT_EQ(page.scheduled_start, c.start);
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

using StreamPageSamplesTest = SamplesTest;

// The captured pages beside the repository, where they are.
TEST_F(StreamPageSamplesTest, ReadsRealPages) {
  const StreamPage private_video = read_stream_page(read_sample("page.private.2021-07.html"),
                                                    "https://www.youtube.com/watch?v=l65XbEUHiw4");
  EXPECT_EQ(private_video.kind, Kind::kUnavailable) << private_video.reason;
  EXPECT_EQ(private_video.video_id, "l65XbEUHiw4");
  EXPECT_EQ(private_video.reason,
            "This is a private video. Please sign in to verify that you may see it.");

  const StreamPage upcoming = read_stream_page(
      read_sample("page.upcoming-chat-open.2021-07.html"), "https://www.youtube.com/@x/live");
  EXPECT_EQ(upcoming.kind, Kind::kUpcoming) << upcoming.reason;
  EXPECT_FALSE(upcoming.video_id.empty());
  EXPECT_TRUE(upcoming.scheduled_start.has_value());

  const StreamPage refused = read_stream_page(
      read_sample("page.too-many-requests.2021-01.html"), "https://www.youtube.com/watch?v=x");
  EXPECT_EQ(refused.kind, Kind::kRefused);
  EXPECT_EQ(refused.refusal, Refusal::kTooManyRequests);
}

}  // namespace
}  // namespace youtube
