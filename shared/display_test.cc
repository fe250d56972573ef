#include "shared/display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shared/env.h"
#include "shared/delivery.h"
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
  bool taken = false;
  {
    Delivery delivery(system_env(), {address}, {t, Delivery::Options::Retry::kAtEachWork, false});
    delivery.send(message);
    taken = delivery.taken_at().has_value();
  }
  const std::string line = testing::internal::GetCapturedStdout();
  EXPECT_EQ(taken, line.rfind("Błąd wysyłki: ", 0) != 0) << line;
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

TEST(SendToEsp32Test, AnyHttpAnswerCountsAsSentButBusyTooManyAndTooLong) {
  for (const int status : {200, 204, 302, 404, 500, 502}) {
    Server display([&](const Request&) { return answer(Reply::Action::kRespond, status); });
    EXPECT_EQ(send(display.authority(), "zażółć"), "Wysłano: zażółć\n") << status;
    EXPECT_EQ(display.request_count(), 1u);
  }
  const std::pair<int, std::string> declined[] = {
      {503, "ledomat %s jest zajęty (HTTP 503)"},
      {429, "ledomat %s dostaje za dużo żądań (HTTP 429)"},
      {414, "tekst jest za długi dla ledomatu %s (HTTP 414)"},
  };
  for (const auto& [status, reason] : declined) {
    Server display([&](const Request&) { return answer(Reply::Action::kRespond, status); });
    std::string line = "Błąd wysyłki: " + reason + "\n";
    line.replace(line.find("%s"), 2, display.authority());
    EXPECT_EQ(send(display.authority(), "zażółć"), line);
    const SendResult result = send_to_esp32(display.authority(), "zażółć", 1);
    EXPECT_FALSE(result.taken());
    EXPECT_EQ(result.worth_retrying(), status != 414);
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
