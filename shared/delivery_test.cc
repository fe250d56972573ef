/*
 * Exercises the delivery of texts in two ways. Over loopback, real servers and threads show that
 * sends to several displays overlap and that a check carries no request. In simulated time, a
 * table of cases feeds scripted send results to a delivery with one display and compares the whole
 * transcript, so retry times are tested without waiting for them.
 */
#include "shared/delivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/display.h"
#include "testing/fake_http_server.h"
#include "testing/sim_env.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;
using testing_fakes::SimEnv;

// Real displays over loopback, each on its own thread: the one that answers
// is told about while the other still holds its request, which it answers
// only once the test has seen that line. Had the delivery waited for it, the
// line would never come.
TEST(DeliveryTest, NoDisplayWaitsForAnother) {
  // These three come before the servers because the held server's handler refers to them, and
  // locals are destroyed in reverse order.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  Server quick([](const Request&) { return Reply(); });
  Server held([&](const Request&) {
    std::unique_lock<std::mutex> lock(mutex);
    // The flag is tested before waiting, so a release that came first is not missed. The 30 s
    // limit lets the handler return even if the flag is never set.
    released.wait_for(lock, 30s, [&] { return release; });
    return Reply();
  });
  testing_fakes::RecordedEnv env;
  {
    // The held display is listed first, so a delivery that went through the addresses in turn
    // would be stuck on it before reaching the quick one.
    Delivery delivery(env, {held.authority(), quick.authority()}, {10, Delivery::Options::Retry::kEvery5Seconds, false});
    delivery.send("razem");
    const auto shown = [&] { return env.out() == "Wysłano: razem\n"; };
    for (int i = 0; i < 300 && !shown(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(shown()) << env.out();
    // settle() writes the line before it sets the time, but under one hold of the delivery's
    // mutex. taken_at() takes that mutex too, so once the line is seen the time is there.
    EXPECT_TRUE(delivery.taken_at());
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    released.notify_all();
    // The held display's send ends before the delivery is gone.
  }
  for (const Server* display : {&quick, &held}) {
    ASSERT_EQ(display->request_count(), 1u);
    EXPECT_EQ(display->requests()[0].target, display_target("razem"));
  }
  // The held display's take adds no line: its round, 1, is not above told_round_, which the quick
  // one's take already set to 1, and it had neither failed nor been away.
  EXPECT_EQ(env.out(), "Wysłano: razem\n");
  EXPECT_EQ(env.err(), "");
}

// A check connects and sends nothing: the display's server sees no request.
TEST(DeliveryTest, ACheckIsAConnectionAlone) {
  Server display([](const Request&) { return Reply(); });
  int gone_port = 0;
  {
    // Lives just long enough to be given a port; after the brace nothing of this test listens
    // there.
    Server gone([](const Request&) { return Reply(); });
    gone_port = gone.port();
  }
  for (const auto& [address, reachable] :
       {std::pair<std::string, bool>{display.authority(), true},
        {"127.0.0.1:" + std::to_string(gone_port), false}}) {
    // Declared outside the block so that they outlive the line, whose callback writes to them from
    // its own thread.
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> found;
    {
      const std::unique_ptr<DisplayLine> line = real_display_line(address, 5);
      line->check([&](bool r) {
        std::lock_guard<std::mutex> lock(mutex);
        found = r;
        done.notify_all();
      });
      std::unique_lock<std::mutex> lock(mutex);
      done.wait_for(lock, 30s, [&] { return found.has_value(); });
    }
    // An empty `found` equals neither true nor false, so a check that never reports fails in both
    // rows.
    EXPECT_EQ(found, reachable) << address;
  }
  EXPECT_EQ(display.request_count(), 0u);
}

// The delivery driven as a bridge drives it, in simulated time: each step
// is a call at a simulated second; the transcript shows every send and line.
struct Step {
  int at;
  std::function<void(Delivery&)> call;
};

std::vector<std::string> play(SimEnv& env, const std::vector<std::string>& displays,
                              Delivery::Options options, const std::vector<Step>& steps) {
  Delivery delivery(env, displays, options);
  for (const Step& step : steps) {
    env.sleep_until(env.at(std::chrono::seconds(step.at)));
    step.call(delivery);
  }
  // A check started by the last step may still be under way, so it is let end before the
  // transcript is read.
  delivery.wait_until_idle();
  return env.transcript();
}

TEST(DeliveryTest, RetriesInSimulatedTime) {
  const auto send = [](const std::string& text) {
    // Captures the text by value: the step runs long after the outer lambda's parameter is gone.
    return [text](Delivery& d) { d.send(text); };
  };
  const auto work = [](Delivery& d) { d.work(); };
  const std::string refused =
      "połączenie z led.lan odrzucone (Failed to connect to the display: Connection refused)";
  struct Case {
    std::string name;
    std::vector<std::string> displays;
    Delivery::Options::Retry retry;
    // Results for the sends in order, one each; a send after the last of them is taken, as is one
    // given a plain SendResult{}.
    std::vector<SendResult> script;
    std::vector<Step> steps;
    std::vector<std::string> transcript;
  };
  // In the first case the four refusals meet the sends at 0, 3, 6 and 7 s, so the one at 9 s is
  // taken. work() at 0 and 7 s sends nothing, because send() has just set tried_since_work, which
  // that call then clears. The refusals at 3 and 6 s add no line, being the same text and failure
  // as before. In the third case HTTP 414 clears the debt at 11 s, so work() at 16 and 30 s can
  // only check the display, which leaves no transcript entry.
  const std::vector<Case> cases = {
      {"without a period, a failed text goes again at each work() but the one right after "
       "its send; a new text clears the debt",
       {"led.lan"}, Delivery::Options::Retry::kAtEachWork, std::vector<SendResult>(4, SimEnv::refused()),
       {{0, send("a")}, {0, work}, {3, work}, {6, work}, {7, send("b")}, {7, work}, {9, work}},
       {"0 s  -> a", "0 s  Błąd wysyłki: " + refused, "3 s  -> a", "6 s  -> a", "7 s  -> b",
        "7 s  Błąd wysyłki: " + refused, "9 s  -> b", "9 s  Wysłano: b"}},
      {"with a period, work() before it is due sends nothing",
       {"led.lan"}, Delivery::Options::Retry::kEvery5Seconds, {SimEnv::refused()},
       {{0, send("a")}, {1, work}, {4, work}, {5, work}, {6, work}},
       {"0 s  -> a", "0 s  Błąd wysyłki: " + refused, "5 s  -> a", "5 s  Wysłano: a"}},
      {"busy and too many are tried again, too long never",
       {"led.lan"}, Delivery::Options::Retry::kEvery5Seconds,
       {SimEnv::declined(503), SimEnv::declined(429), SendResult{}, SimEnv::declined(414)},
       {{0, send("a")}, {5, work}, {10, work}, {11, send("b")}, {16, work}, {30, work}},
       {"0 s  -> a", "0 s  Błąd wysyłki: ledomat led.lan jest zajęty (HTTP 503)", "5 s  -> a",
        "5 s  Błąd wysyłki: ledomat led.lan dostaje za dużo żądań (HTTP 429)", "10 s  -> a",
        "10 s  Wysłano: a", "11 s  -> b",
        "11 s  Błąd wysyłki: tekst jest za długi dla ledomatu led.lan (HTTP 414)"}},
      {"a text withdrawn is owed by no display",
       {"led.lan"}, Delivery::Options::Retry::kEvery5Seconds, {SimEnv::refused()},
       {{0, send("a")}, {1, [](Delivery& d) { d.withdraw(); }}, {5, work}, {20, work}},
       {"0 s  -> a", "0 s  Błąd wysyłki: " + refused}},
      {"after finish() nothing is retried nor checked",
       {"led.lan"}, Delivery::Options::Retry::kEvery5Seconds, {SimEnv::refused()},
       {{0, send("a")}, {1, [](Delivery& d) { d.finish(); }}, {5, work}, {20, work}},
       {"0 s  -> a", "0 s  Błąd wysyłki: " + refused}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_fakes::TempDir dir("delivery-test");
    // A new environment for each case starts the clock at 0 s again with an empty transcript.
    SimEnv env(dir.path());
    env.script_sends(c.script);
    Delivery::Options options;
    options.retry = c.retry;
    EXPECT_EQ(play(env, c.displays, options, c.steps), c.transcript);
  }
}

}  // namespace
