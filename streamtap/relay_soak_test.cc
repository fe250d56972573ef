// Ten thousand polls of a fake YouTube that fails in about one poll of five,
// and a display that resets or hangs now and then: every chat command reaches
// the display exactly once, in chat order, and nothing crashes. The reader's
// memory is measured by bench/streamtap_bench, not here: its bound of seen
// ids is fixed when it is made (live_chat_test checks that it holds).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/display.h"
#include "streamtap/relay.h"
#include "testing/fake_http_server.h"
#include "testing/fake_youtube.h"
#include "testing/sim_env.h"

namespace {

using namespace std::chrono_literals;
using testing_fakes::FakeYouTube;
using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;
using Fault = FakeYouTube::Fault;

const size_t POLLS = 10000;
// Only a relay that is stuck goes this long without a step forward; load
// makes steps slower, never absent for minutes.
const std::chrono::seconds STALL{300};

// Waits until `done`, for as long as `progress` keeps moving: false only when
// it stood still for STALL.
template <typename Progress, typename Done>
bool wait_for_progress(Progress progress, Done done) {
  auto last = progress();
  auto moved = std::chrono::steady_clock::now();
  while (!done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto now_at = progress();
    if (now_at != last) {
      last = now_at;
      moved = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - moved > STALL) {
      return false;
    }
  }
  return true;
}

TEST(RelaySoakTest, EveryCommandOnceInOrderThroughInjectedFaults) {
  FakeYouTube::Options o;
  o.timeout_ms = 1;
  // A re-opened chat shows this many recent items, as YouTube shows some
  // dozens; the chat never runs further ahead of the reader than that.
  o.history = 50;
  o.server.record_requests = false;
  o.retained = 2000;   // more than a hung poll lets pile up; the fake stays bounded
  FakeYouTube youtube(o);
  std::mutex mutex;
  std::mt19937 random(20261216);
  std::vector<size_t> injected(8);
  youtube.set_fault_source([&] {
    std::lock_guard<std::mutex> lock(mutex);
    const int roll = std::uniform_int_distribution<int>(0, 9999)(random);
    Fault fault = Fault::kNone;
    if (roll < 2) {
      fault = Fault::kHang;  // each costs a read time-out: rare
    } else if (roll < 2000) {
      const Fault kinds[] = {Fault::kStatus500, Fault::kStatus429, Fault::kReset,
                             Fault::kTruncated, Fault::kMalformed, Fault::kStaleToken};
      fault = kinds[roll % 6];
    }
    ++injected[static_cast<size_t>(fault)];
    return fault;
  });

  size_t display_faults = 0;
  Server display([&](const Request&) {
    std::lock_guard<std::mutex> lock(mutex);
    Reply reply;
    const int roll = std::uniform_int_distribution<int>(0, 999)(random);
    if (roll < 60) {
      ++display_faults;
      reply.action = roll < 1 ? Reply::Action::kHang : Reply::Action::kReset;
    }
    return reply;
  });

  youtube::LiveChatOptions options;
  options.origin = youtube.origin();
  options.min_poll_interval = 1ms;
  options.max_poll_interval = 5ms;
  options.first_backoff = 1ms;
  options.max_backoff = 20ms;
  options.give_up_after = 2min;
  options.timeout_seconds = 1;
  options.remembered_ids = 1000;  // reached early, so the bound is exercised

  youtube.post("zwykła wiadomość sprzed otwarcia czatu");
  testing_fakes::RecordedEnv env;
  std::exception_ptr relay_failure;
  std::thread relay([&] {
    try {
      run_relay(env, o.video_id, {display.authority()}, options);
    } catch (...) {
      relay_failure = std::current_exception();
    }
  });
  // What is posted before the chat's first answer is history, never relayed:
  // the chat starts once that answer, which brings this message, has left.
  while (youtube.served_count() < 1) std::this_thread::sleep_for(1ms);

  // The chat stays at most this many actions ahead of what the reader has
  // been served, far fewer than a re-opened page shows (o.history): a reader
  // that must re-open misses nothing that YouTube would still show it. The
  // chat waits for the reader, never the other way round, so a slow machine
  // makes the run longer, not different.
  const size_t MAX_AHEAD = 10;
  // About one poll in four carries a command: each display request costs a
  // connection (and, in the fake, a thread), and the proof is about the
  // polls' faults as much as the display's.
  const size_t MESSAGES_PER_COMMAND = 40;
  std::vector<std::string> commands;
  bool stalled = false;
  for (size_t n = 0; !stalled && youtube.poll_count() < POLLS; ++n) {
    stalled = !wait_for_progress(
        [&] { return youtube.served_count(); },
        [&] { return youtube.action_count() < youtube.served_count() + MAX_AHEAD; });
    if (n % MESSAGES_PER_COMMAND == 0) {
      commands.push_back("polecenie " + std::to_string(commands.size()));
      youtube.post("TXT: " + commands.back());
    } else {
      youtube.post("zwykła wiadomość " + std::to_string(n));
    }
  }
  // Every command posted reaches the display before the chat ends.
  if (!stalled) {
    stalled = !wait_for_progress([&] { return display.request_count(); },
                                 [&] { return display.request_count() >= commands.size(); });
  }
  youtube.end_chat();
  relay.join();
  if (relay_failure) std::rethrow_exception(relay_failure);
  const std::string wrote = env.out();
  const std::vector<Request> sent = display.requests();
  if (stalled || sent.size() != commands.size()) {
    // Which commands never came, and what the relay wrote about failures.
    std::string missing;
    size_t found = 0;
    for (size_t i = 0; i < commands.size(); ++i) {
      if (found < sent.size() && sent[found].target == display_target(commands[i])) {
        ++found;
      } else if (missing.size() < 2000) {
        missing += " " + std::to_string(i);
      }
    }
    std::string failures;
    std::istringstream lines(wrote);
    for (std::string line; std::getline(lines, line) && failures.size() < 4000;) {
      if (line.rfind("Wysłano: ", 0) != 0) failures += line + "\n";
    }
    FAIL() << (stalled ? "no progress for " + std::to_string(STALL.count()) + " s; " : "")
           << youtube.passed_over_count() << " chat actions passed over by a reload; "
           << sent.size() << " display requests for " << commands.size()
           << " commands; missing:" << missing << "\nother lines of the relay:\n" << failures;
  }
  EXPECT_EQ(youtube.passed_over_count(), 0u);
  for (size_t i = 0; i < commands.size(); ++i) {
    ASSERT_EQ(sent[i].target, display_target(commands[i])) << i;
  }
  size_t faults = 0;
  for (size_t i = 1; i < injected.size(); ++i) faults += injected[i];
  std::printf("chat soak: %zu polls, %zu faults injected (500 %zu, 429 %zu, reset %zu, "
              "hang %zu, truncated %zu, malformed %zu, stale token %zu), %zu display "
              "faults; %zu commands sent once each, in order\n",
              youtube.poll_count(), faults, injected[1], injected[2], injected[3],
              injected[4], injected[5], injected[6], injected[7], display_faults,
              commands.size());
}

}  // namespace
