#include "feedtap/poller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "shared/display.h"
#include "shared/http.h"
#include "testing/fake_http_server.h"
#include "testing/temp_dir.h"

namespace {

using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;

std::vector<std::string> targets(const Server& server) {
  std::vector<std::string> result;
  for (const Request& request : server.requests()) result.push_back(request.target);
  return result;
}

std::vector<std::string> display_targets(const std::vector<std::string>& messages) {
  std::vector<std::string> result;
  for (const std::string& message : messages) result.push_back(display_target(message));
  return result;
}

TEST(FeedMessageTest, TakesTheTrimmedMessageOrRejectsTheBody) {
  struct Case {
    std::string body;
    std::optional<std::string> expected;  // nullopt: a failed poll
  };
  const std::vector<Case> cases = {
      {R"({"message": "Zażółć gęślą jaźń"})", "Zażółć gęślą jaźń"},
      {R"({"message": " \t A  b \r\n"})", "A  b"},
      // White space beyond ASCII, written raw and as JSON escapes.
      {"{\"message\": \"\u00A0\u3000tekst\u2028\u0085\"}", "tekst"},
      {R"({"message": "\u00a0\u2003tekst\u205f"})", "tekst"},
      {R"({"message": "a\u0000b"})", std::string("a\0b", 3)},
      {R"({"message": "🧐 #1"})", "🧐 #1"},
      {R"({"other": [1, {"message": "x"}], "message": "y", "z": null})", "y"},
      {"\xEF\xBB\xBF{\"message\": \"bom\"}", "bom"},
      // Nothing to show.
      {R"({"message": ""})", ""},
      {R"({"message": " \n\t "})", ""},
      // Not a usable feed: no "message", as when it is misspelled.
      {R"({})", std::nullopt},
      {R"({"Message": "x", "mesage": "y"})", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"message": "x")", std::nullopt},
      {R"({"message": 'x'})", std::nullopt},
      {R"({"message": "x"} trailing)", std::nullopt},
      {R"(/* c */ {"message": "x"})", std::nullopt},
      {"message: x", std::nullopt},
      {R"(["message", "x"])", std::nullopt},
      {R"("x")", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {R"({"message": 5})", std::nullopt},
      {R"({"message": null})", std::nullopt},
      {R"({"message": true})", std::nullopt},
      {R"({"message": ["x"]})", std::nullopt},
      {R"({"message": {"text": "x"}})", std::nullopt},
      // Not UTF-8 (Latin-2 bytes, an overlong form, an encoded surrogate, a
      // stray byte after the document), and an escaped lone surrogate.
      {"{\"message\": \"\xB1\xEA\"}", std::nullopt},
      {"{\"message\": \"\xC0\xAF\"}", std::nullopt},
      {"{\"message\": \"\xED\xA0\x80\"}", std::nullopt},
      {"{\"message\": \"ok\"} \xFF", std::nullopt},
      {R"({"message": "\ud800"})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feed_message(c.body), c.expected) << c.body;
  }
}

TEST(FeedMessageTest, NestingIsBoundedBeforeTheDocumentIsBuilt) {
  const auto nested = [](int depth, const std::string& inner) {
    std::string body = R"({"message": "x", "a": )";
    for (int i = 1; i < depth; ++i) body += i % 2 ? "[" : R"({"b": )";
    body += inner;
    for (int i = depth - 1; i >= 1; --i) body += i % 2 ? "]" : "}";
    return body + "}";
  };
  EXPECT_EQ(feed_message(nested(32, "1")), "x");
  EXPECT_EQ(feed_message(nested(32, "[]")), std::nullopt);
  EXPECT_EQ(feed_message(nested(33, "1")), std::nullopt);
  // A megabyte of "[" is refused, never built.
  EXPECT_EQ(feed_message(std::string(1024 * 1024, '[')), std::nullopt);
  EXPECT_EQ(feed_message("{\"message\": \"x\", \"a\": " + std::string(1000000, '{')),
            std::nullopt);
}


// Cycles of the poller without their wait, each with what it wrote: run in a
// scratch working directory, where last_message.txt goes.
class PollOnceTest : public ::testing::Test {
 protected:
  PollOnceTest() : dir_("poll-once-test"), client_(make_feed_client()) {
    char* here = getcwd(nullptr, 0);
    previous_dir_ = here;
    free(here);
    EXPECT_EQ(chdir(dir_.path().c_str()), 0);
  }
  ~PollOnceTest() override { EXPECT_EQ(chdir(previous_dir_.c_str()), 0); }

  // One cycle: what it wrote to standard output and to the error stream.
  std::pair<std::string, std::string> poll(const std::string& esp32_ip, const FeedSource& feed) {
    std::ostringstream out, err;
    std::streambuf* stdout_buffer = std::cout.rdbuf(out.rdbuf());
    std::streambuf* stderr_buffer = std::cerr.rdbuf(err.rdbuf());
    poll_once(client_, esp32_ip, feed, state_);
    std::cout.rdbuf(stdout_buffer);
    std::cerr.rdbuf(stderr_buffer);
    return {out.str(), err.str()};
  }

  testing_fakes::TempDir dir_;
  std::string previous_dir_;
  http::Client client_;
  PollerState state_;
};

TEST_F(PollOnceTest, FileIsReadUnderTheRulesOfAFetchedAnswer) {
  Server screen([](const Request&) { return Reply(); });
  const FeedSource feed{FeedSource::Kind::kFile, "text.json"};
  const std::string failing = "Nie można odczytać wiadomości: ";
  const std::string back = "Wiadomość znów jest odczytywana.\n";
  const std::string not_a_feed =
      failing + "odpowiedź nie jest obiektem JSON z tekstem \"message\"\n";
  ASSERT_EQ(mkfifo(dir_.file("fifo.json").c_str(), 0644), 0);
  struct Step {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file; "/": a directory
    std::string out, err;
  };
  const std::vector<Step> steps = {
      {"missing", std::nullopt, "", failing + "brak pliku text.json\n"},
      {"missing still", std::nullopt, "", ""},
      {"whole", R"({"message": "Pierwszy"})", "Wysłano: Pierwszy\n", back},
      {"half-written", R"({"message": "Dru)", "", not_a_feed},
      {"being written", "", "", ""},
      {"whole again", R"({"message": "Drugi"})", "Wysłano: Drugi\n", back},
      {"unchanged", R"({"message": "Drugi"})", "", ""},
      {"larger than a feed", std::string(MAX_FEED_BYTES + 1, ' '), "",
       failing + "Nie można odczytać pliku text.json: plik jest większy niż 1 MB\n"},
      {"at the limit", R"({"message": "Trzeci"})" + std::string(MAX_FEED_BYTES - 21, ' '),
       "Wysłano: Trzeci\n", back},
      {"a directory", "/", "", failing + "Nie można odczytać pliku text.json: to nie jest zwykły plik\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::remove("text.json");
    rmdir("text.json");
    if (step.content == "/") {
      ASSERT_EQ(mkdir("text.json", 0755), 0);
    } else if (step.content) {
      dir_.write_file("text.json", *step.content);
    }
    EXPECT_EQ(poll(screen.authority(), feed), std::make_pair(step.out, step.err));
  }
  // A pipe is never waited on.
  EXPECT_EQ(poll(screen.authority(), {FeedSource::Kind::kFile, "fifo.json"}),
            std::make_pair(std::string(), std::string()));
  EXPECT_EQ(targets(screen), display_targets({"Pierwszy", "Drugi", "Trzeci"}));
}

TEST_F(PollOnceTest, FailedSendIsSaidOncePerTextAndReason) {
  int port = 0;
  {
    Server gone([](const Request&) { return Reply(); });
    port = gone.port();
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const FeedSource feed{FeedSource::Kind::kFile, "text.json"};
  dir_.write_file("text.json", R"({"message": "Pierwszy"})");
  const auto [out, err] = poll(address, feed);
  EXPECT_EQ(out.rfind("Błąd wysyłki: ", 0), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_EQ(poll(address, feed).first, "");
  EXPECT_EQ(poll(address, feed).first, "");
  // Another text fails anew.
  dir_.write_file("text.json", R"({"message": "Drugi"})");
  EXPECT_EQ(poll(address, feed).first.rfind("Błąd wysyłki: ", 0), 0u);
  EXPECT_EQ(poll(address, feed).first, "");
  // So does another reason: the display closes without an answer.
  testing_fakes::ServerOptions same_port;
  same_port.port = port;
  {
    std::atomic<bool> answer{false};
    Server screen(
        [&](const Request&) {
          Reply reply;
          if (!answer) reply.action = Reply::Action::kClose;
          return reply;
        },
        same_port);
    const std::string closed = poll(address, feed).first;
    EXPECT_EQ(closed.rfind("Błąd wysyłki: ", 0), 0u) << closed;
    EXPECT_NE(closed, out);
    EXPECT_EQ(poll(address, feed).first, "");
    // The display is back: the text goes out, and a later failure is new.
    answer = true;
    EXPECT_EQ(poll(address, feed).first, "Wysłano: Drugi\n");
    EXPECT_EQ(targets(screen), display_targets({"Drugi", "Drugi", "Drugi"}));
  }
  dir_.write_file("text.json", R"({"message": "Pierwszy"})");
  EXPECT_EQ(poll(address, feed).first.rfind("Błąd wysyłki: ", 0), 0u);
  EXPECT_EQ(state_.last_message, "Drugi");
}

TEST(SendFailureKeyTest, OnlyTheFiguresOfARepeatedFailureDiffer) {
  EXPECT_EQ(send_failure_key("Failed to connect to 127.0.0.1 port 18080 after 0 ms: x"),
            send_failure_key("Failed to connect to 127.0.0.1 port 18080 after 1012 ms: x"));
  EXPECT_EQ(send_failure_key("Operation timed out after 5001 milliseconds with 0 bytes"),
            "Operation timed out after # milliseconds with # bytes");
  EXPECT_NE(send_failure_key("Could not resolve host: led.lan"),
            send_failure_key("Failed to connect to led.lan port 80 after 0 ms: x"));
}

}  // namespace
