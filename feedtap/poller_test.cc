#include "feedtap/poller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "shared/display.h"
#include "shared/display_address.h"
#include "shared/http.h"
#include "testing/fake_http_server.h"
#include "testing/feedtap_fixtures.h"
#include "testing/sim_env.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;
using testing_fakes::display_targets;
using testing_fakes::feed_text;
using testing_fakes::file_content;
using testing_fakes::targets;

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
      {R"({"a": {"message": "x", "b": [{"message": "z"}]}, "message": "y"})", "y"},
      // A repeated key: the last value counts, as in any JSON reader.
      {R"({"message": "x", "message": "y"})", "y"},
      {R"({"message": 5, "message": "y"})", "y"},
      {R"({"message": "x", "message": 5})", std::nullopt},
      {R"({"message": "x", "message": {"message": "z"}})", std::nullopt},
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

// Cycles of the poller without their wait, each with what it wrote: files
// (last_message.txt, the feed file) in a scratch folder.
class PollOnceTest : public ::testing::Test {
 protected:
  PollOnceTest() : dir_("poll-once-test"), env_(dir_.path()), client_(make_feed_client()) {
    env_.use_real_display();
    state_.last_message_file = env_.file_path("last_message.txt");
  }

  // One cycle sending to `address`, the display of every cycle of a test:
  // what it wrote to standard output and to the error stream.
  std::pair<std::string, std::string> poll(const std::string& address, const FeedSource& feed) {
    if (!display_) {
      display_ = address;
      state_.delivery = feed_delivery(env_, {address}, state_.last_message);
    }
    EXPECT_EQ(*display_, address) << "one display for the whole test";
    poll_once(env_, client_, feed, state_);
    std::pair<std::string, std::string> wrote;
    const std::vector<testing_fakes::SimEnv::Line> lines = env_.lines();
    for (; lines_seen_ < lines.size(); ++lines_seen_) {
      const auto& line = lines[lines_seen_];
      (line.error ? wrote.second : wrote.first) += line.text + "\n";
    }
    return wrote;
  }

  testing_fakes::TempDir dir_;
  testing_fakes::SimEnv env_;
  size_t lines_seen_ = 0;
  std::optional<std::string> display_;
  http::Client client_;
  PollerState state_;
};

TEST_F(PollOnceTest, FileIsReadUnderTheRulesOfAFetchedAnswer) {
  Server screen([](const Request&) { return Reply(); });
  const std::string path = dir_.file("text.json");
  const FeedSource feed{FeedSource::Kind::kFile, path};
  const std::string failing = "Nie można odczytać wiadomości: ";
  const std::string back = "Wiadomość znów jest odczytywana.\n";
  const std::string not_a_feed =
      failing + "odpowiedź nie jest obiektem JSON z tekstem „message”\n";
  ASSERT_EQ(mkfifo(dir_.file("fifo.json").c_str(), 0644), 0);
  struct Step {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file; "/": a directory
    std::string out, err;
  };
  const std::vector<Step> steps = {
      {"missing", std::nullopt, "", failing + "brak pliku " + path + "\n"},
      {"missing still", std::nullopt, "", ""},
      {"whole", R"({"message": "Pierwszy"})", "Wysłano: Pierwszy\n", back},
      {"half-written", R"({"message": "Dru)", "", not_a_feed},
      {"being written", "", "", ""},
      {"whole again", R"({"message": "Drugi"})", "Wysłano: Drugi\n", back},
      {"unchanged", R"({"message": "Drugi"})", "", ""},
      {"larger than a feed", std::string(MAX_FEED_BYTES + 1, ' '), "",
       failing + "Nie można odczytać pliku " + path + ": plik jest większy niż 1 MB\n"},
      {"at the limit", R"({"message": "Trzeci"})" + std::string(MAX_FEED_BYTES - 21, ' '),
       "Wysłano: Trzeci\n", back},
      {"a directory", "/", "", failing + "Nie można odczytać pliku " + path + ": to nie jest zwykły plik\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::remove(path.c_str());
    rmdir(path.c_str());
    if (step.content == "/") {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (step.content) {
      dir_.write_file("text.json", *step.content);
    }
    EXPECT_EQ(poll(screen.authority(), feed), std::make_pair(step.out, step.err));
  }
  // A pipe is never waited on.
  EXPECT_EQ(poll(screen.authority(), {FeedSource::Kind::kFile, dir_.file("fifo.json")}),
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
  const FeedSource feed{FeedSource::Kind::kFile, dir_.file("text.json")};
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

// The operator deletes last_message.txt to have the feed's text shown again,
// a sign that lost it, say; any other content of the file changes nothing.
TEST_F(PollOnceTest, DeletedLastMessageFileSendsTheTextAgain) {
  Server screen([](const Request&) { return Reply(); });
  const FeedSource feed{FeedSource::Kind::kFile, dir_.file("text.json")};
  dir_.write_file("text.json", R"({"message": "Tekst"})");
  EXPECT_EQ(poll(screen.authority(), feed).first, "Wysłano: Tekst\n");
  EXPECT_EQ(poll(screen.authority(), feed).first, "");
  dir_.write_file("last_message.txt", "inny");
  EXPECT_EQ(poll(screen.authority(), feed).first, "");
  std::remove(state_.last_message_file.c_str());
  EXPECT_EQ(poll(screen.authority(), feed).first, "Wysłano: Tekst\n");
  EXPECT_EQ(file_content(state_.last_message_file), "Tekst");
  EXPECT_EQ(poll(screen.authority(), feed).first, "");
  EXPECT_EQ(targets(screen), display_targets({"Tekst", "Tekst"}));
}

// Whole runs of the poller in simulated time against a fake feed and a fake
// display: each step is one cycle, with the feed's answer and the display's
// behaviour for it, and what the cycle wrote and recorded.
enum class Screen { kTakes, kAnswers500, kResets, kCloses, kDown };

// A send failure's line, whatever libcurl's description of it.
const char* const SEND_FAILED = "Błąd wysyłki: …\n";

struct Step {
  Reply feed;
  Screen screen;
  std::string out, err;                 // what the cycle wrote
  std::optional<std::string> recorded;  // last_message.txt after it; nullopt: none
};

struct CycleCase {
  std::string name;
  std::optional<std::string> last_message_file;  // before the start; nullopt: none
  std::vector<Step> steps;
  std::vector<std::string> sent;  // every text that reached the display, in order
  std::chrono::milliseconds poll_takes{0};  // simulated time each poll of the feed takes
};

Reply feed_status(int status, const std::string& body = "{}") {
  Reply reply;
  reply.status = status;
  reply.body = body;
  return reply;
}

void expect_output(const std::string& expected, const std::string& actual) {
  if (expected != SEND_FAILED) {
    EXPECT_EQ(actual, expected);
    return;
  }
  const std::string prefix = "Błąd wysyłki: ";
  EXPECT_EQ(actual.rfind(prefix, 0), 0u) << actual;
  EXPECT_GT(actual.size(), prefix.size() + 1) << "the failure has a description";
  EXPECT_EQ(actual.find('\n'), actual.size() - 1) << actual;
}

std::string repeated(const std::string& piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// `count` characters of two bytes each.
std::string polish_letters(size_t count) { return repeated("ż", count); }

TEST(RunPollerTest, CycleRulesInSimulatedTime) {
  const std::string failing = "Nie można odczytać wiadomości: ";
  const std::string back = "Wiadomość znów jest odczytywana.\n";
  const std::string not_a_feed =
      failing + "odpowiedź nie jest obiektem JSON z tekstem „message”\n";
  const std::vector<CycleCase> cases = {
      {"changed text is sent once, trimmed, and recorded exactly",
       std::nullopt,
       {{feed_text("  Zażółć gęślą  "), Screen::kTakes, "Wysłano: Zażółć gęślą\n", "",
         "Zażółć gęślą"},
        {feed_text("Zażółć gęślą"), Screen::kTakes, "", "", "Zażółć gęślą"},
        {feed_text("\\tZażółć gęślą\\n\u00A0"), Screen::kTakes, "", "", "Zażółć gęślą"},
        {feed_text("Jaźń 2"), Screen::kTakes, "Wysłano: Jaźń 2\n", "", "Jaźń 2"},
        {feed_text("Jaźń 2"), Screen::kTakes, "", "", "Jaźń 2"}},
       {"Zażółć gęślą", "Jaźń 2"},
       1200ms},
      {"only the last text is compared",
       "A",
       {{feed_text("A"), Screen::kTakes, "", "", "A"},
        {feed_text("B"), Screen::kTakes, "Wysłano: B\n", "", "B"},
        {feed_text("A"), Screen::kTakes, "Wysłano: A\n", "", "A"},
        {feed_text("A"), Screen::kTakes, "", "", "A"}},
       {"B", "A"}},
      // Edited by hand: the line break does not make it a different text. A
      // feed without "message" (misspelled, say) is said once, as a bad body is.
      {"restart, empty and missing message send nothing",
       "Stary tekst\r\n",
       {{feed_text("Stary tekst"), Screen::kTakes, "", "", "Stary tekst\r\n"},
        {feed_text(""), Screen::kTakes, "", "", "Stary tekst\r\n"},
        {feed_status(200, "{\"inne\": 1}"), Screen::kTakes, "", not_a_feed, "Stary tekst\r\n"},
        {feed_text(" Stary tekst"), Screen::kTakes, "", back, "Stary tekst\r\n"},
        {feed_text("Nowy"), Screen::kTakes, "Wysłano: Nowy\n", "", "Nowy"},
        {feed_text("Nowy"), Screen::kTakes, "", "", "Nowy"}},
       {"Nowy"}},
      {"one error line when polls start failing and one when they recover",
       std::nullopt,
       {{feed_status(500), Screen::kTakes, "", failing + "HTTP 500\n", std::nullopt},
        {feed_status(503), Screen::kTakes, "", "", std::nullopt},
        {feed_status(200, "nie json"), Screen::kTakes, "", "", std::nullopt},
        {feed_text("Jest"), Screen::kTakes, "Wysłano: Jest\n", back, "Jest"},
        {feed_status(404), Screen::kTakes, "", failing + "HTTP 404\n", "Jest"},
        {feed_text("Jest"), Screen::kTakes, "", back, "Jest"},
        {feed_text("Jest"), Screen::kTakes, "", "", "Jest"}},
       {"Jest"}},
      // A text the display never took is not recorded as sent.
      {"a failed send is tried again until the display takes it",
       std::nullopt,
       {{feed_text("Pierwszy"), Screen::kDown, SEND_FAILED, "", std::nullopt},
        {feed_text("Pierwszy"), Screen::kDown, "", "", std::nullopt},
        {feed_text("Pierwszy"), Screen::kDown, "", "", std::nullopt},
        {feed_text("Pierwszy"), Screen::kTakes, "Wysłano: Pierwszy\n", "", "Pierwszy"},
        {feed_text("Pierwszy"), Screen::kTakes, "", "", "Pierwszy"},
        {feed_text("Drugi"), Screen::kTakes, "Wysłano: Drugi\n", "", "Drugi"},
        {feed_text("Drugi"), Screen::kTakes, "", "", "Drugi"}},
       {"Pierwszy", "Drugi"}},
      {"a failing send is said again only when its text or reason changes",
       std::nullopt,
       {{feed_text("Pierwszy"), Screen::kDown, SEND_FAILED, "", std::nullopt},
        {feed_text("Pierwszy"), Screen::kDown, "", "", std::nullopt},
        {feed_text("Pierwszy"), Screen::kCloses, SEND_FAILED, "", std::nullopt},
        {feed_text("Pierwszy"), Screen::kCloses, "", "", std::nullopt},
        {feed_text("Drugi"), Screen::kCloses, SEND_FAILED, "", std::nullopt},
        {feed_text("Drugi"), Screen::kCloses, "", "", std::nullopt},
        {feed_text("Drugi"), Screen::kDown, SEND_FAILED, "", std::nullopt},
        {feed_text("Drugi"), Screen::kTakes, "Wysłano: Drugi\n", "", "Drugi"},
        // After a text was taken, a failure like an earlier one is new.
        {feed_text("Pierwszy"), Screen::kDown, SEND_FAILED, "", "Drugi"},
        {feed_text("Pierwszy"), Screen::kDown, "", "", "Drugi"}},
       {"Pierwszy", "Pierwszy", "Drugi", "Drugi", "Drugi"}},
      // A display that resets the connection has the text; any answer it
      // gives means it took the text.
      {"a reset counts as taken, silently; any answer is sent",
       std::nullopt,
       {{feed_text("Zerwane"), Screen::kResets, "", "", "Zerwane"},
        {feed_text("Zerwane"), Screen::kResets, "", "", "Zerwane"},
        {feed_text("Przyjęte"), Screen::kAnswers500, "Wysłano: Przyjęte\n", "", "Przyjęte"},
        {feed_text("Przyjęte"), Screen::kAnswers500, "", "", "Przyjęte"}},
       {"Zerwane", "Przyjęte"}},
      // Counted in characters, after trimming; a Polish letter is one.
      {"a text over 1,000 characters is said once, neither sent nor recorded",
       std::nullopt,
       {{feed_text("Krótki"), Screen::kTakes, "Wysłano: Krótki\n", "", "Krótki"},
        {feed_text(std::string(1001 * 2, 'a')), Screen::kTakes, "",
         failing + "tekst jest dłuższy niż 1000 znaków (długość: 2002)\n", "Krótki"},
        {feed_text(polish_letters(1001)), Screen::kTakes, "", "", "Krótki"},
        {feed_text(" " + polish_letters(1000) + " "), Screen::kTakes,
         "Wysłano: " + polish_letters(1000) + "\n", back, polish_letters(1000)}},
       {"Krótki", polish_letters(1000)}},
      // Counted in the bytes of the request line ("GET ", the target,
      // " HTTP/1.1"), at most 8192: an emoji is 12 bytes encoded, a euro sign 9.
      {"a text whose request would pass the display's 8 KB is said once, neither sent nor "
       "recorded",
       std::nullopt,
       {{feed_text("Krótki"), Screen::kTakes, "Wysłano: Krótki\n", "", "Krótki"},
        {feed_text(repeated("😀", 1000)), Screen::kTakes, "",
         failing + "tekst jest za długi dla ledomata (żądanie: 12022 bajtów, najwyżej 8192)\n",
         "Krótki"},
        {feed_text(repeated("€", 907) + "aaaaaaaa"), Screen::kTakes, "", "", "Krótki"},
        {feed_text(repeated("€", 907) + "aaaaaaa"), Screen::kTakes,
         "Wysłano: " + repeated("€", 907) + "aaaaaaa\n", back, repeated("€", 907) + "aaaaaaa"}},
       {"Krótki", repeated("€", 907) + "aaaaaaa"}},
  };

  using Clock = Env::Clock;
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_fakes::TempDir dir("run-poller-test");
    if (c.last_message_file) dir.write_file("last_message.txt", *c.last_message_file);
    testing_fakes::SimEnv env(dir.path());
    env.use_real_display();
    const std::string last_message_file = env.file_path("last_message.txt");

    std::mutex mutex;  // the fakes' threads read the step
    size_t step = 0;
    std::vector<Clock::time_point> polled_at, waited_until;
    std::vector<std::string> sent;
    Server feed([&](const Request&) {
      std::lock_guard<std::mutex> lock(mutex);
      polled_at.push_back(env.now());
      env.pass(std::chrono::duration_cast<testing_fakes::SimEnv::Duration>(c.poll_takes));
      return c.steps.at(step).feed;
    });
    const auto display_handler = [&](const Request& request) {
      std::lock_guard<std::mutex> lock(mutex);
      sent.push_back(request.target);
      Reply reply;
      switch (c.steps.at(step).screen) {
        case Screen::kTakes: reply.body = "OK"; break;
        case Screen::kAnswers500: reply.status = 500; break;
        case Screen::kResets: reply.action = Reply::Action::kReset; break;
        case Screen::kCloses: reply.action = Reply::Action::kClose; break;
        case Screen::kDown: ADD_FAILURE() << "a display that is down is reached"; break;
      }
      return reply;
    };
    std::optional<Server> display;
    display.emplace(display_handler);
    testing_fakes::ServerOptions same_port;
    same_port.port = display->port();
    const std::string address = display->authority();
    // The display goes down, its port closed, and comes back on the same port.
    const auto set_up_display = [&](Screen screen) {
      if (screen == Screen::kDown) {
        display.reset();
      } else if (!display) {
        display.emplace(display_handler, same_port);
      }
    };
    set_up_display(c.steps.front().screen);

    struct Seen {
      std::string out, err;
      std::optional<std::string> recorded;
    };
    std::vector<Seen> seen;
    {
      size_t lines_seen = 0;
      const auto end_of_cycle = [&] {
        Seen cycle{"", "", file_content(last_message_file)};
        const std::vector<testing_fakes::SimEnv::Line> lines = env.lines();
        for (; lines_seen < lines.size(); ++lines_seen) {
          (lines[lines_seen].error ? cycle.err : cycle.out) += lines[lines_seen].text + "\n";
        }
        seen.push_back(cycle);
      };
      PollerOptions options;
      options.cycles = c.steps.size();
      env.on_wait([&](Clock::time_point until) {
        end_of_cycle();
        {
          std::lock_guard<std::mutex> lock(mutex);
          waited_until.push_back(until);
          ++step;
        }
        set_up_display(c.steps.at(step).screen);
      });
      run_poller(env, {address}, {FeedSource::Kind::kUrl, "http://" + feed.authority() + "/text.json"},
                 last_message_file, read_last_message(last_message_file), options);
      end_of_cycle();
    }

    ASSERT_EQ(seen.size(), c.steps.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("cycle " + std::to_string(i + 1));
      expect_output(c.steps[i].out, seen[i].out);
      EXPECT_EQ(seen[i].err, c.steps[i].err);
      EXPECT_EQ(seen[i].recorded, c.steps[i].recorded);
    }
    std::vector<std::string> expected_sent;
    for (const std::string& text : c.sent) expected_sent.push_back(display_target(text));
    EXPECT_EQ(sent, expected_sent);
    // One GET of the feed per cycle, each on its own connection, and the
    // pause of 3 s counted from the end of the cycle, as a real sleep after it
    // would count it.
    const std::vector<Request> polls = feed.requests();
    ASSERT_EQ(polls.size(), c.steps.size());
    EXPECT_EQ(feed.connection_count(), polls.size());
    for (const Request& poll : polls) {
      EXPECT_EQ(poll.method, "GET");
      EXPECT_EQ(poll.target, "/text.json");
    }
    ASSERT_EQ(polled_at.size(), c.steps.size());
    ASSERT_EQ(waited_until.size(), c.steps.size() - 1);
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    for (size_t i = 0; i + 1 < c.steps.size(); ++i) {
      EXPECT_EQ(ms(waited_until[i] - polled_at[i]), ms(c.poll_takes + 3s)) << i;
      EXPECT_EQ(ms(polled_at[i + 1] - waited_until[i]), 0) << i;
    }
  }
}

// The transcript with the case's folder left out of the paths it names.
std::vector<std::string> transcript_in(testing_fakes::SimEnv& env,
                                       const testing_fakes::TempDir& dir) {
  std::vector<std::string> transcript = env.transcript();
  for (std::string& line : transcript) {
    const size_t at = line.find(dir.path() + "/");
    if (at != std::string::npos) line.erase(at, dir.path().size() + 1);
  }
  return transcript;
}

}  // namespace

// Several displays in simulated time, the feed a file the case changes: each
// text goes to every display on its own, as soon as the display is free; it
// is recorded once any display takes it, and a display that failed gets it
// again at each poll until it takes it or the feed's text changes. Each case
// is a script and everything that happened, each with its time: every send
// ("-> display: text"), every check ("?> display"), every line ("!" on the
// error stream), and what last_message.txt held at the end.
TEST(RunPollerTest, SeveralDisplaysInSimulatedTime) {
  using testing_fakes::SimEnv;
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::string displays;  // as config.txt holds them
    size_t cycles;
    std::function<void(SimEnv&, const testing_fakes::TempDir&)> script;
    std::vector<std::string> transcript;
    std::optional<std::string> recorded;
  };
  // Among several displays the line names the display already.
  const std::string refused =
      "połączenie odrzucone (Failed to connect to the display: Connection refused)";
  const std::string timed_out = "brak odpowiedzi w wyznaczonym czasie (Timeout was reached)";
  const auto feed = [](const testing_fakes::TempDir& dir, const std::string& text) {
    dir.write_file("text.json", "{\"message\": \"" + text + "\"}");
  };
  const std::vector<Case> cases = {
      {"one absent, one slow, one coming back: none waits for another",
       "led.a, led.b, led.c, led.d",
       7,
       [&](SimEnv& env, const testing_fakes::TempDir& dir) {
         feed(dir, "pierwszy");
         env.set_send_duration("led.c", milliseconds(4000));
         env.script_display("led.b", {SimEnv::refused(), SimEnv::refused(), SendResult{}});
         env.script_display("led.d", std::vector<SendResult>(5, SimEnv::refused()));
         env.schedule(milliseconds(11000), [&dir, feed] { feed(dir, "drugi"); });
       },
       {"0 s  -> led.a: pierwszy", "0 s  -> led.b: pierwszy", "0 s  -> led.c: pierwszy",
        "0 s  -> led.d: pierwszy", "0 s  Wysłano: pierwszy",
        "0 s  Błąd wysyłki do led.b („pierwszy”): " + refused,
        "0 s  Błąd wysyłki do led.d („pierwszy”): " + refused,
        "3 s  -> led.b: pierwszy", "3 s  -> led.d: pierwszy",
        "6 s  -> led.b: pierwszy", "6 s  -> led.d: pierwszy",
        "6 s  Wysłano do led.b (znów odpowiada): pierwszy", "9 s  -> led.d: pierwszy",
        // The feed's text changes: every display gets it, led.d in place of its debt.
        "12 s  -> led.a: drugi", "12 s  -> led.b: drugi", "12 s  -> led.c: drugi",
        "12 s  -> led.d: drugi", "12 s  Wysłano: drugi",
        "12 s  Błąd wysyłki do led.d („drugi”): " + refused, "15 s  -> led.d: drugi",
        "15 s  Wysłano do led.d (znów odpowiada): drugi"},
       "drugi"},
      {"a hanging twin: the other takes the text at once, the poll keeps its pace",
       "led.a, led.b",
       4,
       [&](SimEnv& env, const testing_fakes::TempDir& dir) {
         feed(dir, "tekst");
         env.set_send_duration("led.b", milliseconds(5000));
         env.script_display("led.b", {SimEnv::timed_out(), SimEnv::timed_out()});
         env.schedule(milliseconds(4000), [&dir, feed] { feed(dir, "nowy"); });
       },
       {"0 s  -> led.a: tekst", "0 s  -> led.b: tekst", "0 s  Wysłano: tekst",
        "5 s  Błąd wysyłki do led.b („tekst”): " + timed_out, "6 s  -> led.a: nowy",
        "6 s  -> led.b: nowy", "6 s  Wysłano: nowy"},
       "nowy"},
      {"none takes it: not recorded, and tried again at the next poll",
       "led.a, led.b",
       4,
       [&](SimEnv& env, const testing_fakes::TempDir& dir) {
         feed(dir, "tekst");
         env.script_sends({SimEnv::refused(), SimEnv::timed_out(), SimEnv::refused()});
       },
       {"0 s  -> led.a: tekst", "0 s  -> led.b: tekst",
        "0 s  Błąd wysyłki do led.a („tekst”): " + refused,
        "0 s  Błąd wysyłki do led.b („tekst”): " + timed_out,
        "3 s  -> led.a: tekst", "3 s  -> led.b: tekst", "3 s  Wysłano: tekst",
        "3 s  Wysłano do led.b (znów odpowiada): tekst", "6 s  -> led.a: tekst",
        "6 s  Wysłano do led.a (znów odpowiada): tekst"},
       "tekst"},
      {"a display behind catches up while the feed cannot be read",
       "led.a, led.b",
       3,
       [&](SimEnv& env, const testing_fakes::TempDir& dir) {
         feed(dir, "tekst");
         env.script_display("led.b", {SimEnv::refused()});
         env.schedule(milliseconds(1000), [&dir] { std::remove(dir.file("text.json").c_str()); });
       },
       {"0 s  -> led.a: tekst", "0 s  -> led.b: tekst", "0 s  Wysłano: tekst",
        "0 s  Błąd wysyłki do led.b („tekst”): " + refused,
        "3 s ! Nie można odczytać wiadomości: brak pliku text.json", "3 s  -> led.b: tekst",
        "3 s  Wysłano do led.b (znów odpowiada): tekst"},
       "tekst"},
      {"a sign that went away gets the current text when it is back, at a poll",
       "led.a, led.b",
       6,
       [&](SimEnv& env, const testing_fakes::TempDir& dir) {
         feed(dir, "tekst");
         env.show_checks();
         env.script_checks("led.b", {false, true});
       },
       {"0 s  -> led.a: tekst", "0 s  -> led.b: tekst", "0 s  Wysłano: tekst",
        "6 s  ?> led.a: jest", "6 s  ?> led.b: brak", "12 s  ?> led.a: jest",
        "12 s  ?> led.b: jest", "12 s  -> led.b: tekst",
        "12 s  Wysłano do led.b (znów odpowiada): tekst"},
       "tekst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_fakes::TempDir dir("several-displays-test");
    SimEnv env(dir.path());
    env.name_displays();
    c.script(env, dir);
    PollerOptions options;
    options.cycles = c.cycles;
    run_poller(env, display_addresses(c.displays), {FeedSource::Kind::kFile, dir.file("text.json")},
               env.file_path("last_message.txt"), "", options);
    EXPECT_EQ(transcript_in(env, dir), c.transcript);
    EXPECT_EQ(file_content(env.file_path("last_message.txt")), c.recorded);
  }
}

// A feed file swapped for a link to someone's private file must not leak
// into a last_message.txt that others can read: the record is readable by
// others no further than the feed file was, and by no one else at all when
// the feed is not the user's own.
TEST(RunPollerTest, TheRecordIsNoMoreReadableThanTheFeedFile) {
  struct Case {
    std::string name;
    mode_t feed_mode;
    std::optional<mode_t> record_mode;  // nullopt: no last_message.txt yet
    bool foreign_feed;
    mode_t expected;
  };
  std::vector<Case> cases = {
      {"an open feed, a new record", 0644, std::nullopt, false, 0644},
      {"a private feed, a new record", 0600, std::nullopt, false, 0600},
      {"a private feed, an open record", 0600, 0644, false, 0600},
      {"a feed for the group, a record for all", 0640, 0664, false, 0640},
      {"an open feed keeps a private record private", 0644, 0600, false, 0600},
  };
  if (geteuid() == 0) {
    cases.push_back({"another user's feed, a new record", 0644, std::nullopt, true, 0600});
    cases.push_back({"another user's feed, an open record", 0644, 0644, true, 0600});
  }
  const mode_t mask = umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_fakes::TempDir dir("record-mode-test");
    const std::string feed = dir.write_file("text.json", "{\"message\": \"tajne\"}");
    ASSERT_EQ(chmod(feed.c_str(), c.feed_mode), 0);
    if (c.foreign_feed) {
      ASSERT_EQ(chown(feed.c_str(), 65534, 65534), 0);
    }
    const std::string record = dir.file("last_message.txt");
    if (c.record_mode) {
      dir.write_file("last_message.txt", "stary");
      ASSERT_EQ(chmod(record.c_str(), *c.record_mode), 0);
    }
    testing_fakes::SimEnv env(dir.path());
    env.name_displays();
    PollerOptions options;
    options.cycles = 1;
    run_poller(env, {"led.a"}, {FeedSource::Kind::kFile, feed}, record, "", options);
    EXPECT_EQ(file_content(record), "tajne");
    struct stat info;
    ASSERT_EQ(stat(record.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.expected);
  }
  umask(mask);
}

// The operator's commands typed at the console ("< line", when typed), in
// the world of the table above: the feed is a file, one display.
TEST(RunPollerTest, OperatorCommandsInSimulatedTime) {
  using testing_fakes::SimEnv;
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    size_t cycles;
    std::function<void(SimEnv&, const testing_fakes::TempDir&)> script;
    std::vector<std::string> transcript;
    std::optional<std::string> recorded;
  };
  const auto feed = [](const testing_fakes::TempDir& dir, const std::string& text) {
    dir.write_file("text.json", "{\"message\": \"" + text + "\"}");
  };
  const auto later = [feed](SimEnv& env, const testing_fakes::TempDir& dir, int ms,
                            const std::string& text) {
    env.schedule(milliseconds(ms), [&dir, feed, text] { feed(dir, text); });
  };
  const std::vector<Case> cases = {
      {"the operator's text goes at once and stays until the feed's text changes", 4,
       [&](SimEnv& env, const testing_fakes::TempDir& dir) {
         feed(dir, "pierwszy");
         env.type(milliseconds(1000), "Uwaga!");
         later(env, dir, 7000, "drugi");
       },
       {"0 s  -> pierwszy", "0 s  Wysłano: pierwszy", "1 s  < Uwaga!", "1 s  -> Uwaga!",
        "1 s  Wysłano: Uwaga! (operator)", "9 s  -> drugi", "9 s  Wysłano: drugi"},
       "drugi"},
      {"paused: the feed's changes wait, the operator's text goes; /dalej sends the feed's "
       "text as last read",
       5,
       [&](SimEnv& env, const testing_fakes::TempDir& dir) {
         feed(dir, "a");
         env.type(milliseconds(1000), "/pauza");
         later(env, dir, 2000, "b");
         env.type(milliseconds(4000), "/pause");
         env.type(milliseconds(4000), "Przerwa");
         later(env, dir, 5000, "c");
         env.type(milliseconds(8000), "/dalej");
         env.type(milliseconds(10000), "/resume");
       },
       {"0 s  -> a", "0 s  Wysłano: a", "1 s  < /pauza",
        "1 s  Wstrzymano wysyłanie zmian wiadomości. Wznowienie: /dalej", "4 s  < /pause",
        "4 s  Wysyłanie zmian wiadomości jest już wstrzymane. Wznowienie: /dalej",
        "4 s  < Przerwa", "4 s  -> Przerwa", "4 s  Wysłano: Przerwa (operator)", "8 s  < /dalej",
        "8 s  Wznowiono wysyłanie zmian wiadomości.", "8 s  -> c", "8 s  Wysłano: c",
        "10 s  < /resume", "10 s  Wysyłanie zmian wiadomości nie było wstrzymane."},
       "c"},
      {"/dalej puts the feed's text back after the operator's, though it did not change", 2,
       [&](SimEnv& env, const testing_fakes::TempDir& dir) {
         feed(dir, "a");
         env.type(milliseconds(500), "/pauza");
         env.type(milliseconds(1000), "/czysc");
         env.type(milliseconds(2000), "/dalej");
       },
       {"0 s  -> a", "0 s  Wysłano: a", "0.5 s  < /pauza",
        "0.5 s  Wstrzymano wysyłanie zmian wiadomości. Wznowienie: /dalej", "1 s  < /czysc",
        "1 s  -> ", "1 s  Wysłano: „” (operator)", "2 s  < /dalej",
        "2 s  Wznowiono wysyłanie zmian wiadomości.", "2 s  -> a", "2 s  Wysłano: a"},
       "a"},
      {"a line typed during a slow send acts right after it; /pomin has no queue here; an "
       "unknown command names /pomoc",
       1,
       [&](SimEnv& env, const testing_fakes::TempDir& dir) {
         feed(dir, "wolny");
         env.set_send_duration(milliseconds(4000));
         env.type(milliseconds(1000), "/pomin");
         env.type(milliseconds(1000), "/xyz");
       },
       {"0 s  -> wolny", "1 s  < /pomin", "1 s  < /xyz", "4 s  Wysłano: wolny",
        "4 s  feedtap nie ma kolejki do pominięcia: ledomat pokazuje bieżącą wiadomość. Lista "
        "poleceń: /pomoc",
        "4 s  Nieznane polecenie: /xyz. Lista poleceń: /pomoc"},
       "wolny"},
      {"the status block: the feed read, typed during the first send; then unreadable, with "
       "the display failing and the changes paused",
       4,
       [&](SimEnv& env, const testing_fakes::TempDir& dir) {
         env.set_send_duration(milliseconds(1000));
         env.type(milliseconds(0), "/stan");
         feed(dir, "a");
         env.type(milliseconds(2500), "/stan");
         env.schedule(milliseconds(3000), [&dir] { std::remove(dir.file("text.json").c_str()); });
         env.schedule(milliseconds(3000), [&env] { env.script_sends({SimEnv::refused()}); });
         env.type(milliseconds(5000), "Zaraz wracamy");
         env.type(milliseconds(6500), "/pauza");
         env.type(milliseconds(9000), "/stan");
       },
       {"0 s  -> a", "0 s  < /stan", "1 s  Wysłano: a",
        "1 s  Wiadomość: odczytywana bez kłopotów od 1 s.",
        "1 s  Na ledomacie: „a”, od 0 s.", "1 s  Ledomat led.lan: przyjmuje teksty.",
        "1 s  Zmiany wiadomości: wysyłane.", "2.5 s  < /stan",
        "2.5 s  Wiadomość: odczytywana bez kłopotów od 2 s.", "2.5 s  Na ledomacie: „a”, od 1 s.",
        "2.5 s  Ledomat led.lan: przyjmuje teksty.", "2.5 s  Zmiany wiadomości: wysyłane.",
        "4 s ! Nie można odczytać wiadomości: brak pliku text.json", "5 s  < Zaraz wracamy",
        "5 s  -> Zaraz wracamy",
        "6 s  Błąd wysyłki: połączenie z led.lan odrzucone (Failed to connect to the display: "
        "Connection refused)",
        "6.5 s  < /pauza", "6.5 s  Wstrzymano wysyłanie zmian wiadomości. Wznowienie: /dalej",
        "9 s  < /stan", "9 s  Wiadomość: nie można jej odczytać od 5 s (brak pliku text.json).",
        "9 s  Na ledomacie: „a”, od 8 s.", "9 s  Ledomat led.lan: nie przyjmuje tekstów od 3 s.",
        "9 s  Zmiany wiadomości: wstrzymane (/dalej wznawia).",
        // Tried again at a poll, as any text: the pause holds back the feed only.
        "10 s  -> Zaraz wracamy", "11 s  Wysłano: Zaraz wracamy (operator)"},
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_fakes::TempDir dir("operator-commands-test");
    SimEnv env(dir.path());
    c.script(env, dir);
    PollerOptions options;
    options.cycles = c.cycles;
    run_poller(env, {"led.lan"}, {FeedSource::Kind::kFile, dir.file("text.json")},
               env.file_path("last_message.txt"), "", options);
    EXPECT_EQ(transcript_in(env, dir), c.transcript);
    EXPECT_EQ(file_content(env.file_path("last_message.txt")), c.recorded);
  }
}
