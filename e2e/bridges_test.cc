// The bridges end to end, as a user runs them: the real feedtap and streamtap
// binaries with the real ledsim as their display, over loopback. Each case
// that holds for both is a test with a row per program; streamtap's rows run
// inside a private network namespace where a fake YouTube serves
// www.youtube.com on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/fake_http_server.h"
#include "testing/fake_youtube.h"
#include "testing/ledsim_process.h"
#include "testing/sandbox_gtest.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/youtube_sandbox.h"

namespace {

using namespace std::chrono_literals;
using testing_fakes::ChildProcess;
using testing_fakes::Ledsim;
using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;
using testing_fakes::Stdin;
using testing_fakes::TempDir;

const char* const VIDEO = "abcDEF_-123";

Ledsim start_ledsim() {
  return testing_fakes::start_ledsim(LEDSIM_BINARY);
}

// The sign back after a reboot: a new ledsim where the stopped one listened.
Ledsim restart_ledsim(const Ledsim& stopped) {
  return testing_fakes::start_ledsim(LEDSIM_BINARY, {}, 0, stopped.authority);
}

// A stopped ledsim: a sign that rebooted or lost its Wi-Fi.
void stop_ledsim(Ledsim& ledsim) {
  ledsim.process->kill();
  ledsim.process->wait(10s);
}

// One of the bridges in a folder of its own, and the source it reads: what
// differs between the programs.
class Bridge {
 public:
  virtual ~Bridge() = default;

  // Starts the program sending to `displays` (as a user gives them).
  virtual void start(const std::string& displays, Stdin input = Stdin::kPipe) = 0;
  // Its source has `text` now: the feed's message, or a viewer's command.
  virtual void say(const std::string& text) = 0;
  // Says `text` while the operator has paused the program, and waits until
  // the program has dealt with it: feedtap holds it back for /dalej,
  // streamtap passes it over.
  virtual ::testing::AssertionResult say_while_paused(const std::string& text) = 0;
  // Whether what is said while paused goes out at /dalej.
  virtual bool holds_back_while_paused() const = 0;
  // /stan's line on the paused source.
  virtual std::string paused_status() const = 0;
  // The start of the line for a failed send of `text` to its only display.
  virtual std::string failed(const std::string& text) const = 0;
  // Whether `text` is recorded as the one shown, where the program keeps
  // such a record (feedtap's last_message.txt, written after its line).
  virtual bool recorded(const std::string& /*text*/) const { return true; }
  // Ends it as it ends by itself, if it does (streamtap once the chat ends,
  // with status 0; feedtap runs until it is stopped).
  virtual void finish() {}

  ChildProcess& process() { return *process_; }
  const TempDir& dir() const { return dir_; }

 protected:
  TempDir dir_{"bridge"};
  std::unique_ptr<ChildProcess> process_;
};

// feedtap polling a feed whose message the test sets; empty at first.
class Feedtap : public Bridge {
 public:
  Feedtap()
      : feed_([this](const Request&) {
          std::lock_guard<std::mutex> lock(mutex_);
          Reply reply;
          reply.content_type = "application/json";
          reply.body = nlohmann::json{{"message", message_}}.dump();
          return reply;
        }) {}
  // The program goes before the source it reads.
  ~Feedtap() override { process_.reset(); }

  void start(const std::string& displays, Stdin input) override {
    dir_.write_file("config.txt", displays + "\n");
    process_ = std::make_unique<ChildProcess>(FEEDTAP_BINARY, std::vector<std::string>{},
                                              dir_.path(), testing_fakes::Environment{}, input);
    process_->write_stdin("http://" + feed_.authority() + "/text.json\n");
  }
  void say(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    message_ = text;
  }
  ::testing::AssertionResult say_while_paused(const std::string& text) override {
    say(text);
    // Two polls read the change.
    if (feed_.wait_for_requests(feed_.request_count() + 2, 20s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the feed was not polled";
  }
  bool holds_back_while_paused() const override { return true; }
  std::string paused_status() const override {
    return "Zmiany wiadomości: wstrzymane (/dalej wznawia).\n";
  }
  std::string failed(const std::string&) const override { return "Błąd wysyłki: "; }
  bool recorded(const std::string& text) const override {
    const std::string file = dir_.file("last_message.txt");
    for (int i = 0; i < 300 && testing_fakes::file_content(file) != text; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    return testing_fakes::file_content(file) == text;
  }

 private:
  std::mutex mutex_;
  std::string message_;
  Server feed_;
};

// streamtap reading the chat of the fake YouTube.
class Streamtap : public Bridge {
 public:
  // Null outside the sandbox (the row runs again inside it, or is skipped,
  // as enter_youtube_sandbox says).
  static std::unique_ptr<Bridge> make() {
    auto streamtap = std::make_unique<Streamtap>();
    const std::optional<testing_fakes::TestCertificates> certs =
        testing_fakes::enter_youtube_sandbox(streamtap->dir_.path());
    if (!certs) return nullptr;
    streamtap->youtube_ = testing_fakes::start_fake_youtube(VIDEO, *certs);
    return streamtap;
  }
  ~Streamtap() override { process_.reset(); }

  void start(const std::string& displays, Stdin input) override {
    process_ = std::make_unique<ChildProcess>(STREAMTAP_BINARY, std::vector<std::string>{},
                                              dir_.path(), testing_fakes::Environment{}, input);
    process_->write_stdin(std::string("https://www.youtube.com/watch?v=") + VIDEO + "\n" +
                          displays + "\n");
    // Only what is written once the reader has opened the chat is relayed.
    EXPECT_TRUE(testing_fakes::wait_until_reading_chat(*process_, *youtube_, 10s));
  }
  void say(const std::string& text) override { youtube_->post("TXT:" + text); }
  ::testing::AssertionResult say_while_paused(const std::string& text) override {
    say(text);
    if (process_->wait_for_output("Pominięto: " + text + " (", 15s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << process_->stdout_text();
  }
  bool holds_back_while_paused() const override { return false; }
  std::string paused_status() const override { return "Kolejka: pusta; teksty widzów: wstrzymane"; }
  std::string failed(const std::string& text) const override {
    return "Błąd wysyłki: „" + text + "”: ";
  }
  void finish() override {
    youtube_->end_chat();
    const auto status = process_->wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0)) << process_->stderr_text();
    const std::string out = process_->stdout_text();
    const std::string ended = std::string("Czat transmisji ") + VIDEO + " się zakończył.\n";
    EXPECT_EQ(out.rfind(ended), out.size() - ended.size()) << out;
  }

 private:
  std::unique_ptr<testing_fakes::FakeYouTube> youtube_;
};

struct Program {
  std::string name;
  // Null when the row cannot run here.
  std::function<std::unique_ptr<Bridge>()> make;
};

// The row's name stands for its index in the ctest name.
void PrintTo(const Program& program, std::ostream* out) {
  *out << program.name;
}

class LedsimBridgeTest : public ::testing::TestWithParam<Program> {};

// A row per program. streamtap's need the sandbox: under Sandbox/, the name
// that labels them so (cmake/test_labels.cmake), and feedtap's run without
// root.
INSTANTIATE_TEST_SUITE_P(Host, LedsimBridgeTest,
                         ::testing::Values(Program{
                             "feedtap", [] { return std::unique_ptr<Bridge>(new Feedtap()); }}));
INSTANTIATE_TEST_SUITE_P(Sandbox, LedsimBridgeTest,
                         ::testing::Values(Program{"streamtap", &Streamtap::make}));

// A text from the source reaches the sign exactly: Polish letters, an emoji,
// and what a request target would otherwise take for its own.
TEST_P(LedsimBridgeTest, EndToEnd) {
  const std::unique_ptr<Bridge> bridge = GetParam().make();
  if (!bridge) return;
  Ledsim ledsim = start_ledsim();
  bridge->start(ledsim.authority);
  ChildProcess& program = bridge->process();
  for (const std::string text : {"zażółć gęślą jaźń 🧐", "#1 100% a/&b"}) {
    bridge->say(text);
    ASSERT_TRUE(program.wait_for_output("Wysłano: " + text + "\n", 15s))
        << program.stdout_text() << program.stderr_text();
    EXPECT_TRUE(ledsim.wait_for_line("Odebrano: " + text)) << ledsim.lines();
  }
  bridge->finish();
  EXPECT_EQ(ledsim.lines(), "Odebrano: zażółć gęślą jaźń 🧐\nOdebrano: #1 100% a/&b\n");
  EXPECT_EQ(program.stderr_text(), "");
}

// The sign goes away and comes back: the text it missed reaches it then.
TEST_P(LedsimBridgeTest, SignBackGetsTheCurrentText) {
  const std::unique_ptr<Bridge> bridge = GetParam().make();
  if (!bridge) return;
  Ledsim ledsim = start_ledsim();
  bridge->start(ledsim.authority);
  ChildProcess& program = bridge->process();
  bridge->say("pierwszy");
  ASSERT_TRUE(program.wait_for_output("Wysłano: pierwszy\n", 15s)) << program.stdout_text();

  stop_ledsim(ledsim);
  bridge->say("drugi");
  ASSERT_TRUE(program.wait_for_output(bridge->failed("drugi"), 15s)) << program.stdout_text();
  Ledsim back = restart_ledsim(ledsim);
  ASSERT_TRUE(program.wait_for_output("Wysłano: drugi\n", 20s)) << program.stdout_text();
  EXPECT_TRUE(back.wait_for_line("Odebrano: drugi")) << back.lines();
  EXPECT_TRUE(bridge->recorded("drugi"));
  bridge->finish();
  EXPECT_EQ(back.lines(), "Odebrano: drugi\n");
  const std::string out = program.stdout_text();
  EXPECT_NE(out.find("Wysłano: pierwszy\n" + bridge->failed("drugi")), std::string::npos) << out;
  // Every failure line is of that text (a slow restart may add a time-out).
  for (size_t at = out.find("Błąd wysyłki"); at != std::string::npos;
       at = out.find("Błąd wysyłki", at + 1)) {
    EXPECT_EQ(out.compare(at, bridge->failed("drugi").size(), bridge->failed("drugi")), 0) << out;
  }
}

// One program, two ledsims (a sign and the stream's panel): each text reaches
// both, "Wysłano: " once; one away misses nothing the other shows, is named
// while it is, and gets the text it missed once it is back.
TEST_P(LedsimBridgeTest, TwoDisplays) {
  const std::unique_ptr<Bridge> bridge = GetParam().make();
  if (!bridge) return;
  Ledsim sign = start_ledsim();
  Ledsim panel = start_ledsim();
  bridge->start(sign.authority + ", " + panel.authority);
  ChildProcess& program = bridge->process();
  bridge->say("pierwszy");
  ASSERT_TRUE(program.wait_for_output("Wysłano: pierwszy\n", 15s))
      << program.stdout_text() << program.stderr_text();
  EXPECT_NE(program.stdout_text().find("Wiadomości będą wysyłane do " + sign.authority + ", " +
                                       panel.authority + " (HTTP GET //&MSG=.../&)\n"),
            std::string::npos)
      << program.stdout_text();
  EXPECT_TRUE(sign.wait_for_line("Odebrano: pierwszy")) << sign.lines();
  EXPECT_TRUE(panel.wait_for_line("Odebrano: pierwszy")) << panel.lines();

  stop_ledsim(panel);
  bridge->say("drugi");
  ASSERT_TRUE(program.wait_for_output("Błąd wysyłki do " + panel.authority + " („drugi”): ", 15s))
      << program.stdout_text();
  EXPECT_TRUE(sign.wait_for_line("Odebrano: drugi")) << sign.lines();
  Ledsim back = restart_ledsim(panel);
  ASSERT_TRUE(
      program.wait_for_output("Wysłano do " + panel.authority + " (znów odpowiada): drugi\n", 20s))
      << program.stdout_text();
  // ledsim's line comes through a pipe of its own: it may be read after the program's.
  EXPECT_TRUE(back.wait_for_line("Odebrano: drugi")) << back.lines();
  EXPECT_TRUE(bridge->recorded("drugi"));
  bridge->finish();
  EXPECT_EQ(back.lines(), "Odebrano: drugi\n");
  EXPECT_EQ(sign.lines(), "Odebrano: pierwszy\nOdebrano: drugi\n");
  const std::string out = program.stdout_text();
  EXPECT_EQ(out.find("Wysłano: drugi\n"), out.rfind("Wysłano: drugi\n")) << out;
  EXPECT_EQ(program.stderr_text(), "");
}

// A sign switched off and on between two texts (no send failed while it was
// away) shows the current text again within about 10 s; a hanging twin
// beside it holds none of its texts back.
TEST_P(LedsimBridgeTest, RebootedSignAndHangingTwin) {
  const std::unique_ptr<Bridge> bridge = GetParam().make();
  if (!bridge) return;
  Ledsim sign = start_ledsim();
  Ledsim twin = start_ledsim();
  bridge->start(sign.authority + ", " + twin.authority);
  ChildProcess& program = bridge->process();
  bridge->say("pierwszy");
  ASSERT_TRUE(sign.wait_for_line("Odebrano: pierwszy")) << sign.lines();
  stop_ledsim(sign);
  // Longer than the checks' pace, so that one finds it away.
  std::this_thread::sleep_for(12s);
  Ledsim back = restart_ledsim(sign);
  EXPECT_TRUE(back.wait_for_line("Odebrano: pierwszy")) << back.lines();

  // The twin now takes each request and never answers.
  stop_ledsim(twin);
  Ledsim hanging =
      testing_fakes::start_ledsim(LEDSIM_BINARY, {"--answer", "hang"}, 0, twin.authority);
  for (const std::string text : {"a", "b", "c"}) {
    bridge->say(text);
    EXPECT_TRUE(back.wait_for_line("Odebrano: " + text)) << back.lines();
  }
  bridge->finish();
  EXPECT_NE(program.stdout_text().find("Błąd wysyłki do " + twin.authority + " („"),
            std::string::npos)
      << program.stdout_text();
  EXPECT_EQ(program.stderr_text(), "");
}

// The operator types at the running program's terminal: a text of their own
// reaches the sign, a pause holds the source back (feedtap keeps its change
// for /dalej, streamtap passes a viewer's text over), /stan answers, and a
// clear empties the sign.
TEST_P(LedsimBridgeTest, ObeysTheOperatorsCommands) {
  const std::unique_ptr<Bridge> bridge = GetParam().make();
  if (!bridge) return;
  Ledsim ledsim = start_ledsim();
  bridge->start(ledsim.authority, Stdin::kTerminal);
  ChildProcess& program = bridge->process();
  bridge->say("pierwszy");
  ASSERT_TRUE(program.wait_for_output("Wysłano: pierwszy\n", 15s))
      << program.stdout_text() << program.stderr_text();
  program.write_stdin("Zaraz wracamy, zażółć!\n");
  ASSERT_TRUE(program.wait_for_output("Wysłano: Zaraz wracamy, zażółć! (operator)\n", 15s))
      << program.stdout_text();
  EXPECT_TRUE(ledsim.wait_for_line("Odebrano: Zaraz wracamy, zażółć!")) << ledsim.lines();

  program.write_stdin("/pauza\n");
  ASSERT_TRUE(program.wait_for_output("Wstrzymano ", 15s)) << program.stdout_text();
  ASSERT_TRUE(bridge->say_while_paused("drugi"));
  program.write_stdin("/stan\n");
  ASSERT_TRUE(program.wait_for_output(bridge->paused_status(), 15s)) << program.stdout_text();
  EXPECT_NE(program.stdout_text().find("Na ledomacie: „Zaraz wracamy, zażółć!” (operator), od "),
            std::string::npos)
      << program.stdout_text();
  EXPECT_EQ(program.stdout_text().find("Wysłano: drugi"), std::string::npos);

  program.write_stdin("/dalej\n");
  ASSERT_TRUE(program.wait_for_output("Wznowiono ", 15s)) << program.stdout_text();
  std::string shown = "Odebrano: pierwszy\nOdebrano: Zaraz wracamy, zażółć!\n";
  if (bridge->holds_back_while_paused()) {
    ASSERT_TRUE(program.wait_for_output("Wysłano: drugi\n", 15s)) << program.stdout_text();
    EXPECT_TRUE(ledsim.wait_for_line("Odebrano: drugi")) << ledsim.lines();
    shown += "Odebrano: drugi\n";
  }
  program.write_stdin("/czysc\n");
  ASSERT_TRUE(program.wait_for_output("Wysłano: „” (operator)\n", 15s)) << program.stdout_text();
  bridge->say("po przerwie");
  ASSERT_TRUE(program.wait_for_output("Wysłano: po przerwie\n", 15s)) << program.stdout_text();
  EXPECT_TRUE(ledsim.wait_for_line("Odebrano: po przerwie")) << ledsim.lines();
  bridge->finish();
  EXPECT_EQ(ledsim.lines(), shown + "Odebrano: \nOdebrano: po przerwie\n");
  EXPECT_EQ(program.stderr_text(), "");
}

// A sign that lost its text: deleting last_message.txt has feedtap send the
// current text again.
TEST(LedsimTest, FeedtapDeletedRecordSendsTheTextAgain) {
  Feedtap feedtap;
  Ledsim ledsim = start_ledsim();
  feedtap.start(ledsim.authority, Stdin::kPipe);
  ChildProcess& program = feedtap.process();
  feedtap.say("tekst");
  ASSERT_TRUE(program.wait_for_output("Wysłano: tekst\n", 15s)) << program.stdout_text();
  ASSERT_TRUE(feedtap.recorded("tekst"));

  stop_ledsim(ledsim);
  Ledsim again = restart_ledsim(ledsim);
  std::remove(feedtap.dir().file("last_message.txt").c_str());
  EXPECT_TRUE(again.wait_for_line("Odebrano: tekst")) << again.lines();
  ASSERT_TRUE(program.wait_for_output("Wysłano: tekst\nWysłano: tekst\n", 15s))
      << program.stdout_text();
  EXPECT_TRUE(feedtap.recorded("tekst"));
}

}  // namespace
