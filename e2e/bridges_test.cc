// The bridges end to end, as a user runs them: the real feedtap and streamtap
// binaries with the real ledsim as their display, over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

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
using testing_fakes::TempDir;

Ledsim start_ledsim() { return testing_fakes::start_ledsim(LEDSIM_BINARY); }

// The sign back after a reboot: a new ledsim where the stopped one listened.
Ledsim restart_ledsim(const Ledsim& stopped) {
  return testing_fakes::start_ledsim(LEDSIM_BINARY, {}, 0, stopped.authority);
}

// A stopped ledsim: a sign that rebooted or lost its Wi-Fi.
void stop_ledsim(Ledsim& ledsim) {
  ledsim.process->kill();
  ledsim.process->wait(10s);
}

// feedtap polling a feed whose text the test sets, with `ledsim` as its
// display, or with the displays named as config.txt holds them.
struct FeedtapScene {
  FeedtapScene(const Ledsim& ledsim, std::string first,
               testing_fakes::Stdin input = testing_fakes::Stdin::kPipe)
      : FeedtapScene(ledsim.authority, std::move(first), input) {}
  FeedtapScene(const std::string& displays, std::string first,
               testing_fakes::Stdin input = testing_fakes::Stdin::kPipe)
      : message(std::move(first)), feed([this](const Request&) {
          std::lock_guard<std::mutex> lock(mutex);
          Reply reply;
          reply.content_type = "application/json";
          reply.body = nlohmann::json{{"message", message}}.dump();
          return reply;
        }) {
    dir.write_file("config.txt", displays + "\n");
    feedtap = std::make_unique<ChildProcess>(FEEDTAP_BINARY, std::vector<std::string>{},
                                             dir.path(), testing_fakes::Environment{}, input);
    feedtap->write_stdin("http://" + feed.authority() + "/text.json\n");
  }
  void set_message(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    message = text;
  }

  std::mutex mutex;
  std::string message;
  Server feed;
  TempDir dir;
  std::unique_ptr<ChildProcess> feedtap;
};

TEST(LedsimTest, FeedtapEndToEnd) {
  Ledsim ledsim = start_ledsim();
  FeedtapScene scene(ledsim, "zażółć gęślą jaźń 🧐");
  ChildProcess& feedtap = *scene.feedtap;
  ASSERT_TRUE(feedtap.wait_for_output("Wysłano: zażółć gęślą jaźń 🧐\n", 15s))
      << feedtap.stdout_text() << feedtap.stderr_text();
  EXPECT_TRUE(ledsim.wait_for_line("Odebrano: zażółć gęślą jaźń 🧐")) << ledsim.lines();
  scene.set_message("#1 100% a/&b");
  ASSERT_TRUE(feedtap.wait_for_output("Wysłano: #1 100% a/&b\n", 15s)) << feedtap.stdout_text();
  EXPECT_TRUE(ledsim.wait_for_line("Odebrano: #1 100% a/&b")) << ledsim.lines();
  EXPECT_EQ(ledsim.lines(), "Odebrano: zażółć gęślą jaźń 🧐\nOdebrano: #1 100% a/&b\n");
  EXPECT_EQ(feedtap.stderr_text(), "");
}

// The sign goes away and comes back: the text it missed reaches it then, and
// deleting last_message.txt shows the current text on a sign that lost it.
TEST(LedsimTest, FeedtapSignBackGetsTheCurrentText) {
  Ledsim ledsim = start_ledsim();
  FeedtapScene scene(ledsim, "pierwszy");
  ChildProcess& feedtap = *scene.feedtap;
  ASSERT_TRUE(feedtap.wait_for_output("Wysłano: pierwszy\n", 15s)) << feedtap.stdout_text();

  stop_ledsim(ledsim);
  scene.set_message("drugi");
  ASSERT_TRUE(feedtap.wait_for_output("Błąd wysyłki: ", 15s)) << feedtap.stdout_text();
  Ledsim back = restart_ledsim(ledsim);
  ASSERT_TRUE(feedtap.wait_for_output("Wysłano: drugi\n", 20s)) << feedtap.stdout_text();
  EXPECT_TRUE(back.wait_for_line("Odebrano: drugi")) << back.lines();
  // Recorded after its line is written, flushed to the disk first.
  const std::string last_message = scene.dir.file("last_message.txt");
  const auto recorded = [&](const std::string& text) {
    for (int i = 0; i < 300 && testing_fakes::file_content(last_message) != text; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    return testing_fakes::file_content(last_message) == text;
  };
  ASSERT_TRUE(recorded("drugi"));

  stop_ledsim(back);
  Ledsim again = restart_ledsim(back);
  std::remove(last_message.c_str());
  EXPECT_TRUE(again.wait_for_line("Odebrano: drugi")) << again.lines();
  ASSERT_TRUE(feedtap.wait_for_output("Wysłano: drugi\nWysłano: drugi\n", 15s))
      << feedtap.stdout_text();
  EXPECT_TRUE(recorded("drugi"));
}

// The operator types at the running feedtap's terminal: a text of their own
// reaches the sign, a pause holds the feed's change back until /dalej, and
// /stan answers.
TEST(LedsimTest, FeedtapObeysTheOperatorsCommands) {
  Ledsim ledsim = start_ledsim();
  FeedtapScene scene(ledsim, "pierwszy", testing_fakes::Stdin::kTerminal);
  ChildProcess& feedtap = *scene.feedtap;
  ASSERT_TRUE(feedtap.wait_for_output("Wysłano: pierwszy\n", 15s))
      << feedtap.stdout_text() << feedtap.stderr_text();
  feedtap.write_stdin("Zaraz wracamy, zażółć!\n");
  ASSERT_TRUE(feedtap.wait_for_output("Wysłano: Zaraz wracamy, zażółć! (operator)\n", 15s))
      << feedtap.stdout_text();
  EXPECT_TRUE(ledsim.wait_for_line("Odebrano: Zaraz wracamy, zażółć!")) << ledsim.lines();

  feedtap.write_stdin("/pauza\n");
  ASSERT_TRUE(feedtap.wait_for_output("Wstrzymano wysyłanie zmian wiadomości.", 15s))
      << feedtap.stdout_text();
  scene.set_message("drugi");
  // Two polls read the change while paused.
  const size_t polls = scene.feed.request_count();
  ASSERT_TRUE(scene.feed.wait_for_requests(polls + 2, 20s));
  feedtap.write_stdin("/stan\n");
  ASSERT_TRUE(feedtap.wait_for_output("Zmiany wiadomości: wstrzymane (/dalej wznawia).\n", 15s))
      << feedtap.stdout_text();
  EXPECT_NE(feedtap.stdout_text().find("Na ledomacie: „Zaraz wracamy, zażółć!” (operator), od "),
            std::string::npos)
      << feedtap.stdout_text();
  EXPECT_EQ(feedtap.stdout_text().find("Wysłano: drugi"), std::string::npos);

  feedtap.write_stdin("/dalej\n");
  ASSERT_TRUE(feedtap.wait_for_output("Wysłano: drugi\n", 15s)) << feedtap.stdout_text();
  EXPECT_TRUE(ledsim.wait_for_line("Odebrano: drugi")) << ledsim.lines();
  EXPECT_EQ(ledsim.lines(),
            "Odebrano: pierwszy\nOdebrano: Zaraz wracamy, zażółć!\nOdebrano: drugi\n");
  EXPECT_EQ(feedtap.stderr_text(), "");
}

// One feedtap, two ledsims (a sign and the stream's panel): each text reaches
// both; one away misses nothing the other shows, and is named while it is.
TEST(LedsimTest, FeedtapFeedsTwoDisplays) {
  Ledsim sign = start_ledsim();
  Ledsim panel = start_ledsim();
  FeedtapScene scene(sign.authority + "," + panel.authority, "pierwszy");
  ChildProcess& feedtap = *scene.feedtap;
  ASSERT_TRUE(feedtap.wait_for_output("Wysłano: pierwszy\n", 15s))
      << feedtap.stdout_text() << feedtap.stderr_text();
  EXPECT_NE(feedtap.stdout_text().find("Wiadomości będą wysyłane do " + sign.authority + ", " +
                                       panel.authority + " (HTTP GET //&MSG=.../&)\n"),
            std::string::npos)
      << feedtap.stdout_text();
  EXPECT_TRUE(sign.wait_for_line("Odebrano: pierwszy")) << sign.lines();
  EXPECT_TRUE(panel.wait_for_line("Odebrano: pierwszy")) << panel.lines();

  stop_ledsim(panel);
  scene.set_message("drugi");
  ASSERT_TRUE(
      feedtap.wait_for_output("Błąd wysyłki do " + panel.authority + " („drugi”): ", 15s))
      << feedtap.stdout_text();
  EXPECT_TRUE(sign.wait_for_line("Odebrano: drugi")) << sign.lines();
  Ledsim back = restart_ledsim(panel);
  ASSERT_TRUE(feedtap.wait_for_output(
      "Wysłano do " + panel.authority + " (znów odpowiada): drugi\n", 20s))
      << feedtap.stdout_text();
  // ledsim's line comes through a pipe of its own: it may be read after feedtap's.
  EXPECT_TRUE(back.wait_for_line("Odebrano: drugi")) << back.lines();
  EXPECT_EQ(back.lines(), "Odebrano: drugi\n");
  EXPECT_EQ(sign.lines(), "Odebrano: pierwszy\nOdebrano: drugi\n");
  // "Wysłano: " once a text, each display's lines on their own.
  const std::string out = feedtap.stdout_text();
  EXPECT_NE(out.find("Wysłano: pierwszy\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Wysłano: drugi\n"), out.rfind("Wysłano: drugi\n")) << out;
  EXPECT_EQ(testing_fakes::file_content(scene.dir.file("last_message.txt")), "drugi");
  EXPECT_EQ(feedtap.stderr_text(), "");
}

// feedtap with a sign switched off and on between two texts, and then a
// hanging twin beside it: the sign shows the current text again within about
// 10 s, and the twin holds none of its texts back.
TEST(LedsimTest, FeedtapRebootedSignAndHangingTwin) {
  Ledsim sign = start_ledsim();
  Ledsim twin = testing_fakes::start_ledsim(LEDSIM_BINARY, {"--answer", "hang"});
  FeedtapScene scene(sign.authority + ", " + twin.authority, "pierwszy");
  ChildProcess& feedtap = *scene.feedtap;
  ASSERT_TRUE(sign.wait_for_line("Odebrano: pierwszy")) << sign.lines();
  stop_ledsim(sign);
  // Longer than the checks' pace, so that one finds it away.
  std::this_thread::sleep_for(12s);
  Ledsim back = restart_ledsim(sign);
  EXPECT_TRUE(back.wait_for_line("Odebrano: pierwszy")) << back.lines();
  scene.set_message("drugi");
  // A poll every 3 s, as with one display.
  EXPECT_TRUE(back.wait_for_line("Odebrano: drugi")) << back.lines();
  ASSERT_TRUE(feedtap.wait_for_output("Wysłano: drugi\n", 10s)) << feedtap.stdout_text();
  EXPECT_NE(feedtap.stdout_text().find("Błąd wysyłki do " + twin.authority + " („"),
            std::string::npos)
      << feedtap.stdout_text();
  EXPECT_EQ(feedtap.stderr_text(), "");
}

// streamtap reading the chat with ledsim as its display (and, when asked
// for, a second ledsim, as a stream's panel beside the sign), inside a private
// network namespace where a fake YouTube serves www.youtube.com on loopback.
struct StreamtapScene {
  TempDir dir;
  std::unique_ptr<testing_fakes::FakeYouTube> youtube;
  Ledsim ledsim;
  Ledsim second;  // none unless asked for
  std::unique_ptr<ChildProcess> streamtap;
};

// Null when the sandbox cannot be entered (enter_youtube_sandbox says why).
std::unique_ptr<StreamtapScene> start_streamtap_scene(
    bool second_display = false, testing_fakes::Stdin input = testing_fakes::Stdin::kPipe) {
  auto scene = std::make_unique<StreamtapScene>();
  const std::optional<testing_fakes::TestCertificates> certs =
      testing_fakes::enter_youtube_sandbox(scene->dir.path());
  if (!certs) return nullptr;
  scene->youtube = testing_fakes::start_fake_youtube("abcDEF_-123", *certs);
  scene->ledsim = start_ledsim();
  std::string displays = scene->ledsim.authority;
  if (second_display) {
    scene->second = start_ledsim();
    displays += ", " + scene->second.authority;
  }
  scene->streamtap = std::make_unique<ChildProcess>(STREAMTAP_BINARY, std::vector<std::string>{},
                                                    scene->dir.path(),
                                                    testing_fakes::Environment{}, input);
  scene->streamtap->write_stdin("https://www.youtube.com/watch?v=abcDEF_-123\n" + displays +
                                "\n");
  EXPECT_TRUE(testing_fakes::wait_until_reading_chat(*scene->streamtap, *scene->youtube, 10s));
  return scene;
}

TEST(LedsimStreamtapSandboxTest, ChatCommandsReachTheSimulatedDisplay) {
  const std::unique_ptr<StreamtapScene> scene = start_streamtap_scene();
  if (!scene || ::testing::Test::HasFailure()) return;
  ChildProcess& streamtap = *scene->streamtap;
  testing_fakes::FakeYouTube* youtube = scene->youtube.get();
  Ledsim& ledsim = scene->ledsim;

  for (const char* m : {"TXT: zażółć 🧐 ", "not a command", "TEKST:#1 100% a/&b", "TXT:"}) {
    youtube->post(m);
  }
  const auto line_count = [&] {
    const std::string lines = ledsim.lines();
    return std::count(lines.begin(), lines.end(), '\n');
  };
  for (int i = 0; i < 150 && line_count() < 3; ++i) std::this_thread::sleep_for(100ms);
  youtube->end_chat();
  const auto status = streamtap.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0)) << streamtap.stderr_text();
  const std::string out = streamtap.stdout_text();
  EXPECT_EQ(out.substr(out.find("Wysłano: ")),
            "Wysłano: zażółć 🧐\nWysłano: #1 100% a/&b\nWysłano: \n"
            "Czat transmisji abcDEF_-123 się zakończył.\n");
  EXPECT_EQ(ledsim.lines(), "Odebrano: zażółć 🧐\nOdebrano: #1 100% a/&b\nOdebrano: \n");
}

// The operator types at the running streamtap's terminal: their own text, a
// pause that passes over a viewer's command, /stan, and a clear.
TEST(LedsimStreamtapSandboxTest, ObeysTheOperatorsCommands) {
  const std::unique_ptr<StreamtapScene> scene =
      start_streamtap_scene(false, testing_fakes::Stdin::kTerminal);
  if (!scene || ::testing::Test::HasFailure()) return;
  ChildProcess& streamtap = *scene->streamtap;
  testing_fakes::FakeYouTube* youtube = scene->youtube.get();
  Ledsim& ledsim = scene->ledsim;

  streamtap.write_stdin("Dzięki za suby! zażółć\n");
  ASSERT_TRUE(streamtap.wait_for_output("Wysłano: Dzięki za suby! zażółć (operator)\n", 15s))
      << streamtap.stdout_text();
  EXPECT_TRUE(ledsim.wait_for_line("Odebrano: Dzięki za suby! zażółć")) << ledsim.lines();
  streamtap.write_stdin("/pauza\n");
  ASSERT_TRUE(streamtap.wait_for_output("Wstrzymano teksty widzów", 15s)) << streamtap.stdout_text();
  youtube->post("TXT:spam");
  ASSERT_TRUE(streamtap.wait_for_output("Pominięto: spam (", 15s)) << streamtap.stdout_text();
  streamtap.write_stdin("/stan\n");
  ASSERT_TRUE(streamtap.wait_for_output("Kolejka: pusta; teksty widzów: wstrzymane", 15s))
      << streamtap.stdout_text();
  streamtap.write_stdin("/dalej\n/czysc\n");
  ASSERT_TRUE(streamtap.wait_for_output("Wysłano: „” (operator)\n", 15s))
      << streamtap.stdout_text();
  youtube->post("TXT:po przerwie");
  ASSERT_TRUE(streamtap.wait_for_output("Wysłano: po przerwie\n", 15s)) << streamtap.stdout_text();
  EXPECT_TRUE(ledsim.wait_for_line("Odebrano: po przerwie")) << ledsim.lines();
  youtube->end_chat();
  const auto status = streamtap.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0)) << streamtap.stderr_text();
  EXPECT_EQ(ledsim.lines(),
            "Odebrano: Dzięki za suby! zażółć\nOdebrano: \nOdebrano: po przerwie\n");
}

// A sign away while a command comes gets it once it is back.
TEST(LedsimStreamtapSandboxTest, SignBackGetsTheCurrentText) {
  const std::unique_ptr<StreamtapScene> scene = start_streamtap_scene();
  if (!scene || ::testing::Test::HasFailure()) return;
  ChildProcess& streamtap = *scene->streamtap;
  testing_fakes::FakeYouTube* youtube = scene->youtube.get();
  Ledsim& ledsim = scene->ledsim;
  youtube->post("TXT:pierwszy");
  ASSERT_TRUE(streamtap.wait_for_output("Wysłano: pierwszy\n", 15s)) << streamtap.stdout_text();

  stop_ledsim(ledsim);
  youtube->post("TXT:drugi");
  ASSERT_TRUE(streamtap.wait_for_output("Błąd wysyłki: „drugi”: ", 15s)) << streamtap.stdout_text();
  Ledsim back = restart_ledsim(ledsim);
  ASSERT_TRUE(streamtap.wait_for_output("Wysłano: drugi\n", 20s)) << streamtap.stdout_text();
  EXPECT_TRUE(back.wait_for_line("Odebrano: drugi")) << back.lines();
  EXPECT_EQ(back.lines(), "Odebrano: drugi\n");
  youtube->end_chat();
  const auto status = streamtap.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0)) << streamtap.stderr_text();
  const std::string out = streamtap.stdout_text();
  EXPECT_NE(out.find("Wysłano: pierwszy\nBłąd wysyłki: „drugi”: "), std::string::npos) << out;
  // Every failure line names the text (a slow restart may add a time-out).
  const std::string failed = "Błąd wysyłki: „drugi”: ";
  for (size_t at = out.find("Błąd wysyłki: "); at != std::string::npos;
       at = out.find("Błąd wysyłki: ", at + 1)) {
    EXPECT_EQ(out.compare(at, failed.size(), failed), 0) << out;
  }
}

// One streamtap, two ledsims: every command reaches both, "Wysłano: " once;
// one away gets the text it missed once it is back.
TEST(LedsimStreamtapSandboxTest, CommandsReachTwoDisplays) {
  const std::unique_ptr<StreamtapScene> scene = start_streamtap_scene(/*second_display=*/true);
  if (!scene || ::testing::Test::HasFailure()) return;
  ChildProcess& streamtap = *scene->streamtap;
  testing_fakes::FakeYouTube* youtube = scene->youtube.get();
  Ledsim& sign = scene->ledsim;
  Ledsim& panel = scene->second;
  youtube->post("TXT:razem");
  ASSERT_TRUE(streamtap.wait_for_output("Wysłano: razem\n", 15s)) << streamtap.stdout_text();
  EXPECT_TRUE(sign.wait_for_line("Odebrano: razem")) << sign.lines();
  EXPECT_TRUE(panel.wait_for_line("Odebrano: razem")) << panel.lines();

  stop_ledsim(panel);
  youtube->post("TXT:drugi");
  ASSERT_TRUE(
      streamtap.wait_for_output("Błąd wysyłki do " + panel.authority + " („drugi”): ", 15s))
      << streamtap.stdout_text();
  Ledsim back = restart_ledsim(panel);
  ASSERT_TRUE(streamtap.wait_for_output(
      "Wysłano do " + panel.authority + " (znów odpowiada): drugi\n", 20s))
      << streamtap.stdout_text();
  // ledsim's line comes through a pipe of its own: it may be read after streamtap's.
  EXPECT_TRUE(back.wait_for_line("Odebrano: drugi")) << back.lines();
  EXPECT_EQ(back.lines(), "Odebrano: drugi\n");
  youtube->end_chat();
  const auto status = streamtap.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0)) << streamtap.stderr_text();
  EXPECT_TRUE(sign.wait_for_line("Odebrano: drugi")) << sign.lines();
  EXPECT_EQ(sign.lines(), "Odebrano: razem\nOdebrano: drugi\n");
  const std::string out = streamtap.stdout_text();
  EXPECT_NE(out.find("Wiadomości będą wysyłane do " + sign.authority + ", " + panel.authority +
                     " (HTTP GET //&MSG=.../&)\nWysłano: razem\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Wysłano: drugi\n"), out.rfind("Wysłano: drugi\n")) << out;
}

// A sign that is switched off and on between two texts (no send failed while
// it was away) shows the current text again within about 10 s; a hanging
// twin beside a ledsim holds none of its texts back.
TEST(LedsimStreamtapSandboxTest, RebootedSignAndHangingTwin) {
  const std::unique_ptr<StreamtapScene> scene = start_streamtap_scene(/*second_display=*/true);
  if (!scene || ::testing::Test::HasFailure()) return;
  ChildProcess& streamtap = *scene->streamtap;
  testing_fakes::FakeYouTube* youtube = scene->youtube.get();
  Ledsim& sign = scene->ledsim;
  youtube->post("TXT:pierwszy");
  ASSERT_TRUE(sign.wait_for_line("Odebrano: pierwszy")) << sign.lines();
  stop_ledsim(sign);
  // Longer than the checks' pace, so that one finds it away.
  std::this_thread::sleep_for(12s);
  Ledsim back = restart_ledsim(sign);
  EXPECT_TRUE(back.wait_for_line("Odebrano: pierwszy")) << back.lines();

  // The second ledsim now takes each request and never answers.
  Ledsim& panel = scene->second;
  stop_ledsim(panel);
  Ledsim hanging = testing_fakes::start_ledsim(LEDSIM_BINARY, {"--answer", "hang"}, 0,
                                               panel.authority);
  for (const std::string text : {"a", "b", "c"}) {
    youtube->post("TXT:" + text);
    EXPECT_TRUE(back.wait_for_line("Odebrano: " + text)) << back.lines();
  }
  youtube->end_chat();
  const auto status = streamtap.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0)) << streamtap.stderr_text();
  EXPECT_NE(streamtap.stdout_text().find("Błąd wysyłki do " + panel.authority + " („"),
            std::string::npos)
      << streamtap.stdout_text();
}

}  // namespace
