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

}  // namespace
