/*
 * Runs tables of links through video_id_from_link and channel_from_link and compares each answer
 * with the one written beside the link, where nullopt means the link must be refused. The tests
 * share no state, and each row is a fresh call, so rows can be added or moved freely. One test
 * covers the forms of video links, one feeds in links of about a million characters, and one
 * checks a channel's path and name.
 */
#include "streamtap/video_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(VideoLinkTest, FindsTheIdInEveryFormYouTubeHandsOut) {
  struct Case {
    std::string link;
    // nullopt in a row expects a refusal.
    std::optional<std::string> id;
  };
  // The "v=" search is plain text and runs before the path forms. In "?dev=1&v=real" the first
  // "v=" is the end of "dev=", so the ID is "1". The search minds case, unlike the host match, so
  // "V=abc" finds nothing and, at 5 characters, is no bare ID either.
  const std::vector<Case> cases = {
      // "v=" wins wherever it stands, and takes the whole run of ID characters.
      {"https://www.youtube.com/watch?v=jfKfPfyJRdk", "jfKfPfyJRdk"},
      {"https://www.youtube.com/watch?v=abc123&t=42s", "abc123"},
      {"https://www.youtube.com/live_chat?is_popout=1&v=abc-_9", "abc-_9"},
      {"https://example.com/?dev=1&v=real", "1"},
      {"https://youtu.be/jfKfPfyJRdk?v=other", "other"},
      // Path forms, with or without a scheme or a query.
      {"https://youtu.be/jfKfPfyJRdk", "jfKfPfyJRdk"},
      {"youtu.be/jfKfPfyJRdk?si=Ab_cD-12", "jfKfPfyJRdk"},
      {"https://www.youtube.com/live/jfKfPfyJRdk?si=x", "jfKfPfyJRdk"},
      {"http://m.youtube.com/live/jfKfPfyJRdk", "jfKfPfyJRdk"},
      {"youtube.com/shorts/jfKfPfyJRdk", "jfKfPfyJRdk"},
      {"https://www.youtube.com/embed/jfKfPfyJRdk/", "jfKfPfyJRdk"},
      {"HTTPS://WWW.YOUTUBE.COM/live/jfKfPfyJRdk#chat", "jfKfPfyJRdk"},
      // YouTube Studio's pages of a stream.
      {"https://studio.youtube.com/video/jfKfPfyJRdk/livestreaming", "jfKfPfyJRdk"},
      {"studio.youtube.com/video/jfKfPfyJRdk/edit?c=UCx", "jfKfPfyJRdk"},
      {"https://studio.youtube.com/video/jfKfPfyJRdk/livestreaming/", "jfKfPfyJRdk"},
      {"https://studio.youtube.com/video/jfKfPfyJRdk", std::nullopt},
      {"https://studio.youtube.com/video/jfKfPfyJRdk/analytics", std::nullopt},
      {"https://studio.youtube.com/video/jfKfPfyJRdk/editx", std::nullopt},
      {"https://studio.youtube.com/channel/UCabc/livestreaming", std::nullopt},
      // A bare ID of exactly 11 characters.
      {"jfKfPfyJRdk", "jfKfPfyJRdk"},
      {"_-0123456aZ", "_-0123456aZ"},
      // Everything else is refused.
      {"jfKfPfyJRd", std::nullopt},
      {"jfKfPfyJRdk1", std::nullopt},
      {"jfKfPfyJRd!", std::nullopt},
      {"https://www.youtube.com/channel/UCabcdefghijk", std::nullopt},
      {"https://www.youtube.com/live/", std::nullopt},
      {"https://youtu.be/", std::nullopt},
      {"https://evil.example/youtu.be/jfKfPfyJRdk", std::nullopt},
      {"https://notyoutube.com/live/jfKfPfyJRdk", std::nullopt},
      {"https://www.youtube.com.evil/live/jfKfPfyJRdk", std::nullopt},
      {"https://music.youtube.com/live/jfKfPfyJRdk", std::nullopt},
      {"https://youtu.be/jfKfPfyJRdk extra", std::nullopt},
      // Beyond "v=", an ID is 11 characters, no fewer and no more.
      {"https://youtu.be/jfKfPfyJRd", std::nullopt},
      {"https://youtu.be/jfKfPfyJRdkX", std::nullopt},
      {"https://www.youtube.com/live/jfKfPfyJRdkXYZ?si=x", std::nullopt},
      {"youtube.com/shorts/abc", std::nullopt},
      {"https://www.youtube.com/embed/jfKfPfyJRdkjfKfPfyJRdk", std::nullopt},
      {"https://studio.youtube.com/video/jfKfPfyJRdk1/livestreaming", std::nullopt},
      {"ftp://youtu.be/jfKfPfyJRdk", std::nullopt},
      {"V=abc", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing the optionals checks presence and value together, so an unexpected ID fails a
    // nullopt row too.
    EXPECT_EQ(video_id_from_link(c.link), c.id) << c.link;
  }
}

TEST(VideoLinkTest, AnyLengthOfLinkIsMatchedWithoutRunningOutOfStack) {
  // "a" is an ID character, so the tail prolongs whatever ID it touches: after "v=" the whole
  // million comes back, while after "youtu.be/" the run is not 11 long and is refused.
  const std::string tail(1000 * 1000, 'a');
  // The last row has no "=", so the search for "v=" must cross the whole link before giving up.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://youtu.be/jfKfPfyJRdk?" + tail, "jfKfPfyJRdk"},
      {"https://youtu.be/" + tail, std::nullopt},
      {"https://www.youtube.com/watch?v=" + tail, tail},
      {"https://youtu.be/jfKfPfyJRdk " + tail, std::nullopt},
      {std::string(1000 * 1000, 'v'), std::nullopt},
  };
  for (const auto& [link, id] : cases) {
    // Forty characters are enough to tell the rows apart: the two that start with the same ID
    // differ right after it, at the 29th.
    EXPECT_EQ(video_id_from_link(link), id) << link.substr(0, 40);
  }
}

TEST(VideoLinkTest, FindsTheChannelInEveryFormAndEncodesItsName) {
  struct Case {
    std::string link;
    std::optional<std::string> live_path;  // nullopt: no channel
    // Compared only when a channel is found, so refused rows leave it empty.
    std::string name;
  };
  // "UC" and 22 more characters. Rows below spoil it in one way each, by an added "x" or another
  // prefix, and must be refused.
  const std::string kUC = "UCabcdefghijklmnopqrstuv";
  // A name is cut out of the link first, then decoded, checked and encoded again. So "%C5%81" does
  // not become "%25C5%2581", and the "/" decoded from "%2F" counts as part of the name, which it
  // makes invalid.
  const std::vector<Case> cases = {
      {"https://www.youtube.com/@kanal", "/@kanal/live", "@kanal"},
      {"youtube.com/@kanal/live", "/@kanal/live", "@kanal"},
      {"http://m.youtube.com/@kanal/streams/?si=x", "/@kanal/live", "@kanal"},
      {"https://youtube.com/@ka.na-l_1/featured#top", "/@ka.na-l_1/live", "@ka.na-l_1"},
      {"www.youtube.com/@kanal/videos?view=0", "/@kanal/live", "@kanal"},
      {"@kanal", "/@kanal/live", "@kanal"},
      // Letters of any script, typed or percent-encoded as a browser copies them.
      {"@Łukasz_gra", "/@%C5%81ukasz_gra/live", "@Łukasz_gra"},
      {"https://www.youtube.com/@%C5%81ukasz_gra/live", "/@%C5%81ukasz_gra/live", "@Łukasz_gra"},
      {"@ゲーム実況", "/@%E3%82%B2%E3%83%BC%E3%83%A0%E5%AE%9F%E6%B3%81/live", "@ゲーム実況"},
      {"https://www.youtube.com/channel/" + kUC, "/channel/" + kUC + "/live", kUC},
      {"youtube.com/channel/" + kUC + "/live", "/channel/" + kUC + "/live", kUC},
      {"https://studio.youtube.com/channel/" + kUC + "/livestreaming",
       "/channel/" + kUC + "/live", kUC},
      {"https://studio.youtube.com/channel/" + kUC, "/channel/" + kUC + "/live", kUC},
      {"https://www.youtube.com/c/StaryKanal", "/c/StaryKanal/live", "StaryKanal"},
      {"https://www.youtube.com/user/StaryKanal/live", "/user/StaryKanal/live", "StaryKanal"},
      // Not a channel.
      {"@ka", std::nullopt, ""},
      {"@" + std::string(31, 'a'), std::nullopt, ""},
      {"@kanal/live", std::nullopt, ""},
      {"@kan al", std::nullopt, ""},
      {"@kanal%2Fx", std::nullopt, ""},
      {"@kanal%00", std::nullopt, ""},
      {"@ka\xC5", std::nullopt, ""},
      {"https://www.youtube.com/@kanal/community", std::nullopt, ""},
      {"https://www.youtube.com/@kanal/live/extra", std::nullopt, ""},
      {"https://www.youtube.com/channel/UCshort", std::nullopt, ""},
      {"https://www.youtube.com/channel/XY" + kUC.substr(2), std::nullopt, ""},
      {"https://studio.youtube.com/channel/" + kUC + "x", std::nullopt, ""},
      {"https://evil.example/@kanal", std::nullopt, ""},
      {"https://www.youtube.com.evil/@kanal", std::nullopt, ""},
      {"kanal", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::optional<ChannelLink> channel = channel_from_link(c.link);
    // ASSERT leaves the test on a mismatch, so past this line both optionals are set or both are
    // empty, and the dereferences below have a value.
    ASSERT_EQ(channel.has_value(), c.live_path.has_value()) << c.link;
    if (!channel) continue;
    EXPECT_EQ(channel->live_path, *c.live_path) << c.link;
    // The name stays decoded, "@Łukasz_gra", while the path holds "%C5%81".
    EXPECT_EQ(channel->name, c.name) << c.link;
  }
}

}  // namespace
