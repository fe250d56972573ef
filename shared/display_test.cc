#include "shared/display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shared/env.h"
#include "shared/report.h"
#include "testing/fake_http_server.h"
#include "testing/sandbox.h"
#include "testing/sandbox_gtest.h"

namespace {

using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;
using Clock = std::chrono::steady_clock;

Reply answer(Reply::Action action, int status = 200) {
  Reply reply;
  reply.action = action;
  reply.status = status;
  reply.body = "OK";
  return reply;
}

// Sends with T = 1 (or as given) and returns the line reported for it.
// The display took the text exactly when no failure line was written.
std::string send(const std::string& address, const std::string& message, int t = 1) {
  testing::internal::CaptureStdout();
  const SendResult result = send_to_esp32(address, message, t);
  report_send(system_env(), address, message, result);
  const std::string line = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.taken(), line.rfind("Błąd wysyłki: ", 0) != 0) << line;
  return line;
}

TEST(DisplayTargetTest, EncodesEveryByteButTheUnreserved) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "//&MSG=/&"},
      {"AZaz09-._~", "//&MSG=AZaz09-._~/&"},
      {"a b", "//&MSG=a%20b/&"},
      {"Zażółć", "//&MSG=Za%C5%BC%C3%B3%C5%82%C4%87/&"},
      {"🧐", "//&MSG=%F0%9F%A7%90/&"},
      {"#1 hit", "//&MSG=%231%20hit/&"},
      {"%41", "//&MSG=%2541/&"},
      // The request's own markers and everything a decoder might read.
      {"a/&b", "//&MSG=a%2F%26b/&"},
      {"x/&MSG=y", "//&MSG=x%2F%26MSG%3Dy/&"},
      {"1+1", "//&MSG=1%2B1/&"},
      {"a?b=c:d@e", "//&MSG=a%3Fb%3Dc%3Ad%40e/&"},
      {"a/../b", "//&MSG=a%2F..%2Fb/&"},
      {"!$'()*,;", "//&MSG=%21%24%27%28%29%2A%2C%3B/&"},
      {"x\r\nHost: evil", "//&MSG=x%0D%0AHost%3A%20evil/&"},
      {"<>\"\\^`{|}[]", "//&MSG=%3C%3E%22%5C%5E%60%7B%7C%7D%5B%5D/&"},
      {std::string("a\0b", 3), "//&MSG=a%00b/&"},
  };
  for (const auto& [message, target] : cases) {
    EXPECT_EQ(display_target(message), target) << message;
  }
}

TEST(DisplayAddressTest, DropsASchemeInFrontAndSlashesAtTheEnd) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.50", "192.168.1.50"},
      {"http://192.168.1.50", "192.168.1.50"},
      {"HTTP://192.168.1.50/", "192.168.1.50"},
      {"https://led.lan:8080//", "led.lan:8080"},
      {"[fe80::1]:80/", "[fe80::1]:80"},
      {"http://", ""},
      {"/", ""},
      {"ledhttp://x", "ledhttp://x"},
  };
  for (const auto& [typed, address] : cases) {
    EXPECT_EQ(display_address(typed), address) << typed;
  }
}

TEST(DisplayAddressTest, AcceptsOnlyAHostWithAnOptionalPort) {
  const std::vector<std::string> accepted = {
      "192.168.1.50", "192.168.1.50:80", "10.0.0.7:65535", "0.0.0.0:1", "255.255.255.255",
      "localhost", "LEDOMAT", "led.lan:8080", "esp32-led.local", "esp_32.lan", "led.lan.",
      "a" + std::string(62, 'b'), "1esp.example", "xn--wywietlacz-ijb.pl",
      "[::1]", "[::1]:18080", "[fe80::1%25eth0]:80", "[2001:db8::ff]", "[::ffff:10.0.0.1]",
      "led.lan:080",
  };
  const std::vector<std::string> refused = {
      // What operators typed in place of an address.
      "127.0.0.1:18000/led/text.json", "127.0.0.1:8o80", "127.0.0.1,18080", "http//host",
      "led.lan/", "user@led.lan", "led.lan?x", "led.lan#x", "led lan", "zażółć.pl",
      // Ports.
      "led.lan:", "led.lan:0", "led.lan:65536", "led.lan:123456", "led.lan:+80", "led.lan:-1",
      ":80", "led.lan:80:80",
      // IPv4 that libcurl would read otherwise, or not at all.
      "192.168.001.050", "010.0.0.1", "256.1.1.1", "1.2.3", "1.2.3.4.5", "123", "1.2.3.4.",
      "0x7f.0.0.1", "led.123",
      // Host names.
      "", ".", "led..lan", ".led", "-led.lan", "led-.lan", "a" + std::string(63, 'b'),
      std::string(127, 'a') + "." + std::string(127, 'b'),
      // IPv6.
      "::1", "[::1", "::1]", "[]", "[::1]x", "[::g]", "[1:2:3:4:5:6:7:8:9]", "[::1]:0",
      "[::1]:", "[[::1]]", "[::1/x]",
  };
  for (const std::string& address : accepted) {
    EXPECT_TRUE(is_display_address(address)) << address;
  }
  for (const std::string& address : refused) {
    EXPECT_FALSE(is_display_address(address)) << address;
  }
}

TEST(DisplayAddressesTest, SplitsAtCommasAndKeepsEachAddressOnce) {
  using List = std::vector<std::string>;
  const std::vector<std::pair<std::string, List>> cases = {
      {"192.168.1.50", {"192.168.1.50"}},
      {"http://192.168.1.50/", {"192.168.1.50"}},
      {"192.168.1.50, 127.0.0.1:8080", {"192.168.1.50", "127.0.0.1:8080"}},
      {" http://led.lan/ ,\t[::1]:80 \u3000", {"led.lan", "[::1]:80"}},
      // Empty items, a trailing comma, and repeats (host names in any case).
      {"led.lan,", {"led.lan"}},
      {",, led.lan ,, ", {"led.lan"}},
      {"led.lan, LED.lan, http://led.lan/, 10.0.0.1, 10.0.0.1", {"led.lan", "10.0.0.1"}},
      {"", {}},
      {" , http:// ,", {}},
      // Bad items are kept, for the refusal to name.
      {"led.lan, a b", {"led.lan", "a b"}},
      // Enough to refuse too many, never the whole of a long line.
      {std::string(100000, ','), {}},
  };
  for (const auto& [typed, addresses] : cases) {
    EXPECT_EQ(display_addresses(typed), addresses) << typed;
  }
  std::string many;
  for (int i = 1; i <= 100; ++i) many += "10.0.0." + std::to_string(i) + ",";
  EXPECT_EQ(display_addresses(many).size(), MAX_DISPLAYS + 1);
}

TEST(DisplayAddressesTest, RefusalNamesTheBadAddressAmongSeveral) {
  const std::string hint =
      " Podaj nazwę hosta, adres IPv4 albo adres IPv6 w nawiasach [ ], z portem 1–65535 po "
      "dwukropku lub bez (np. 192.168.1.50, 192.168.1.50:8080, ledomat.local, [fe80::1]:80).";
  const std::string too_many =
      "Za dużo adresów ledomatów: najwyżej 8, oddzielonych przecinkami.";
  std::vector<std::string> eight, nine;
  for (int i = 1; i <= 9; ++i) (i <= 8 ? eight : nine).push_back("10.0.0." + std::to_string(i));
  nine.insert(nine.begin(), eight.begin(), eight.end());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"192.168.1.50"}, ""},
      {{"192.168.1.50", "127.0.0.1:8080", "[::1]"}, ""},
      {eight, ""},
      {nine, too_many},
      // One address: the line it always had.
      {{"127.0.0.1:8o80"}, BAD_DISPLAY_ADDRESS},
      {{"18080"}, BAD_DISPLAY_ADDRESS},
      {{"192.168.1.50", "127.0.0.1:8o80", "a b"},
       "Nieprawidłowy adres ledomata: „127.0.0.1:8o80”." + hint},
      {{"a b", "192.168.1.50"}, "Nieprawidłowy adres ledomata: „a b”." + hint},
      // A port after a comma for a colon: one address, meant as 127.0.0.1:18080.
      {{"127.0.0.1", "18080"}, BAD_DISPLAY_ADDRESS},
  };
  for (const auto& [addresses, refusal] : cases) {
    EXPECT_EQ(display_addresses_refusal(addresses), refusal) << joined_addresses(addresses);
  }
}

TEST(DisplayAddressesTest, StoredLineIsReadAsATypedOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.50", "192.168.1.50"},
      {"http://10.0.0.9/", "10.0.0.9"},
      {"192.168.1.50,127.0.0.1:8080,", "192.168.1.50, 127.0.0.1:8080"},
      {"192.168.1.50, 127.0.0.1:8o80", ""},
      {"127.0.0.1,18080", ""},
      {",", ""},
  };
  for (const auto& [line, stored] : cases) {
    EXPECT_EQ(stored_display_addresses(line), stored) << line;
  }
}

// A failure repeated is the same failure whatever its figures (libcurl's
// elapsed times); another cause, error number or code is another.
TEST(SendResultTest, SameFailureLooksPastTheDescription) {
  SendResult a;
  a.outcome = SendResult::Outcome::kFailed;
  a.kind = http::Error::Kind::kConnection;
  a.cause = http::Error::Cause::kRefused;
  a.os_error = 111;
  a.code = 7;
  a.detail = "Failed to connect to 127.0.0.1 port 18080 after 0 ms: x";
  SendResult b = a;
  b.detail = "Failed to connect to 127.0.0.1 port 18080 after 1012 ms: x";
  EXPECT_TRUE(a.same_failure(b));
  SendResult other_cause = a;
  other_cause.cause = http::Error::Cause::kTimedOut;
  SendResult other_code = a;
  other_code.code = 28;
  SendResult other_error = a;
  other_error.os_error = 113;
  SendResult taken;
  for (const SendResult* other : {&other_cause, &other_code, &other_error, &taken}) {
    EXPECT_FALSE(a.same_failure(*other));
  }
  EXPECT_FALSE(taken.same_failure(taken));
}

TEST(SendToEsp32Test, TargetReachesTheDisplayExactlyAsFormed) {
  Server display([](const Request&) { return answer(Reply::Action::kRespond); });
  const std::vector<std::string> messages = {
      "", "a b", "Zażółć gęślą jaźń", "🧐", "#1 hit", "%41", "a&b=c", "?x",
      "a/../b", "./x/.", "x/&MSG=y", "1+1"};
  for (const std::string& message : messages) {
    EXPECT_EQ(send(display.authority(), message), "Wysłano: " + message + "\n");
  }
  const std::vector<Request> requests = display.requests();
  ASSERT_EQ(requests.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, display_target(messages[i]));
    EXPECT_EQ(requests[i].body, "");
  }
  // One connection per text: nothing is held between sends.
  EXPECT_EQ(display.connection_count(), messages.size());
}

TEST(SendToEsp32Test, AnyHttpAnswerCountsAsSent) {
  for (const int status : {200, 404, 500}) {
    Server display([&](const Request&) { return answer(Reply::Action::kRespond, status); });
    EXPECT_EQ(send(display.authority(), "zażółć"), "Wysłano: zażółć\n") << status;
    EXPECT_EQ(display.request_count(), 1u);
  }
}

TEST(SendToEsp32Test, TheConsoleShowsControlCharactersEscapedTheDisplayGetsThemRaw) {
  Server display([](const Request&) { return answer(Reply::Action::kRespond); });
  const std::string message = "line\nbreak\x1b[2J\u202eevil";
  EXPECT_EQ(send(display.authority(), message),
            "Wysłano: line\\nbreak\\x1b[2J\\u202eevil\n");
  ASSERT_EQ(display.request_count(), 1u);
  EXPECT_EQ(display.requests()[0].target, display_target(message));
}

TEST(SendToEsp32Test, ResetByTheDisplayWritesNothing) {
  Server display([](const Request&) { return answer(Reply::Action::kReset); });
  EXPECT_EQ(send(display.authority(), "x"), "");
  EXPECT_EQ(display.request_count(), 1u);
  // The reset must not colour the next send's failure.
  Server closing([](const Request&) { return answer(Reply::Action::kClose); });
  EXPECT_EQ(send(closing.authority(), "y"), "Błąd wysyłki: Empty reply from server\n");
}

TEST(SendToEsp32Test, FailuresWriteTheLayersDescription) {
  struct Case {
    Reply::Action action;
    const char* description;
  };
  const Case cases[] = {
      {Reply::Action::kClose, "Empty reply from server"},
      {Reply::Action::kGarbage, "Received HTTP/0.9 when not allowed"},
      {Reply::Action::kTruncate, "transfer closed with 1 bytes remaining to read"},
  };
  for (const Case& c : cases) {
    Server display([&](const Request&) { return answer(c.action); });
    const std::string line = send(display.authority(), "x");
    EXPECT_EQ(line.rfind("Błąd wysyłki: ", 0), 0u) << line;
    EXPECT_NE(line.find(c.description), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
    EXPECT_EQ(display.request_count(), 1u) << "never retried";
  }
}

TEST(SendToEsp32Test, NothingListening) {
  int port;
  {
    Server gone([](const Request&) { return Reply(); });
    port = gone.port();
  }
  const std::string line = send("127.0.0.1:" + std::to_string(port), "x");
  EXPECT_EQ(line.rfind("Błąd wysyłki: ", 0), 0u) << line;
}

TEST(SendToEsp32Test, SilentDisplayTimesOutAfterEachWaitNotLater) {
  Server display([](const Request&) { return answer(Reply::Action::kHang); });
  const Clock::time_point start = Clock::now();
  const std::string line = send(display.authority(), "x");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(line.rfind("Błąd wysyłki: ", 0), 0u) << line;
  // Never before T; after it only by what load adds, short of libcurl's
  // default of 5 s.
  EXPECT_GE(seconds, 1.0);
  EXPECT_LE(seconds, 4.0);
  EXPECT_EQ(display.request_count(), 1u);
}

TEST(SendToEsp32Test, EachWaitIsBoundedNotTheWholeExchange) {
  // Two waits of 1.2 s each: the exchange takes longer than T = 2, no wait
  // comes near it, however busy the machine.
  Server display([](const Request&) {
    Reply reply = answer(Reply::Action::kRespond);
    reply.delay = std::chrono::milliseconds(1200);
    reply.body_pause = std::chrono::milliseconds(1200);
    return reply;
  });
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(send(display.authority(), "a", 2), "Wysłano: a\n");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2400));
}

// A display that answers, then never stops or trickles its body, has taken the
// text; it holds the send for at most twice T and the next text goes out. T = 2:
// a loaded machine may take a second to start sending 4 MB, and a byte every
// 0.5 s stays far from T.
TEST(SendToEsp32Test, AnAnswerThatNeverEndsIsCutAndCountsAsSent) {
  struct Case {
    const char* name;
    Reply reply;
  };
  Reply endless = answer(Reply::Action::kRespond);
  endless.body = std::string(4 * 1024 * 1024, 'x');
  Reply trickle = answer(Reply::Action::kTrickle);
  trickle.body = std::string(100 * 1000, 'x');  // 14 hours at this pace
  trickle.body_pause = std::chrono::milliseconds(500);
  const Case cases[] = {{"endless", endless}, {"trickle", trickle}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server display([&](const Request& request) {
      return request.target == display_target("first") ? c.reply
                                                       : answer(Reply::Action::kRespond);
    });
    EXPECT_EQ(send(display.authority(), "first", 2), "Wysłano: first\n");
    EXPECT_EQ(send(display.authority(), "second", 2), "Wysłano: second\n");
    EXPECT_EQ(display.request_count(), 2u);
  }
}

// Every display of a round has its request at once: each of these two
// answers only once the other has its request too (a display sent to after
// the other would wait in vain and close), and one absent display among
// them fails alone, its result in its place.
TEST(SendToDisplaysTest, SendsToEveryDisplayAtOnce) {
  std::mutex mutex;
  std::condition_variable arrived;
  int requests = 0;
  const auto meet_the_other = [&](const Request&) {
    std::unique_lock<std::mutex> lock(mutex);
    ++requests;
    arrived.notify_all();
    // Far longer than starting a thread takes, even on a loaded machine.
    const bool both = arrived.wait_for(lock, std::chrono::seconds(8), [&] { return requests >= 2; });
    return answer(both ? Reply::Action::kRespond : Reply::Action::kClose);
  };
  Server a(meet_the_other), b(meet_the_other);
  int gone_port = 0;
  {
    Server gone([](const Request&) { return Reply(); });
    gone_port = gone.port();
  }
  const std::vector<std::string> addresses = {a.authority(),
                                              "127.0.0.1:" + std::to_string(gone_port),
                                              b.authority()};
  const std::vector<SendResult> results = send_to_displays(addresses, "razem", 10);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].outcome, SendResult::Outcome::kTaken) << results[0].detail;
  EXPECT_EQ(results[1].outcome, SendResult::Outcome::kFailed);
  EXPECT_EQ(results[1].cause, http::Error::Cause::kRefused) << results[1].detail;
  EXPECT_EQ(results[2].outcome, SendResult::Outcome::kTaken) << results[2].detail;
  for (const Server* display : {&a, &b}) {
    ASSERT_EQ(display->request_count(), 1u);
    EXPECT_EQ(display->requests()[0].target, display_target("razem"));
  }
  // The clients kept between rounds serve the next round as well.
  {
    std::lock_guard<std::mutex> lock(mutex);
    requests = 0;
  }
  for (const SendResult& result : send_to_displays({a.authority(), b.authority()}, "znowu", 10)) {
    EXPECT_EQ(result.outcome, SendResult::Outcome::kTaken) << result.detail;
  }
  EXPECT_EQ(a.requests().back().target, display_target("znowu"));
}

// The common failures get a Polish reason naming the address, the layer's own
// words after it.
TEST(SendToEsp32SandboxTest, CommonFailuresAreToldInPolish) {
  if (!testing_fakes::enter_sandbox()) return;
  // No network but loopback here: no name resolves, no other address has a route.
  testing_fakes::setup_sandbox("127.0.0.1 localhost\n", "");
  Server silent([](const Request&) { return answer(Reply::Action::kHang); });
  struct Case {
    std::string address;
    std::string line_start;
  };
  const Case cases[] = {
      {"display.invalid",
       "Błąd wysyłki: nie znaleziono hosta display.invalid "
       "(Could not resolve host: display.invalid)\n"},
      // Only the system's error number marks a reset, never "10054" in the text.
      {"display10054.invalid",
       "Błąd wysyłki: nie znaleziono hosta display10054.invalid "
       "(Could not resolve host: display10054.invalid)\n"},
      {"127.0.0.1:10054",
       "Błąd wysyłki: połączenie z 127.0.0.1:10054 odrzucone "
       "(Failed to connect to 127.0.0.1 port 10054"},
      {"192.0.2.1",
       "Błąd wysyłki: adres 192.0.2.1 jest nieosiągalny w sieci "
       "(Failed to connect to 192.0.2.1 port 80"},
      {silent.authority(), "Błąd wysyłki: brak odpowiedzi od " + silent.authority() +
                               " w wyznaczonym czasie (Operation timed out after "},
  };
  for (const Case& c : cases) {
    const std::string line = send(c.address, "x");
    EXPECT_EQ(line.rfind(c.line_start, 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

}  // namespace
