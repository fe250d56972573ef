/*
 * Runs SignQueue on a simulated clock and compares what it sends, refuses and removes with
 * expected results. The table test feeds timed events through play(), which sends whatever falls
 * due before and after each event and returns a log to match line by line. The two tests after it
 * drive the queue directly through take(), to see how changed or lifted limits affect texts
 * already waiting. No test sleeps or reads a real clock: times are whole seconds counted from the
 * clock's epoch.
 */
#include "streamtap/sign_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Clock = SignQueue::Clock;
using std::chrono::seconds;

Clock::time_point at(int s) { return Clock::time_point() + seconds(s); }
// Undoes at() for whole seconds. It must not be given time_point::min(), whose distance from the
// epoch in seconds does not fit an int.
int seconds_of(Clock::time_point t) {
  return static_cast<int>(std::chrono::duration_cast<seconds>(t - Clock::time_point()).count());
}

// What happens at a whole second: "A/c1" a text A (message A) by channel c1,
// "-A" message A deleted, "!c1" channel c1 hidden; with a sign that answers
// late, "ok" the sign takes the text that went out, "miss" it never will;
// the operator's ">X" text X (">" alone: a blank), "p" pause, "r" resume,
// "s" skip.
struct Step {
  // Steps are listed in time order, since play() sets its clock to this value without checking
  // that it moves forward.
  int at;
  std::string event;
};

// Plays the steps as the relay does: each due text goes out at its time, and
// after each event whatever is due then. Returns the sign's and the queue's
// log: "<second> <text>", "<second> pominięto <text>", "<second> pełna <text>",
// "<second> zdjęto <text>" (taken off the sign).
std::vector<std::string> play(int hold, size_t capacity, const std::vector<Step>& steps,
                              bool late_sign = false) {
  SignQueue queue(seconds(hold), capacity);
  std::vector<std::string> log;
  int now = 0;
  auto send_until = [&](int until) {
    for (;;) {
      const std::optional<Clock::time_point> due = queue.due_at();
      // The bound is inclusive: a text due exactly at `until` goes out. In the late-sign case with
      // "ok" at 30, B is due at 40 and leaves just before the "ok" at 40, which therefore answers
      // for B.
      if (!due || *due > at(until)) return;
      // time_point::min() stands for "at once" and becomes the current second. A hold that ran out
      // earlier is also moved up to now: A sent at 0 with a hold of 10 is due to be replaced at
      // 10, but B, offered at 25, is logged at 25.
      const int when = std::max(now, *due == Clock::time_point::min() ? now : seconds_of(*due));
      const std::optional<SignQueue::Text> taken = queue.take_due(at(when));
      EXPECT_TRUE(taken.has_value());
      // Without this return a queue that reports a due time yet yields nothing would keep the loop
      // running forever.
      if (!taken) return;
      const std::string& text = taken->text;
      log.push_back(std::to_string(when) + " " + (text.empty() ? "<pusty>" : text));
      now = when;
      // A prompt sign answers in the same second, so the hold starts at the send. A late one
      // leaves the text awaited until an "ok" or "miss" step; with a hold, due_at() then gives
      // nullopt and the loop ends.
      if (!late_sign) queue.taken(at(when));
    }
  };
  for (const Step& step : steps) {
    // Sends that fell due come before the event of the same second, so the event acts on the sign
    // as it stands by then: "-A" at 12 finds A already replaced by B at 11 and removes nothing.
    send_until(step.at);
    now = step.at;
    const std::string& e = step.event;
    SignQueue::Removal removal;
    if (e == "ok") {
      queue.taken(at(now));
    } else if (e == "miss") {
      queue.missed();
    } else if (e[0] == '>') {
      SignQueue::Text text;
      text.text = e.substr(1);
      queue.jump(text);
    } else if (e == "p" || e == "r") {
      queue.set_paused(e == "p");
    } else if (e == "s") {
      const std::optional<SignQueue::Text> off = queue.skip();
      // A skipped blank logs an empty name after the space, which keeps it apart from "nic",
      // logged when nothing was shown.
      log.push_back(std::to_string(now) + " zdjęto " + (off ? off->text : "nic"));
    } else if (e[0] == '-') {
      removal = queue.remove_message(e.substr(1));
    } else if (e[0] == '!') {
      removal = queue.remove_author(e.substr(1));
    } else {
      SignQueue::Text text;
      // One string serves as text and message id, so "-A" finds the text that "A/c1" offered.
      text.text = text.message_id = e.substr(0, e.find('/'));
      text.author.channel_id = e.substr(e.find('/') + 1);
      if (!queue.offer(text)) log.push_back(std::to_string(now) + " pełna " + text.text);
    }
    // The shown text is logged ahead of the waiting ones, and the cases rely on that order.
    if (removal.shown) log.push_back(std::to_string(now) + " zdjęto " + removal.shown->text);
    for (const SignQueue::Text& t : removal.waiting) {
      log.push_back(std::to_string(now) + " pominięto " + t.text);
    }
    send_until(now);
  }
  // Far past any hold in the table. A queue still paused, or awaiting a late sign under a hold,
  // stops here with texts left over, and these never reach the log.
  send_until(1000000);  // the chat has ended: the queue drains
  return log;
}

TEST(SignQueueTest, HoldQueueAndRemovalsInSimulatedTime) {
  struct Case {
    const char* name;
    int hold;
    size_t capacity;
    std::vector<Step> steps;
    std::vector<std::string> log;
    bool late_sign = false;
  };
  // In the full-queue case A leaves at 0, B and C fill both places, and D is refused at 1; B's
  // send at 10 makes room for E at 11. In the last case the miss at 5 frees the sign for B; B is
  // still awaited at 7, so its removal logs "pominięto", not "zdjęto", and C follows without a
  // blank. D stays queued because C is never answered.
  const Case cases[] = {
      {"each text held; the first at once; the rest drain after the chat", 10, 10,
       {{0, "A/c1"}, {1, "B/c2"}, {2, "C/c3"}},
       {"0 A", "10 B", "20 C"}},
      {"a text after a quiet spell goes at once", 10, 10,
       {{0, "A/c1"}, {25, "B/c2"}, {26, "C/c3"}},
       {"0 A", "25 B", "35 C"}},
      {"no hold: nothing waits", 0, 1,
       {{0, "A/c1"}, {0, "B/c2"}, {0, "C/c3"}},
       {"0 A", "0 B", "0 C"}},
      {"full queue refuses the newest text", 10, 2,
       {{0, "A/c1"}, {1, "B/c1"}, {1, "C/c1"}, {1, "D/c1"}, {11, "E/c1"}},
       {"0 A", "1 pełna D", "10 B", "20 C", "30 E"}},
      {"a waiting text removed is never sent", 10, 10,
       {{0, "A/c1"}, {1, "B/c2"}, {2, "-B"}, {15, "C/c3"}},
       {"0 A", "2 pominięto B", "15 C"}},
      {"the shown text removed: the next goes at once, its hold starts then", 10, 10,
       {{0, "A/c1"}, {1, "B/c2"}, {2, "C/c3"}, {3, "-A"}},
       {"0 A", "3 zdjęto A", "3 B", "13 C"}},
      {"the shown text removed with none waiting: the sign is emptied", 10, 10,
       {{0, "A/c1"}, {3, "-A"}, {4, "B/c2"}},
       {"0 A", "3 zdjęto A", "3 <pusty>", "4 B"}},
      {"the shown text and the one after it removed: the sign ends empty", 10, 10,
       {{0, "A/c1"}, {1, "B/c2"}, {3, "-A"}, {3, "-B"}},
       {"0 A", "3 zdjęto A", "3 B", "3 zdjęto B", "3 <pusty>"}},
      {"a viewer hidden with several texts waiting and one shown", 10, 10,
       {{0, "A/c1"}, {1, "B/c1"}, {1, "C/c2"}, {2, "D/c1"}, {3, "!c1"}},
       {"0 A", "3 zdjęto A", "3 pominięto B", "3 pominięto D", "3 C"}},
      {"a removal before its message, of an older text, of an unknown one: nothing", 10, 10,
       {{0, "-A"}, {1, "A/c1"}, {2, "B/c2"}, {12, "-A"}, {13, "-X"}, {14, "!c9"}},
       {"1 A", "11 B"}},
      {"the operator's text jumps the hold and the queue, and is held itself", 10, 10,
       {{0, "A/c1"}, {1, "B/c2"}, {3, ">OP"}},
       {"0 A", "3 OP", "13 B"}},
      {"the operator's blank is held as a text is", 10, 10,
       {{0, "A/c1"}, {1, "B/c2"}, {2, ">"}},
       {"0 A", "2 <pusty>", "12 B"}},
      {"paused: what waits stays, the operator's text goes, the hold counts on resume", 10, 10,
       {{0, "A/c1"}, {1, "B/c2"}, {2, "p"}, {15, ">OP"}, {20, "r"}},
       {"0 A", "15 OP", "25 B"}},
      {"paused: a removed text is still taken off, and nothing follows it", 10, 10,
       {{0, "A/c1"}, {1, "B/c2"}, {2, "p"}, {3, "-A"}, {30, "r"}},
       {"0 A", "3 zdjęto A", "3 <pusty>", "30 B"}},
      {"a skip shows the next at once, or a blank; a skip of nothing is told", 10, 10,
       {{0, "A/c1"}, {1, "B/c2"}, {2, "s"}, {5, "s"}, {6, "s"}},
       {"0 A", "2 zdjęto A", "2 B", "5 zdjęto B", "5 <pusty>", "6 zdjęto nic"}},
      {"a skip of the operator's blank lets what waits go at once", 10, 10,
       {{0, "A/c1"}, {1, ">"}, {2, "B/c2"}, {3, "s"}},
       {"0 A", "1 <pusty>", "3 zdjęto ", "3 B"}},
      {"a skip while paused leaves a blank", 10, 10,
       {{0, "A/c1"}, {1, "B/c2"}, {2, "p"}, {3, "s"}},
       {"0 A", "3 zdjęto A", "3 <pusty>"}},
      {"a hidden viewer may write again", 0, 10,
       {{0, "A/c1"}, {1, "!c1"}, {2, "B/c1"}},
       {"0 A", "1 zdjęto A", "1 <pusty>", "2 B"}},
      {"with a hold the next waits for the sign, and the hold runs from its take", 10, 10,
       {{0, "A/c1"}, {1, "B/c2"}, {30, "ok"}, {40, "ok"}},
       {"0 A", "40 B"}, true},
      {"without a hold a newer text goes while the sign has not taken the last", 0, 10,
       {{0, "A/c1"}, {1, "B/c2"}},
       {"0 A", "1 B"}, true},
      {"a text the sign never took holds nothing; removed while awaited, it is dropped", 10, 10,
       {{0, "A/c1"}, {1, "B/c2"}, {2, "C/c3"}, {5, "miss"}, {7, "-B"}, {8, "D/c4"}},
       {"0 A", "5 B", "7 pominięto B", "7 C"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(play(c.hold, c.capacity, c.steps, c.late_sign), c.log) << c.name;
  }
}

// Takes a due text and confirms it in the same second, so the hold runs from `now`. Nullopt means
// nothing was due, while an empty string would be a blank sent to the sign.
std::optional<std::string> take(SignQueue& queue, Clock::time_point now) {
  const std::optional<SignQueue::Text> taken = queue.take_due(now);
  if (!taken) return std::nullopt;
  queue.taken(now);
  return taken->text;
}

TEST(SignQueueTest, NewLimitsKeepWhatWaits) {
  SignQueue queue(seconds(10), 5);
  for (const char* t : {"A", "B", "C"}) ASSERT_TRUE(queue.offer({t, t, {}}));
  EXPECT_EQ(take(queue, at(0)), "A");
  // Shortens the hold of A, already shown, as well as those of B and C: B is due at 0 + 2 = 2 and
  // C at 2 + 2 = 4. Two texts now wait against a capacity of 1, so D is refused but neither is
  // dropped.
  queue.set_limits(seconds(2), 1);
  EXPECT_FALSE(queue.offer({"D", "D", {}}));
  EXPECT_EQ(queue.waiting(), 2u);
  EXPECT_EQ(take(queue, at(1)), std::nullopt);
  EXPECT_EQ(take(queue, at(2)), "B");
  EXPECT_EQ(take(queue, at(4)), "C");
  // C is still shown, but with an empty queue the end of its hold makes nothing due.
  EXPECT_EQ(queue.due_at(), std::nullopt);
}

TEST(SignQueueTest, LiftedLimitsLeaveWhatWaitsItsHold) {
  SignQueue queue(seconds(10), 2);
  for (const char* t : {"A", "B"}) ASSERT_TRUE(queue.offer({t, t, {}}));
  EXPECT_EQ(take(queue, at(0)), "A");
  queue.lift_limits();
  // B still waits, so under the old capacity of 2 only C would have fitted.
  for (const char* t : {"C", "D", "E"}) ASSERT_TRUE(queue.offer({t, t, {}}));
  EXPECT_EQ(take(queue, at(9)), std::nullopt);
  EXPECT_EQ(take(queue, at(10)), "B");
  EXPECT_EQ(take(queue, at(19)), std::nullopt);  // B, too, had 10 s on the sign
  // B's hold from 10 ends at 20. C, D and E were offered with a hold of zero, so each gives way at
  // once and all three leave in the same second.
  EXPECT_EQ(take(queue, at(20)), "C");
  EXPECT_EQ(take(queue, at(20)), "D");
  EXPECT_EQ(take(queue, at(20)), "E");
}

}  // namespace
