// The real ledsim binary on loopback: driven by send_to_esp32 as the bridges
// drive the display, by raw clients, and by headless Chromium. The real
// bridges with it as their display are in e2e/.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shared/display.h"
#include "shared/http.h"
#include "shared/env.h"
#include "shared/delivery.h"
#include "testing/child_process.h"
#include "testing/fake_http_server.h"
#include "testing/headless_browser.h"
#include "testing/ledsim_process.h"
#include "testing/skip_or_fail.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_fakes::ChildProcess;
using testing_fakes::HeadlessBrowser;
using testing_fakes::Ledsim;
using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;
using testing_fakes::TempDir;
using testing_fakes::UniqueFd;

// A ledsim of this build.
Ledsim start_ledsim(std::vector<std::string> args = {}, int stack_kb = 0) {
  return testing_fakes::start_ledsim(LEDSIM_BINARY, std::move(args), stack_kb);
}

// Sends as feedtap does (T = 5; streamtap's 1 where the time-out is the
// point) and returns the console line the bridges write for it.
std::string send(const std::string& address, const std::string& message, int t = 5) {
  testing::internal::CaptureStdout();
  {
    Delivery delivery(system_env(), {address}, {t, Delivery::Options::Retry::kAtEachWork, false});
    delivery.send(message);
  }
  return testing::internal::GetCapturedStdout();
}

http::Response get(const std::string& url) {
  http::Options options;
  options.path_as_is = true;
  http::Client client(options);
  return client.get(url);
}

// A bare TCP connection to ledsim, for requests no HTTP client would send;
// from `source`, another loopback address, it stands for a peer on the network.
class RawConnection {
 public:
  explicit RawConnection(const std::string& authority, const char* source = nullptr) {
    const size_t colon = authority.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(authority.substr(colon + 1))));
    inet_pton(AF_INET, authority.substr(0, colon).c_str(), &address.sin_addr);
    fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    // Generous: only a wait that never ends may fail a test.
    timeval timeout{30, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }

  // Sends `bytes`; returns how many went out before ledsim stopped taking them.
  size_t send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }
  // Everything ledsim sends until it closes the connection (or 30 s pass).
  std::string answer() {
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return text;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  // The first line of the answer, e.g. "HTTP/1.1 200 OK", read without
  // waiting for the end: an event stream never ends.
  std::string status_line() {
    std::string text;
    char c;
    while (text.size() < 4096 && text.find("\r\n") == std::string::npos &&
           ::recv(fd_.get(), &c, 1, 0) == 1) {
      text += c;
    }
    return text.substr(0, text.find("\r\n"));
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
};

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

  // Too long to read: the sender is told by the answer's 414, and ledsim
  // says so too.
  std::string long_text;
  for (int i = 0; i < 1400; ++i) long_text += "ł";  // 8400 bytes encoded
  EXPECT_EQ(send(ledsim.authority, long_text),
            "Błąd wysyłki: tekst jest za długi dla ledomatu " + ledsim.authority +
                " (HTTP 414)\n");
  EXPECT_TRUE(ledsim.wait_for_line("Odrzucono: żądanie dłuższe niż 8192 bajty (odpowiedź 414)"));
  const std::string longest(8000, 'y');
  EXPECT_EQ(send(ledsim.authority, longest), "Wysłano: " + longest + "\n");
  EXPECT_TRUE(ledsim.wait_for_line("Odebrano: " + longest));
  EXPECT_EQ(ledsim.process->stderr_text(), "");
}

// What one request may make ledsim read, and that no length reaches a
// recursion: on a 2 MB stack, as ledsim.exe has on Windows.
TEST(LedsimTest, RawRequestsAreBoundedAndAnswered) {
  Ledsim ledsim = start_ledsim({}, 2048);
  const auto repeat = [](const std::string& unit, size_t bytes) {
    std::string text;
    text.reserve(bytes);
    while (text.size() < bytes) text += unit;
    return text;
  };
  const size_t MB = 1 << 20;
  const std::string letters(8000, 'y');
  struct Case {
    const char* name;
    std::string head;
    std::string flood;   // sent after the head: ledsim must stop taking it
    std::string status;  // how the answer begins
  };
  const Case cases[] = {
      {"a display request", "GET //&MSG=ok/& HTTP/1.1\r\nHost: x\r\n\r\n", "", "HTTP/1.1 200"},
      {"a text of 8000 letters", "GET //&MSG=" + letters + "/& HTTP/1.1\r\n\r\n", "", "HTTP/1.1 200"},
      {"a page path of 8000 letters", "GET /" + letters + " HTTP/1.1\r\n\r\n", "", "HTTP/1.1 200"},
      {"HEAD of the panel", "HEAD /panel HTTP/1.1\r\n\r\n", "", "HTTP/1.1 200"},
      {"a request line over 8192 bytes", "GET /" + std::string(9000, 'y') + " HTTP/1.1\r\n\r\n", "",
       "HTTP/1.1 414"},
      {"a request line that never ends", "GET /", repeat("y", 32 * MB), "HTTP/1.1 414"},
      {"a header line over 8192 bytes", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'z') + "\r\n\r\n",
       "", "HTTP/1.1 400"},
      {"26 MB of headers", "GET / HTTP/1.1\r\n", repeat("a:b\r\n", 26 * MB), "HTTP/1.1 431"},
      {"a body", "POST / HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n", repeat("z", 32 * MB),
       "HTTP/1.1 405"},
      {"no request line", "\r\n\r\n", "", "HTTP/1.1 400"},
      // No header's value is read: a Range neither recurses nor splits the page.
      {"a display request with a Range of 3800 bytes",
       "GET //&MSG=range/& HTTP/1.1\r\nRange: bytes=" + repeat("1", 3800) + "\r\n\r\n", "",
       "HTTP/1.1 200 OK"},
      {"the page in 2700 ranges", "GET / HTTP/1.1\r\nRange: bytes=" + repeat("0-,", 8097) + "0-" + "\r\n\r\n",
       "", "HTTP/1.1 200 OK"},
      {"a display request after all that", "GET //&MSG=still/& HTTP/1.1\r\n\r\n", "", "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(ledsim.authority);
    ASSERT_TRUE(connection.connected());
    const size_t sent = connection.send(c.head + c.flood);
    if (!c.flood.empty()) {
      EXPECT_LT(sent, c.head.size() + c.flood.size());
    }
    EXPECT_EQ(connection.status_line().rfind(c.status, 0), 0u);
  }
  EXPECT_TRUE(ledsim.wait_for_line("Odebrano: still")) << ledsim.lines();
  EXPECT_EQ(ledsim.lines(),
            "Odebrano: ok\nOdebrano: " + letters + "\n"
            "Odrzucono: żądanie dłuższe niż 8192 bajty (odpowiedź 414)\n"
            "Odrzucono: żądanie dłuższe niż 8192 bajty (odpowiedź 414)\n"
            "Odrzucono: nagłówki żądania dłuższe niż 16384 bajtów (odpowiedź 431)\n"
            "Odebrano: range\nOdebrano: still\n");

  // Many ranges of a page that holds long texts of control bytes (six bytes
  // each in its JSON) get the page once, as without them.
  for (int i = 0; i < 10; ++i) {
    RawConnection text(ledsim.authority);
    text.send("GET //&MSG=" + repeat("%01", 2600) + "/& HTTP/1.1\r\n\r\n");
    ASSERT_EQ(text.status_line(), "HTTP/1.1 200 OK");
  }
  RawConnection plain(ledsim.authority);
  plain.send("GET / HTTP/1.1\r\n\r\n");
  const std::string page = plain.answer();
  RawConnection ranges(ledsim.authority);
  ranges.send("GET / HTTP/1.1\r\nRange: bytes=" + repeat("0-,", 8097) + "0-" + "\r\n\r\n");
  const std::string ranged = ranges.answer();
  EXPECT_EQ(ranged.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(ranged.size(), page.size());
}

// A peer on the network may hold a few event streams, which leaves the pages
// on this computer theirs; HEAD gets the head and no stream.
TEST(LedsimTest, EventStreamsAreBoundedByAddress) {
  Ledsim ledsim = start_ledsim();
  std::vector<std::unique_ptr<RawConnection>> streams;
  const auto open_stream = [&](const char* source) {
    streams.push_back(std::make_unique<RawConnection>(ledsim.authority, source));
    streams.back()->send("GET /events HTTP/1.1\r\n\r\n");
    return streams.back()->status_line();
  };
  for (int i = 0; i < 4; ++i) ASSERT_EQ(open_stream("127.0.0.2"), "HTTP/1.1 200 OK") << i;
  EXPECT_EQ(open_stream("127.0.0.2"), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(open_stream("127.0.0.3"), "HTTP/1.1 200 OK");
  for (int i = 0; i < 25; ++i) {
    RawConnection head(ledsim.authority, "127.0.0.2");
    head.send("HEAD /events HTTP/1.1\r\n\r\n");
    const std::string answer = head.answer();  // ends: no stream
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 0), 0u);
    ASSERT_EQ(answer.find("\r\n\r\n"), answer.size() - 4) << "the head alone";
  }
  // This computer's own pages take every place left, and no more.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(open_stream("127.0.0.1"), "HTTP/1.1 200 OK") << i;
  EXPECT_EQ(open_stream("127.0.0.1"), "HTTP/1.1 503 Service Unavailable");
  streams.front().reset();
  // A place given back is taken again; a stream that left is found at its
  // next write, the heartbeat, so this waits for one.
  bool taken = false;
  for (int i = 0; i < 20 && !taken; ++i) {
    taken = open_stream("127.0.0.1") == "HTTP/1.1 200 OK";
    if (!taken) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(taken);
}

// When every slot for a waiting head is taken, the oldest of the address
// holding the most makes room, with an answer: a crowd from one address
// cannot push out a display request from another.
TEST(LedsimTest, FullHeadSlotsMakeRoomAtTheBusiestAddress) {
  struct Case {
    const char* display_from;
    bool display_goes;  // else the oldest idle connection does
    std::string line;
  };
  const Case cases[] = {
      {"127.0.0.2", false, "Odebrano: slow"},
      {"127.0.0.1", true,
       "Odrzucono: niedokończone żądanie wyświetlacza od 127.0.0.1 (odpowiedź 503: za dużo "
       "połączeń naraz)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display_from);
    Ledsim ledsim = start_ledsim();
    RawConnection display(ledsim.authority, c.display_from);
    ASSERT_TRUE(display.connected());
    display.send("GET //&MSG=sl");
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 512; ++i) {
      idle.push_back(std::make_unique<RawConnection>(ledsim.authority, "127.0.0.1"));
      ASSERT_TRUE(idle.back()->connected());
    }
    RawConnection& goes = c.display_goes ? display : *idle.front();
    EXPECT_EQ(goes.status_line(), "HTTP/1.1 503 Service Unavailable");
    if (!c.display_goes) {
      display.send("ow/& HTTP/1.1\r\n\r\n");
      EXPECT_EQ(display.status_line(), "HTTP/1.1 200 OK");
    }
    EXPECT_TRUE(ledsim.wait_for_line(c.line)) << ledsim.lines();
  }
}

// Clients that hold connections open without finishing a request, and open
// pages, leave the display request its way in.
TEST(LedsimTest, IdleAndTricklingClientsDoNotHoldUpTheDisplay) {
  Ledsim ledsim = start_ledsim();
  std::vector<std::unique_ptr<RawConnection>> held;
  const auto hold = [&](int count, const std::string& bytes) {
    for (int i = 0; i < count; ++i) {
      held.push_back(std::make_unique<RawConnection>(ledsim.authority));
      ASSERT_TRUE(held.back()->connected());
      held.back()->send(bytes);
    }
  };
  hold(20, "GET /events HTTP/1.1\r\n\r\n");  // as many pages as may be open
  hold(320, "");                                // idle
  hold(32, "G");                                // trickling, below
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int round = 0; round < 120 && !done; ++round) {
      for (size_t i = held.size() - 32; i < held.size(); ++i) held[i]->send("E");
      std::this_thread::sleep_for(500ms);
    }
  });
  for (const char* text : {"first", "second", "third"}) {
    SCOPED_TRACE(text);
    RawConnection display(ledsim.authority);
    ASSERT_TRUE(display.connected());
    display.send(std::string("GET //&MSG=") + text + "/& HTTP/1.1\r\n\r\n");
    EXPECT_EQ(display.status_line(), "HTTP/1.1 200 OK");
    RawConnection page(ledsim.authority);
    page.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(page.status_line().rfind("HTTP/1.1 ", 0), 0u) << "answered";
    std::this_thread::sleep_for(1s);
  }
  done = true;
  trickle.join();
  EXPECT_EQ(ledsim.lines(), "Odebrano: first\nOdebrano: second\nOdebrano: third\n");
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
    SKIP_OR_FAIL_IN_CI("chromium is not installed (tools/test.sh installs it)");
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

TEST(LedsimBrowserTest, PolishLettersKeepTheirMarksOnEightRows) {
  if (HeadlessBrowser::executable().empty()) {
    SKIP_OR_FAIL_IN_CI("chromium is not installed (tools/test.sh installs it)");
  }
  Ledsim ledsim = start_ledsim();
  HeadlessBrowser browser(1000, 400);
  browser.open("http://" + ledsim.authority + "/");
  ASSERT_TRUE(browser.wait_until("typeof columnsFor === 'function' && state !== null", 60s));
  const auto dots = [&](const std::string& text) {
    return browser.evaluate("JSON.stringify(columnsFor(" + nlohmann::json(text).dump() +
                            ", 8).map(c => c.map(on => on ? '#' : '.').join('')))")
        .get<std::string>();
  };
  const std::pair<const char*, const char*> pairs[] = {
      {"Ą", "A"}, {"Ć", "C"}, {"Ę", "E"}, {"Ł", "L"}, {"Ń", "N"}, {"Ó", "O"}, {"Ś", "S"},
      {"Ź", "Z"}, {"Ż", "Z"}, {"Ź", "Ż"}, {"ą", "a"}, {"ć", "c"}, {"ę", "e"}, {"ł", "l"},
      {"ń", "n"}, {"ó", "o"}, {"ś", "s"}, {"ź", "z"}, {"ż", "z"}, {"ź", "ż"}, {"i", "l"},
  };
  for (const auto& [marked, plain] : pairs) {
    SCOPED_TRACE(std::string(marked) + " " + plain);
    const std::string a = dots(marked);
    EXPECT_NE(a, dots(plain));
    // One glyph of the font, five columns of eight dots, some of them lit.
    EXPECT_EQ(nlohmann::json::parse(a).size(), 5u) << a;
    EXPECT_NE(a.find('#'), std::string::npos) << a;
  }
  // A letter written as its base and a combining mark is the same letter.
  EXPECT_EQ(dots("Z\u0307"), dots("Ż"));
  // What the font lacks the browser draws.
  EXPECT_NE(dots("🧐").find('#'), std::string::npos);

  const std::string text = "ŻÓŁW źrebię";
  ASSERT_EQ(send(ledsim.authority, text), "Wysłano: " + text + "\n");
  EXPECT_TRUE(browser.wait_until(page_shows(text), 10s));
}

// The panel alone for a video mixer: transparent around it, as large as the
// window allows, live, and (like every page past the limit on open pages)
// turned away and back again by itself.
TEST(LedsimBrowserTest, PanelPageForAVideoMixerReconnectsAfterBeingTurnedAway) {
  if (HeadlessBrowser::executable().empty()) {
    SKIP_OR_FAIL_IN_CI("chromium is not installed (tools/test.sh installs it)");
  }
  Ledsim ledsim = start_ledsim();
  std::vector<std::unique_ptr<RawConnection>> pages;  // as many as may be open
  for (int i = 0; i < 20; ++i) {
    pages.push_back(std::make_unique<RawConnection>(ledsim.authority));
    pages.back()->send("GET /events HTTP/1.1\r\n\r\n");
    // Each has its place before the next asks.
    ASSERT_EQ(pages.back()->status_line(), "HTTP/1.1 200 OK") << i;
  }
  {
    RawConnection one_more(ledsim.authority);
    one_more.send("GET /events HTTP/1.1\r\n\r\n");
    ASSERT_EQ(one_more.status_line(), "HTTP/1.1 503 Service Unavailable");
  }

  HeadlessBrowser browser(800, 200);
  browser.open("http://" + ledsim.authority + "/panel");
  // Turned away, it says so and waits longer each time.
  ASSERT_TRUE(browser.wait_until("document.getElementById('status').dataset.retries >= 2", 60s));
  const nlohmann::json status = browser.evaluate(
      "(() => { const s = document.getElementById('status'); return {retries:"
      " Number(s.dataset.retries), wait: Number(s.dataset.waitMs), text: s.textContent,"
      " display: getComputedStyle(s).display}; })()");
  const int retries = status["retries"];
  EXPECT_EQ(status["wait"], std::min(30000, 1000 << std::min(retries - 1, 5))) << status;
  EXPECT_EQ(status["text"], "Brak połączenia z ledsim; ponowna próba za " +
                                std::to_string(status["wait"].get<int>() / 1000) + " s…");
  EXPECT_EQ(status["display"], "block");

  pages.clear();
  ASSERT_TRUE(browser.wait_until(
      "document.getElementById('status').classList.contains('connected')", 90s));
  EXPECT_EQ(browser.evaluate("getComputedStyle(document.getElementById('status')).display"),
            "none");
  for (const char* element : {"document.documentElement", "document.body"}) {
    EXPECT_EQ(browser.evaluate(std::string("getComputedStyle(") + element + ").backgroundColor"),
              "rgba(0, 0, 0, 0)");
  }
  for (const char* hidden : {"h1", "aside", "#current"}) {
    EXPECT_EQ(browser.evaluate(std::string("document.querySelector('") + hidden +
                               "').getClientRects().length"),
              0)
        << hidden;
  }
  // 64x8 in 800x200: as wide as the window, centred in its height.
  EXPECT_TRUE(browser.evaluate(
      "(() => { const r = document.getElementById('panel').getBoundingClientRect();"
      " return Math.abs(r.width - innerWidth) <= 1 && r.height <= innerHeight"
      " && Math.abs(r.top - (innerHeight - r.bottom)) <= 1; })()") == true);

  const std::string text = "Na żywo: zażółć 🧐";
  ASSERT_EQ(send(ledsim.authority, text), "Wysłano: " + text + "\n");
  EXPECT_TRUE(browser.wait_until(
      "document.getElementById('panel').dataset.text === " + nlohmann::json(text).dump() +
          " && Number(document.getElementById('panel').dataset.lit) > 10", 10s));
  // LEDSIM_PANEL_SCREENSHOT=file.png: how the panel page looks.
  if (const char* path = std::getenv("LEDSIM_PANEL_SCREENSHOT")) {
    std::ofstream(path, std::ios::binary) << browser.screenshot_png();
  }
}

}  // namespace
