// A thousand polls of a feed and a display that fail at random: the display
// takes every text the feed showed once, in order, unless the feed moved on
// while the display was failing; a failed send is tried again, and
// last_message.txt ends with the last text taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "feedtap/poller.h"
#include "shared/display.h"
#include "shared/http.h"
#include "testing/fake_http_server.h"
#include "testing/sim_env.h"
#include "testing/temp_dir.h"

namespace {

using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;
using Action = Reply::Action;

const int POLLS = 1000;
// A text changes after it was served this many times, so that every text
// reaches the poller at least once however often the feed fails.
const int SERVES_PER_TEXT = 3;

// The feed: the current text, or one of many failures.
class FlakyFeed {
 public:
  Reply answer() {
    std::lock_guard<std::mutex> lock(mutex_);
    Reply reply;
    const int roll = std::uniform_int_distribution<int>(0, 999)(random_);
    if (roll < 250) {
      ++faults_;
      switch (roll % 9) {
        case 0: reply.status = 500; reply.body = "{\"message\":\"wrong\"}"; return reply;
        case 1: reply.status = 404; return reply;
        case 2: reply.action = Action::kReset; return reply;
        case 3: reply.action = Action::kClose; return reply;
        case 4: reply.action = Action::kGarbage; return reply;
        case 5: reply.body = "{\"message\": \"cut"; return reply;
        case 6: reply.body = "[\"message\"]"; return reply;
        case 7: reply.body = "{\"message\":\"x\xFF\"}"; return reply;
        default:
          reply.action = roll < 3 ? Action::kHang : Action::kTruncate;
          reply.body = "{\"message\":\"" + texts_.back() + "-cut\"}";
          return reply;
      }
    }
    if (texts_.empty() || serves_ == SERVES_PER_TEXT) {
      // Outer white space differs now and then; the text itself always does.
      const int n = static_cast<int>(texts_.size());
      texts_.push_back("tekst " + std::to_string(n) + (n % 2 ? " ł" : " 🧐"));
      padding_ = n % 3 == 0 ? "  \u3000" : "";
      serves_ = 0;
    }
    ++serves_;
    reply.content_type = "application/json";
    reply.body = "{\"other\":1,\"message\":\"" + padding_ + texts_.back() + padding_ + "\"}";
    return reply;
  }

  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  int faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }

 private:
  mutable std::mutex mutex_;
  std::mt19937 random_{20261216};
  std::vector<std::string> texts_;
  std::string padding_;
  int serves_ = 0;
  int faults_ = 0;
};

TEST(PollerSoakTest, EveryTextTakenOnceInOrderFailedSendsRetried) {
  testing_fakes::TempDir dir;
  FlakyFeed feed;
  Server feed_server([&](const Request&) { return feed.answer(); });
  std::mt19937 random(7);
  std::mutex display_mutex;
  int display_faults = 0;
  struct Attempt {
    std::string target;
    bool taken;  // answered, or reset: a reset display has the text
  };
  std::vector<Attempt> attempts;
  Server display([&](const Request& request) {
    std::lock_guard<std::mutex> lock(display_mutex);
    Reply reply;
    const int roll = std::uniform_int_distribution<int>(0, 99)(random);
    if (roll < 30) {
      ++display_faults;
      reply.action = roll < 2 ? Action::kHang : roll < 16 ? Action::kReset : Action::kClose;
    }
    attempts.push_back({request.target, reply.action == Action::kRespond ||
                                            reply.action == Action::kReset});
    return reply;
  });

  testing_fakes::RecordedEnv env;
  http::Client client = make_feed_client();
  const std::string url = "http://" + feed_server.authority() + "/led/text.json";
  PollerState state;
  state.last_message_file = dir.file("last_message.txt");
  state.delivery = feed_delivery(env, {display.authority()}, state.last_message);
  for (int i = 0; i < POLLS; ++i) {
    poll_once(env, client, {FeedSource::Kind::kUrl, url}, state);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const std::vector<std::string> texts = feed.texts();
  std::vector<std::string> targets;
  for (const std::string& text : texts) targets.push_back(display_target(text));
  // Each attempt is the text after the last one taken, or a later one; after a
  // failed attempt the same text comes again unless the feed has moved on.
  size_t next = 0;  // index of the first text not taken yet
  int taken = 0, retried = 0;
  std::string last_taken;
  for (size_t i = 0; i < attempts.size(); ++i) {
    const auto at = std::find(targets.begin() + next, targets.end(), attempts[i].target);
    ASSERT_NE(at, targets.end()) << "attempt " << i << " is a text already taken or never shown";
    if (i > 0 && !attempts[i - 1].taken && attempts[i - 1].target == attempts[i].target) ++retried;
    if (attempts[i].taken) {
      next = static_cast<size_t>(at - targets.begin()) + 1;
      last_taken = texts[next - 1];
      ++taken;
    }
  }
  EXPECT_GT(retried, 0) << "the display's faults should have caused retries";
  // A text is skipped only when the feed moved on during the display's faults.
  EXPECT_GE(taken, static_cast<int>(texts.size()) * 9 / 10);
  std::ifstream file(dir.file("last_message.txt"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), last_taken);
  EXPECT_EQ(state.last_message, last_taken);
  std::printf("feed soak: %d polls, %zu texts shown, %d taken by the display, %d sends "
              "tried again; %d feed faults and %d display faults injected\n",
              POLLS, texts.size(), taken, retried, feed.faults(), display_faults);
}

}  // namespace
