#include "streamtap/video_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(VideoLinkTest, FindsTheIdInEveryFormYouTubeHandsOut) {
  struct Case {
    std::string link;
    std::optional<std::string> id;
  };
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
      {"ftp://youtu.be/jfKfPfyJRdk", std::nullopt},
      {"V=abc", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(video_id_from_link(c.link), c.id) << c.link;
  }
}

TEST(VideoLinkTest, AnyLengthOfLinkIsMatchedWithoutRunningOutOfStack) {
  const std::string tail(1000 * 1000, 'a');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://youtu.be/jfKfPfyJRdk?" + tail, "jfKfPfyJRdk"},
      {"https://youtu.be/" + tail, tail},
      {"https://www.youtube.com/watch?v=" + tail, tail},
      {"https://youtu.be/jfKfPfyJRdk " + tail, std::nullopt},
      {std::string(1000 * 1000, 'v'), std::nullopt},
  };
  for (const auto& [link, id] : cases) {
    EXPECT_EQ(video_id_from_link(link), id) << link.substr(0, 40);
  }
}

}  // namespace
