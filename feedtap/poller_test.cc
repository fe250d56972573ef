#include "feedtap/poller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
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
using testing_fakes::display_targets;
using testing_fakes::feed_text;
using testing_fakes::file_content;
using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;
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
  EXPECT_EQ(feed_message("{\"message\": \"x\", \"a\": " + std::string(1000000, '{')), std::nullopt);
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

Reply feed_status(int status, const std::string& body = "{}") {
  Reply reply;
  reply.status = status;
  reply.body = body;
  return reply;
}

std::string repeated(const std::string& piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// `count` characters of two bytes each.
std::string polish_letters(size_t count) {
  return repeated("ż", count);
}

// The simulated time as the transcript writes it: "12.5 s".
std::string time_of(testing_fakes::SimEnv& env) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g s", static_cast<double>(env.elapsed().count()) / 1000);
  return text;
}

// Whole runs of the poller in simulated time against a fake feed served over
// HTTP: the feed's answer at each poll, one a cycle, and the display's
// results in order (taken unless scripted). The transcript has every send
// ("-> text"), every line ("!" on the error stream) and, where a cycle ended
// with last_message.txt changed, "= " and what it holds then.
TEST(RunPollerTest, CycleRulesInSimulatedTime) {
  using testing_fakes::SimEnv;
  struct Case {
    std::string name;
    std::optional<std::string> last_message_file;  // before the start; nullopt: none
    std::vector<Reply> polls;
    std::vector<SendResult> sends;
    std::vector<std::string> transcript;
    std::chrono::milliseconds poll_takes{0};  // simulated time each poll of the feed takes
  };
  const std::string failing = "Nie można odczytać wiadomości: ";
  const std::string back = "Wiadomość znów jest odczytywana.";
  const std::string refused =
      "Błąd wysyłki: połączenie z led.lan odrzucone (Failed to connect to the display: "
      "Connection refused)";
  const std::string timed_out =
      "Błąd wysyłki: brak odpowiedzi od led.lan w wyznaczonym czasie (Timeout was reached)";
  const std::vector<Case> cases = {
      // The pause of 3 s counts from the end of a cycle, as a real sleep after
      // it would: each cycle takes 4.2 s here.
      {"changed text is sent once, trimmed, and recorded exactly",
       std::nullopt,
       {feed_text("  Zażółć gęślą  "), feed_text("Zażółć gęślą"),
        feed_text("\\tZażółć gęślą\\n\u00A0"), feed_text("Jaźń 2"), feed_text("Jaźń 2")},
       {},
       {"1.2 s  -> Zażółć gęślą", "1.2 s  Wysłano: Zażółć gęślą", "1.2 s  = Zażółć gęślą",
        "13.8 s  -> Jaźń 2", "13.8 s  Wysłano: Jaźń 2", "13.8 s  = Jaźń 2"},
       1200ms},
      {"only the last text is compared",
       "A",
       {feed_text("A"), feed_text("B"), feed_text("A"), feed_text("A")},
       {},
       {"3 s  -> B", "3 s  Wysłano: B", "3 s  = B", "6 s  -> A", "6 s  Wysłano: A", "6 s  = A"}},
      // Edited by hand: the line break does not make it a different text. A
      // feed without "message" (misspelled, say) is said once, as a bad body is.
      {"restart, empty and missing message send nothing",
       "Stary tekst\r\n",
       {feed_text("Stary tekst"), feed_text(""), feed_status(200, "{\"inne\": 1}"),
        feed_text(" Stary tekst"), feed_text("Nowy"), feed_text("Nowy")},
       {},
       {"6 s ! " + failing + "odpowiedź nie jest obiektem JSON z tekstem „message”",
        "9 s ! " + back, "12 s  -> Nowy", "12 s  Wysłano: Nowy", "12 s  = Nowy"}},
      {"one error line when polls start failing and one when they recover",
       std::nullopt,
       {feed_status(500), feed_status(503), feed_status(200, "nie json"), feed_text("Jest"),
        feed_status(404), feed_text("Jest"), feed_text("Jest")},
       {},
       {"0 s ! " + failing + "HTTP 500", "9 s ! " + back, "9 s  -> Jest", "9 s  Wysłano: Jest",
        "9 s  = Jest", "12 s ! " + failing + "HTTP 404", "15 s ! " + back}},
      // A text the display never took is not recorded as sent.
      {"a failed send is tried again until the display takes it",
       std::nullopt,
       {feed_text("Pierwszy"), feed_text("Pierwszy"), feed_text("Pierwszy"), feed_text("Pierwszy"),
        feed_text("Pierwszy"), feed_text("Drugi"), feed_text("Drugi")},
       {SimEnv::refused(), SimEnv::refused(), SimEnv::refused()},
       {"0 s  -> Pierwszy", "0 s  " + refused, "3 s  -> Pierwszy", "6 s  -> Pierwszy",
        "9 s  -> Pierwszy", "9 s  Wysłano: Pierwszy", "9 s  = Pierwszy", "15 s  -> Drugi",
        "15 s  Wysłano: Drugi", "15 s  = Drugi"}},
      {"a failing send is said again only when its text or reason changes",
       std::nullopt,
       {feed_text("Pierwszy"), feed_text("Pierwszy"), feed_text("Pierwszy"), feed_text("Pierwszy"),
        feed_text("Drugi"), feed_text("Drugi"), feed_text("Drugi"), feed_text("Drugi"),
        feed_text("Pierwszy"), feed_text("Pierwszy")},
       {SimEnv::refused(), SimEnv::refused(), SimEnv::timed_out(), SimEnv::timed_out(),
        SimEnv::timed_out(), SimEnv::timed_out(), SimEnv::refused(), SendResult{},
        SimEnv::refused(), SimEnv::refused()},
       {"0 s  -> Pierwszy", "0 s  " + refused, "3 s  -> Pierwszy", "6 s  -> Pierwszy",
        "6 s  " + timed_out, "9 s  -> Pierwszy", "12 s  -> Drugi", "12 s  " + timed_out,
        "15 s  -> Drugi", "18 s  -> Drugi", "18 s  " + refused, "21 s  -> Drugi",
        "21 s  Wysłano: Drugi", "21 s  = Drugi",
        // After a text was taken, a failure like an earlier one is new.
        "24 s  -> Pierwszy", "24 s  " + refused, "27 s  -> Pierwszy"}},
      // A display that resets the connection has the text.
      {"a reset counts as taken, silently",
       std::nullopt,
       {feed_text("Zerwane"), feed_text("Zerwane"), feed_text("Przyjęte"), feed_text("Przyjęte")},
       {SimEnv::reset()},
       {"0 s  -> Zerwane", "0 s  = Zerwane", "6 s  -> Przyjęte", "6 s  Wysłano: Przyjęte",
        "6 s  = Przyjęte"}},
      // Counted in characters, after trimming; a Polish letter is one.
      {"a text over 1,000 characters is said once, neither sent nor recorded",
       std::nullopt,
       {feed_text("Krótki"), feed_text(std::string(1001 * 2, 'a')), feed_text(polish_letters(1001)),
        feed_text(" " + polish_letters(1000) + " ")},
       {},
       {"0 s  -> Krótki", "0 s  Wysłano: Krótki", "0 s  = Krótki",
        "3 s ! " + failing + "tekst jest dłuższy niż 1000 znaków (długość: 2002)", "9 s ! " + back,
        "9 s  -> " + polish_letters(1000), "9 s  Wysłano: " + polish_letters(1000),
        "9 s  = " + polish_letters(1000)}},
      // Counted in the bytes of the request line ("GET ", the target,
      // " HTTP/1.1"), at most 8192: an emoji is 12 bytes encoded, a euro sign 9.
      {"a text whose request would pass the display's 8 KB is said once, neither sent nor "
       "recorded",
       std::nullopt,
       {feed_text("Krótki"), feed_text(repeated("😀", 1000)),
        feed_text(repeated("€", 907) + "aaaaaaaa"), feed_text(repeated("€", 907) + "aaaaaaa")},
       {},
       {"0 s  -> Krótki", "0 s  Wysłano: Krótki", "0 s  = Krótki",
        "3 s ! " + failing +
            "tekst jest za długi dla ledomata (żądanie: 12022 bajtów, najwyżej 8192)",
        "9 s ! " + back, "9 s  -> " + repeated("€", 907) + "aaaaaaa",
        "9 s  Wysłano: " + repeated("€", 907) + "aaaaaaa",
        "9 s  = " + repeated("€", 907) + "aaaaaaa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_fakes::TempDir dir("run-poller-test");
    if (c.last_message_file) dir.write_file("last_message.txt", *c.last_message_file);
    SimEnv env(dir.path());
    env.script_sends(c.sends);
    const std::string last_message_file = env.file_path("last_message.txt");

    std::mutex mutex;  // the feed's threads count the polls
    size_t polls = 0;
    Server feed([&](const Request&) {
      std::lock_guard<std::mutex> lock(mutex);
      env.pass(std::chrono::duration_cast<SimEnv::Duration>(c.poll_takes));
      return c.polls.at(polls++);
    });
    // Where a cycle ends (at its wait, or at the end of the run) with the
    // record changed: a line at that point of the transcript.
    std::vector<std::pair<size_t, std::string>> records;
    std::optional<std::string> recorded = c.last_message_file;
    const auto end_of_cycle = [&] {
      const std::optional<std::string> now = file_content(last_message_file);
      if (now == recorded) return;
      recorded = now;
      records.emplace_back(env.transcript().size(),
                           time_of(env) + "  = " + now.value_or("(brak pliku)"));
    };
    env.on_wait([&](Env::Clock::time_point) { end_of_cycle(); });
    PollerOptions options;
    options.cycles = c.polls.size();
    run_poller(env, {"led.lan"},
               {FeedSource::Kind::kUrl, "http://" + feed.authority() + "/text.json"},
               last_message_file, read_last_message(last_message_file), options);
    end_of_cycle();

    std::vector<std::string> transcript = env.transcript();
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
      transcript.insert(transcript.begin() + record->first, record->second);
    }
    EXPECT_EQ(transcript, c.transcript);
    // One GET of the feed per cycle, each on its own connection.
    const std::vector<Request> requests = feed.requests();
    EXPECT_EQ(requests.size(), c.polls.size());
    EXPECT_EQ(feed.connection_count(), requests.size());
    for (const Request& request : requests) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.target, "/text.json");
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

// Several displays in simulated time, the feed a file the case changes: each
// text goes to every display on its own, as soon as the display is free; it
// is recorded once any display takes it, and a display that failed gets it
// again at each poll until it takes it or the feed's text changes. Each case
// is a script and everything that happened, each with its time: every send
// ("-> display: text"), every check ("?> display"), every line ("!" on the
// error stream), and what last_message.txt held at the end.
TEST(RunPollerTest, SeveralDisplaysInSimulatedTime) {
  using std::chrono::milliseconds;
  using testing_fakes::SimEnv;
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
        "0 s  Błąd wysyłki do led.d („pierwszy”): " + refused, "3 s  -> led.b: pierwszy",
        "3 s  -> led.d: pierwszy", "6 s  -> led.b: pierwszy", "6 s  -> led.d: pierwszy",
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
        "0 s  Błąd wysyłki do led.b („tekst”): " + timed_out, "3 s  -> led.a: tekst",
        "3 s  -> led.b: tekst", "3 s  Wysłano: tekst",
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

// A feed file read under the rules of a fetched answer, as it changes between
// polls: half-written, too large, a directory, a pipe that must never be
// waited on.
TEST(RunPollerTest, FeedFileIsReadUnderTheRulesOfAFetchedAnswer) {
  using std::chrono::milliseconds;
  testing_fakes::TempDir dir("feed-file-test");
  testing_fakes::SimEnv env(dir.path());
  const std::string path = dir.file("text.json");
  // What the file is from halfway to the next poll on: nullopt, none; "/", a
  // directory; "|", a pipe.
  const std::vector<std::optional<std::string>> contents = {
      std::nullopt,
      R"({"message": "Pierwszy"})",
      R"({"message": "Dru)",
      "",
      R"({"message": "Drugi"})",
      R"({"message": "Drugi"})",
      std::string(MAX_FEED_BYTES + 1, ' '),
      R"({"message": "Trzeci"})" + std::string(MAX_FEED_BYTES - 21, ' '),
      "/",
      "|",
  };
  for (size_t i = 0; i < contents.size(); ++i) {
    env.schedule(milliseconds(1500 + 3000 * i), [&dir, &path, content = contents[i]] {
      std::remove(path.c_str());
      rmdir(path.c_str());
      if (content == "/") {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      } else if (content == "|") {
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      } else if (content) {
        dir.write_file("text.json", *content);
      }
    });
  }
  PollerOptions options;
  options.cycles = contents.size() + 1;
  run_poller(env, {"led.lan"}, {FeedSource::Kind::kFile, path}, env.file_path("last_message.txt"),
             "", options);
  const std::string failing = "Nie można odczytać wiadomości: ";
  const std::string back = "Wiadomość znów jest odczytywana.";
  EXPECT_EQ(
      transcript_in(env, dir),
      (std::vector<std::string>{
          "0 s ! " + failing + "brak pliku text.json",
          "6 s ! " + back,
          "6 s  -> Pierwszy",
          "6 s  Wysłano: Pierwszy",
          "9 s ! " + failing + "odpowiedź nie jest obiektem JSON z tekstem „message”",
          "15 s ! " + back,
          "15 s  -> Drugi",
          "15 s  Wysłano: Drugi",
          "21 s ! " + failing + "Nie można odczytać pliku text.json: plik jest większy niż 1 MB",
          "24 s ! " + back,
          "24 s  -> Trzeci",
          "24 s  Wysłano: Trzeci",
          "27 s ! " + failing + "Nie można odczytać pliku text.json: to nie jest zwykły plik",
      }));
  EXPECT_EQ(file_content(env.file_path("last_message.txt")), "Trzeci");
}

// The operator's commands typed at the console ("< line", when typed), in
// the world of the table above: the feed is a file, one display.
TEST(RunPollerTest, OperatorCommandsInSimulatedTime) {
  using std::chrono::milliseconds;
  using testing_fakes::SimEnv;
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
      {"the operator's text goes at once and stays until the feed's text changes",
       4,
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
        "4 s  Wysyłanie zmian wiadomości jest już wstrzymane. Wznowienie: /dalej", "4 s  < Przerwa",
        "4 s  -> Przerwa", "4 s  Wysłano: Przerwa (operator)", "8 s  < /dalej",
        "8 s  Wznowiono wysyłanie zmian wiadomości.", "8 s  -> c", "8 s  Wysłano: c",
        "10 s  < /resume", "10 s  Wysyłanie zmian wiadomości nie było wstrzymane."},
       "c"},
      {"/dalej puts the feed's text back after the operator's, though it did not change",
       2,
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
        "1 s  Wiadomość: odczytywana bez kłopotów od 1 s.", "1 s  Na ledomacie: „a”, od 0 s.",
        "1 s  Ledomat led.lan: przyjmuje teksty.", "1 s  Zmiany wiadomości: wysyłane.",
        "2.5 s  < /stan", "2.5 s  Wiadomość: odczytywana bez kłopotów od 2 s.",
        "2.5 s  Na ledomacie: „a”, od 1 s.", "2.5 s  Ledomat led.lan: przyjmuje teksty.",
        "2.5 s  Zmiany wiadomości: wysyłane.",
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

}  // namespace
