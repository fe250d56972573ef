// The real ledsim binary on loopback: driven by send_to_esp32 as the bridges
// drive the display, by the real bridges, and by headless Chromium.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shared/display.h"
#include "shared/http.h"
#include "testing/child_process.h"
#include "testing/fake_http_server.h"
#include "testing/fake_youtube.h"
#include "testing/headless_browser.h"
#include "testing/sandbox.h"
#include "testing/sandbox_gtest.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace {

using namespace std::chrono_literals;
using testing_fakes::ChildProcess;
using testing_fakes::HeadlessBrowser;
using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;
using testing_fakes::TempDir;

const std::regex PREVIEW_LINE("Podgląd panelu: http://([^/]+)/\n");

// A running ledsim on a free loopback port.
struct Ledsim {
  std::unique_ptr<ChildProcess> process;
  std::string authority;  // "127.0.0.1:PORT": the display address

  // Everything it printed after its two start lines.
  std::string lines() const {
    const std::string out = process->stdout_text();
    std::smatch match;
    if (!std::regex_search(out, match, PREVIEW_LINE)) return "<no start lines>";
    return out.substr(static_cast<size_t>(match.position(0) + match.length(0)));
  }
  // Waits until it has printed `line` (and a line break) after its start lines.
  bool wait_for_line(const std::string& line) const {
    for (int i = 0; i < 300; ++i) {
      if (lines().find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

Ledsim start_ledsim(std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
  Ledsim ledsim;
  ledsim.process = std::make_unique<ChildProcess>(LEDSIM_BINARY, args);
  EXPECT_TRUE(ledsim.process->wait_for_output("Podgląd panelu: ", 10s))
      << ledsim.process->stderr_text();
  EXPECT_TRUE(ledsim.process->wait_for_output("/\n", 10s));
  std::smatch match;
  const std::string out = ledsim.process->stdout_text();
  if (std::regex_search(out, match, PREVIEW_LINE)) ledsim.authority = match[1];
  return ledsim;
}

// Sends as feedtap does (T = 5; streamtap's 1 where the time-out is the
// point) and returns the console line it wrote.
std::string send(const std::string& address, const std::string& message, int t = 5) {
  testing::internal::CaptureStdout();
  send_to_esp32(address, message, t);
  return testing::internal::GetCapturedStdout();
}

http::Response get(const std::string& url) {
  http::Options options;
  options.path_as_is = true;
  http::Client client(options);
  return client.get(url);
}

TEST(LedsimTest, BadInputEndsWithOneErrorLine) {
  Server busy([](const Request&) { return Reply(); });
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"extra"},
      {"--size"},
      {"--size", "64x"},
      {"--size", "x8"},
      {"--size", "0x8"},
      {"--size", "64x8x2"},
      {"--size", "-64x8"},
      {"--size=64*8"},
      {"--size", "99999999999x8"},
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:65536"},
      {"--listen", ":8080"},
      {"--listen", busy.authority()},  // a port in use
      {"--color", "purple"},
      {"--color", "#12345"},
      {"--answer", "302"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    ChildProcess child(LEDSIM_BINARY, args);
    const auto status = child.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->exited_with(0)) << to_string(*status);
    EXPECT_EQ(child.stdout_text(), "");
    const std::string err = child.stderr_text();
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_EQ(err.rfind("Błąd: ", 0), 0u) << err;
  }

  ChildProcess help(LEDSIM_BINARY, {"--help"});
  const auto status = help.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0));
  const std::string usage = help.stdout_text();
  EXPECT_EQ(usage.rfind("Użycie: ledsim [--listen HOST:PORT]", 0), 0u);
  EXPECT_NE(usage.find("\n  --help "), std::string::npos) << "one option a line: " << usage;
  EXPECT_EQ(usage.find("\\n"), std::string::npos) << usage;
}

TEST(LedsimTest, OptionsAreTakenAndShownToThePage) {
  Ledsim ledsim = start_ledsim({"--size=32x16", "--color", "#A0FF10", "--answer", "404"});
  EXPECT_NE(ledsim.process->stdout_text().find("Wyświetlacz 32x16 czeka na teksty pod " +
                                               ledsim.authority + " (odpowiedź: 404;"),
            std::string::npos)
      << ledsim.process->stdout_text();
  const http::Response page = get("http://" + ledsim.authority + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(R"("color":"#a0ff10","columns":32)"), std::string::npos);
  EXPECT_NE(page.body.find(R"("rows":16)"), std::string::npos);
  // Works with no internet: nothing is fetched from anywhere else.
  for (const char* outside : {"http:", "https:", "src=", "href=", "@import", "url("}) {
    EXPECT_EQ(page.body.find(outside), std::string::npos) << outside;
  }

  // Ctrl+C ends it, open page or not.
  ledsim.process->interrupt();
  const auto status = ledsim.process->wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->killed_by(SIGINT)) << to_string(*status);
}

TEST(LedsimTest, TextsArriveExactlyAndAreEscapedOnTheConsole) {
  Ledsim ledsim = start_ledsim();
  struct Case {
    std::string text;
    std::string shown;  // on the console, as the bridges show it too
  };
  const std::vector<Case> cases = {
      {"zażółć gęślą jaźń 🧐", "zażółć gęślą jaźń 🧐"},
      {"", ""},
      {"#1 100% a/&b ?x=1 +", "#1 100% a/&b ?x=1 +"},
      {"a/../b ./c/.", "a/../b ./c/."},
      {"red\x1b[31m\r\nnext", "red\\x1b[31m\\r\\nnext"},
      {"\u202Eevil\u2066", "\\u202eevil\\u2066"},
  };
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(send(ledsim.authority, c.text), "Wysłano: " + c.shown + "\n");
    expected += "Odebrano: " + c.shown + "\n";
    EXPECT_TRUE(ledsim.wait_for_line("Odebrano: " + c.shown)) << ledsim.lines();
  }
  EXPECT_EQ(ledsim.lines(), expected);

  // Not in the display's form: refused, and nothing is shown.
  EXPECT_EQ(get("http://" + ledsim.authority + "//&MSG=no%20tail").status, 400);
  EXPECT_TRUE(ledsim.wait_for_line("Odrzucono: //&MSG=no%20tail (oczekiwano //&MSG=.../&)"));
  // Any other target is the page, which holds the current text.
  const http::Response page = get("http://" + ledsim.authority + "/anything?x=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<canvas id=\"panel\""), std::string::npos);
  EXPECT_NE(page.body.find("\"text\":\"\u202E" "evil\u2066\""), std::string::npos);
  EXPECT_EQ(page.body.find("no tail"), std::string::npos);

  // Too long to read: the sender sees an answer, so ledsim must say so.
  std::string long_text;
  for (int i = 0; i < 1400; ++i) long_text += "ł";  // 8400 bytes encoded
  EXPECT_EQ(send(ledsim.authority, long_text), "Wysłano: " + long_text + "\n");
  EXPECT_TRUE(ledsim.wait_for_line("Odrzucono: żądanie dłuższe niż 8192 bajty (odpowiedź 414)"));
  const std::string longest(8000, 'y');
  EXPECT_EQ(send(ledsim.authority, longest), "Wysłano: " + longest + "\n");
  EXPECT_TRUE(ledsim.wait_for_line("Odebrano: " + longest));
  EXPECT_EQ(ledsim.process->stderr_text(), "");
}

TEST(LedsimTest, AnswerModesAsSendToEsp32SeesThem) {
  struct Case {
    const char* answer;
    std::string sender_line;  // a prefix of what send_to_esp32 writes
    std::string ledsim_line;
  };
  const std::vector<Case> cases = {
      {"200", "Wysłano: zażółć\n", "Odebrano: zażółć"},
      {"404", "Wysłano: zażółć\n", "Odebrano: zażółć (odpowiedź 404)"},
      {"500", "Wysłano: zażółć\n", "Odebrano: zażółć (odpowiedź 500)"},
      // A reset by the display is not reported at all.
      {"reset", "", "Odebrano: zażółć (połączenie zerwane)"},
      {"hang", "Błąd wysyłki: brak odpowiedzi od ", "Odebrano: zażółć (bez odpowiedzi)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Ledsim ledsim = start_ledsim({"--answer", c.answer});
    const bool hang = std::string(c.answer) == "hang";
    const auto start = std::chrono::steady_clock::now();
    const std::string line = send(ledsim.authority, "zażółć", hang ? 1 : 5);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.sender_line.empty()) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_EQ(line.rfind(c.sender_line, 0), 0u) << line;
    }
    EXPECT_EQ(line.find('\n'), line.empty() ? std::string::npos : line.size() - 1);
    if (!hang) {
      EXPECT_LT(took, 3s) << "answered, not held until the time-out";
    }
    EXPECT_TRUE(ledsim.wait_for_line(c.ledsim_line)) << ledsim.lines();
    // The page still comes while the display requests fail.
    EXPECT_EQ(get("http://" + ledsim.authority + "/").status, 200);
  }
}

TEST(LedsimTest, FeedtapEndToEnd) {
  Ledsim ledsim = start_ledsim();
  std::mutex mutex;
  std::string message = "zażółć gęślą jaźń 🧐";
  Server feed([&](const Request&) {
    std::lock_guard<std::mutex> lock(mutex);
    Reply reply;
    reply.content_type = "application/json";
    reply.body = nlohmann::json{{"message", message}}.dump();
    return reply;
  });
  TempDir dir;
  dir.write_file("config.txt", ledsim.authority + "\n");
  ChildProcess feedtap(FEEDTAP_BINARY, {}, dir.path());
  feedtap.write_stdin("http://" + feed.authority() + "/text.json\n");
  ASSERT_TRUE(feedtap.wait_for_output("Wysłano: zażółć gęślą jaźń 🧐\n", 15s))
      << feedtap.stdout_text() << feedtap.stderr_text();
  EXPECT_TRUE(ledsim.wait_for_line("Odebrano: zażółć gęślą jaźń 🧐")) << ledsim.lines();
  {
    std::lock_guard<std::mutex> lock(mutex);
    message = "#1 100% a/&b";
  }
  ASSERT_TRUE(feedtap.wait_for_output("Wysłano: #1 100% a/&b\n", 15s)) << feedtap.stdout_text();
  EXPECT_TRUE(ledsim.wait_for_line("Odebrano: #1 100% a/&b")) << ledsim.lines();
  EXPECT_EQ(ledsim.lines(), "Odebrano: zażółć gęślą jaźń 🧐\nOdebrano: #1 100% a/&b\n");
  EXPECT_EQ(feedtap.stderr_text(), "");
}

// Runs the test again inside a private network namespace, where a fake
// YouTube serves www.youtube.com on loopback; inside, returns true.
class LedsimStreamtapTest : public ::testing::Test {
 protected:
  bool enter_sandbox() {
    std::optional<testing_fakes::TestCertificates> certs =
        testing_fakes::enter_youtube_sandbox(dir_.path());
    if (!certs) return false;
    certs_ = *certs;
    return true;
  }

  TempDir dir_;
  testing_fakes::TestCertificates certs_;
};

TEST_F(LedsimStreamtapTest, ChatCommandsReachTheSimulatedDisplay) {
  if (!enter_sandbox()) return;
  testing_fakes::FakeYouTube::Options options;
  options.video_id = "abcDEF_-123";
  options.server.port = 443;
  options.server.cert_file = certs_.server_cert;
  options.server.key_file = certs_.server_key;
  testing_fakes::FakeYouTube youtube(options);
  Ledsim ledsim = start_ledsim();

  ChildProcess streamtap(STREAMTAP_BINARY, {}, dir_.path());
  streamtap.write_stdin("https://www.youtube.com/watch?v=abcDEF_-123\n" + ledsim.authority + "\n");
  ASSERT_TRUE(streamtap.wait_for_output("(HTTP GET //&MSG=.../&)\n", 10s)) << streamtap.stdout_text();
  for (int i = 0; i < 100 && youtube.poll_count() < 2; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GE(youtube.poll_count(), 2u) << streamtap.stderr_text();

  for (const char* m : {"TXT: zażółć 🧐 ", "not a command", "TEKST:#1 100% a/&b", "TXT:"}) {
    youtube.post(m);
  }
  const auto line_count = [&] {
    const std::string lines = ledsim.lines();
    return std::count(lines.begin(), lines.end(), '\n');
  };
  for (int i = 0; i < 150 && line_count() < 3; ++i) std::this_thread::sleep_for(100ms);
  youtube.end_chat();
  const auto status = streamtap.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0)) << streamtap.stderr_text();
  const std::string out = streamtap.stdout_text();
  EXPECT_EQ(out.substr(out.find("Wysłano: ")),
            "Wysłano: zażółć 🧐\nWysłano: #1 100% a/&b\nWysłano: \n");
  EXPECT_EQ(ledsim.lines(), "Odebrano: zażółć 🧐\nOdebrano: #1 100% a/&b\nOdebrano: \n");
}

// The page's state in one expression: what the panel shows and lists.
std::string page_shows(const std::string& text) {
  const std::string literal = nlohmann::json(text).dump();
  return "(() => { const panel = document.getElementById('panel');"
         " const first = document.querySelector('#history li time');"
         " return panel.dataset.text === " + literal +
         " && Number(panel.dataset.lit) > 10"
         " && first !== null && first.parentElement.textContent.endsWith(" + literal + ")"
         " && document.getElementById('current').textContent.includes(" + literal + "); })()";
}

TEST(LedsimBrowserTest, PanelShowsTextsLiveInSeveralBrowsers) {
  if (HeadlessBrowser::executable().empty()) {
    GTEST_SKIP() << "chromium is not installed (tools/test.sh installs it)";
  }
  Ledsim ledsim = start_ledsim();
  const std::string url = "http://" + ledsim.authority + "/";
  HeadlessBrowser first(1000, 400);
  first.open(url);
  ASSERT_TRUE(first.wait_until(
      "document.getElementById('status').textContent.startsWith('Połączono')", 60s));
  EXPECT_EQ(first.evaluate("document.getElementById('panel').dataset.lit"), "0");
  EXPECT_EQ(first.evaluate("document.querySelectorAll('#history li.empty').length"), 1);

  // A text sent while the page is open appears without a reload.
  const std::string text = "Zażółć gęślą jaźń 🧐";
  ASSERT_EQ(send(ledsim.authority, text), "Wysłano: " + text + "\n");
  EXPECT_TRUE(first.wait_until(page_shows(text), 10s))
      << first.evaluate("document.body.innerHTML").dump();
  // It scrolls: the dots lit change from one moment to the next.
  EXPECT_TRUE(first.wait_until(
      "new Promise(done => { const panel = document.getElementById('panel');"
      " const before = panel.toDataURL(); setTimeout(() =>"
      " done(panel.toDataURL() !== before), 300); })", 10s));

  // A page opened later shows the current text at once; both see the next.
  HeadlessBrowser second;
  second.open(url);
  EXPECT_TRUE(second.wait_until(page_shows(text), 30s));
  const std::string next = "TXT: <b>nie pogrubione</b> & 100%";
  ASSERT_EQ(send(ledsim.authority, next), "Wysłano: " + next + "\n");
  EXPECT_TRUE(first.wait_until(page_shows(next), 10s));
  EXPECT_TRUE(second.wait_until(page_shows(next), 10s));
  EXPECT_EQ(second.evaluate("document.querySelectorAll('#history li').length"), 2);
  EXPECT_EQ(second.evaluate("document.querySelectorAll('#history b').length"), 0);

  // The README's picture: LEDSIM_SCREENSHOT=docs/ledsim.png regenerates it.
  if (const char* path = std::getenv("LEDSIM_SCREENSHOT")) {
    const std::string greeting = "Cześć! Zażółć gęślą jaźń 🧐";
    ASSERT_EQ(send(ledsim.authority, greeting), "Wysłano: " + greeting + "\n");
    ASSERT_TRUE(first.wait_until(page_shows(greeting), 10s));
    std::ofstream(path, std::ios::binary) << first.screenshot_png();
  }
}

}  // namespace
