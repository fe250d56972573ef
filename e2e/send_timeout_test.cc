// Both bridges against a display that takes the request and never answers:
// each gives up after its own send time-out T, and says so on its console.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "testing/child_process.h"
#include "testing/fake_http_server.h"
#include "testing/fake_youtube.h"
#include "testing/program_under_test.h"
#include "testing/sandbox_gtest.h"
#include "testing/temp_dir.h"
#include "testing/youtube_sandbox.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_fakes::ChildProcess;
using testing_fakes::FakeYouTube;
using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;
using testing_fakes::TempDir;

// The most a loaded machine adds between the time-out and the line seen here.
// A wrong T still shows: streamtap's 1 s taken for feedtap's 5 s, 10 s for
// feedtap, or none.
constexpr auto LOAD_SLACK = 3s;
const char* const VIDEO = "abcDEF_-123";

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The first call stores the time; later ones keep it.
void note(std::atomic<Clock::rep>& at) {
  Clock::rep unset = 0;
  at.compare_exchange_strong(unset, Clock::now().time_since_epoch().count());
}

TEST(BridgesSandboxTest, SilentDisplayIsGivenUpAfterTheSendTimeOut) {
  TempDir dir("send-timeout");
  // streamtap reads the chat from www.youtube.com, served here on loopback.
  const std::optional<testing_fakes::TestCertificates> certs =
      testing_fakes::enter_youtube_sandbox(dir.path());
  if (!certs) return;

  // Each source notes when it handed the text over: no send can begin earlier.
  std::atomic<Clock::rep> feed_gave{0}, chat_gave{0};
  Server feed([&](const Request&) {
    note(feed_gave);
    Reply reply;
    reply.content_type = "application/json";
    reply.body = "{\"message\": \"Tekst\"}";
    return reply;
  });
  const std::unique_ptr<FakeYouTube> youtube = testing_fakes::start_fake_youtube(VIDEO, *certs);
  youtube->on_poll_answer([&](size_t, size_t count) {
    if (count > 0) note(chat_gave);
  });

  struct Case {
    const char* program;
    std::chrono::seconds t;
    const std::atomic<Clock::rep>* gave;
    // Starts the program in `work` so that it sends one text to `display`.
    std::function<std::unique_ptr<ChildProcess>(const TempDir& work, const std::string& display)>
        start;
  };
  const Case cases[] = {
      {"feedtap", 5s, &feed_gave,
       [&](const TempDir& work, const std::string& display) {
         work.write_file("config.txt", display + "\n");
         auto child = testing_fakes::start_under_test(
             testing_fakes::program_under_test("LEDBRIDGE_FEEDTAP", FEEDTAP_BINARY), work.path());
         child->write_stdin("http://" + feed.authority() + "/text.json\n");
         return child;
       }},
      {"streamtap", 1s, &chat_gave,
       [&](const TempDir& work, const std::string& display) {
         auto child = testing_fakes::start_under_test(
             testing_fakes::program_under_test("LEDBRIDGE_STREAMTAP", STREAMTAP_BINARY),
             work.path());
         child->write_stdin(std::string("https://www.youtube.com/watch?v=") + VIDEO + "\n" +
                            display + "\n");
         // Only what is written once the reader has opened the chat is relayed.
         EXPECT_TRUE(testing_fakes::wait_until_reading_chat(*child, *youtube, 30s));
         youtube->post("TXT: Tekst");
         return child;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Server display([](const Request&) {
      Reply reply;
      reply.action = Reply::Action::kHang;
      return reply;
    });
    TempDir work("send-timeout");
    const std::unique_ptr<ChildProcess> child = c.start(work, display.authority());
    ASSERT_TRUE(child->wait_for_output("Błąd wysyłki: ", c.t + LOAD_SLACK + 30s))
        << child->stdout_text() << child->stderr_text();
    const Clock::time_point seen = Clock::now();
    ASSERT_GE(display.request_count(), 1u);
    const Clock::time_point accepted = display.requests().front().received;
    ASSERT_NE(c.gave->load(), 0) << "the text was never handed over";
    const Clock::time_point gave{Clock::duration(c.gave->load())};
    EXPECT_GE(ms(seen - gave), ms(c.t)) << "given up before T";
    EXPECT_LE(ms(seen - accepted), ms(c.t + LOAD_SLACK)) << "held past T";
  }
}

}  // namespace
