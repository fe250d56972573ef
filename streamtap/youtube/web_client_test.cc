/*
 * Checks is_youtube_redirect against a table of address pairs, with no network involved. Each row
 * gives the page asked, the redirect's target and whether it may be followed.
 */
#include "streamtap/youtube/web_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace youtube {
namespace {

TEST(WebClientTest, FollowsRedirectsOnlyOverHttpsWithinYouTube) {
  const std::string page = "https://www.youtube.com/@kanal/live";
  struct Case {
    std::string from, to;
    bool followed;
  };
  // The refused rows are near misses, each failing one rule: plain http, another port, a Google
  // path outside /sorry/, or YouTube's name at the start of a longer host or in the user part
  // before the @. The last row shows that the port counts even on the same loopback host.
  const std::vector<Case> cases = {
      {page, "https://www.youtube.com/watch?v=jfKfPfyJRdk", true},
      {"https://youtube.com/@kanal/live", page, true},
      {page, "https://m.youtube.com/@kanal/live", true},
      {page, "https://consent.youtube.com/ml?continue=x", true},
      {page, "https://consent.google.com/ml?continue=x", true},
      {page, "https://www.google.com/sorry/index?continue=x", true},
      // A fake YouTube on loopback redirects within its own host.
      {"https://127.0.0.1:4443/@kanal/live", "https://127.0.0.1:4443/watch?v=x", true},
      {page, "http://www.youtube.com/watch?v=jfKfPfyJRdk", false},
      {page, "https://www.youtube.com:8443/watch", false},
      {page, "https://www.google.com/search?q=x", false},
      {page, "https://www.youtube.com.evil.example/", false},
      {page, "https://notyoutube.com/", false},
      {page, "https://www.youtube.com@evil.example/", false},
      {page, "http://127.0.0.2:8080/cgi-bin/reboot?confirm=1", false},
      {page, "https://192.168.1.1/", false},
      {"https://127.0.0.1:4443/@kanal/live", "https://127.0.0.1:4444/", false},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a failure, and the printed pair identifies the row.
    EXPECT_EQ(is_youtube_redirect(c.from, c.to), c.followed) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace youtube
