// A simulated world for a bridge under test: time passes only when the bridge
// waits (minutes cost nothing, and every wait can be checked to the
// millisecond), console lines and display sends are recorded with the
// simulated time they happened at, and files live in a folder of the test's.
// Scheduled actions (a chat message, a changed file, a line the operator
// types) run when the bridge's
// waiting reaches their time, on the bridge's thread.
#pragma once

#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/env.h"
#include "shared/typed_lines.h"

namespace testing_fakes {

class SimEnv : public Env {
 public:
  using Duration = std::chrono::milliseconds;

  // Files by name live in `dir`.
  explicit SimEnv(std::string dir);

  Clock::time_point now() override;
  void sleep_until(Clock::time_point t) override;
  // Asks `ready` at once and after each scheduled action (a display's
  // answer among them) until `t`.
  void wait_until(Clock::time_point t, const std::function<bool()>& ready) override;
  void wake() override {}
  void write_line(std::string_view line) override;
  void write_error(std::string_view line) override;
  // A line whose sends are recorded as they start and answered from the
  // script once their duration has passed on the simulated clock (a send
  // that waits for its answer moves the clock on by it), and whose checks
  // are answered from script_checks at once.
  std::unique_ptr<DisplayLine> display_line(const std::string& address,
                                            int timeout_seconds) override;
  std::string file_path(const std::string& name) const override;
  // Lines scripted with type(), each from its time on; a wait_until asks
  // its `ready` again after each, as after any scheduled action.
  std::optional<std::string> typed_line() override;
  bool typed_line_waiting() override;
  // In UTC, so that a test's lines do not depend on the machine's zone.
  std::optional<std::tm> local_parts(long long unix_seconds) override;

  // The simulated time since this was made.
  Duration elapsed();
  Clock::time_point at(Duration since_start) const { return start_ + since_start; }
  // Runs `action` once a wait reaches `since_start` (actions due at one time
  // run in the order scheduled).
  void schedule(Duration since_start, std::function<void()> action);
  // The operator types `line` at `since_start` (the transcript shows
  // "12 s  < line" then).
  void type(Duration since_start, std::string line);
  // The next sends get these results, one each; later ones are taken.
  void script_sends(std::vector<SendResult> results);
  // The next sends to `address` get these results, one each, ahead of
  // script_sends' (which later ones take).
  void script_display(const std::string& address, std::vector<SendResult> results);
  // A failed send's result, as the HTTP layer would give it, and a send the
  // display reset.
  static SendResult refused();
  static SendResult reset();
  // A display that took the request and never answered.
  static SendResult timed_out();
  // A display that answered `status` (503, 429, 414): not taken.
  static SendResult declined(long status);
  // The next checks of `address` find it there (true) or not, one each;
  // later ones find it there.
  void script_checks(const std::string& address, std::vector<bool> reachable);
  // The transcript shows each check: "5 s  ?> led.b: jest" (or "brak").
  void show_checks();
  // Moves the clock on by `d` without waiting: time an exchange took, told
  // by a fake server. Nothing scheduled runs.
  void pass(Duration d);
  // Each send takes this long (0 by default); a round of sends, the longest
  // of its sends.
  void set_send_duration(Duration d);
  // Sends to `address` take this long instead.
  void set_send_duration(const std::string& address, Duration d);
  // The transcript names each send's address: "12.5 s  -> led.b: x".
  void name_displays();
  // Sends go to the real display at their address (send_to_esp32), each in
  // no simulated time, instead of being answered from the script.
  void use_real_display();
  // Called at the start of each wait with the point it waits for, before
  // anything scheduled runs.
  void on_wait(std::function<void(Clock::time_point)> hook);

  struct Line {
    Duration at;
    bool error;  // written to the error stream
    std::string text;
  };
  struct Sent {
    Duration at;
    std::string address;
    std::string message;
  };
  std::vector<Line> lines();
  std::vector<Sent> sends();
  // Everything in order, one entry each: "12.5 s  Wysłano: x" for a line
  // ("!" after the time on the error stream), "12.5 s  -> x" for a send.
  std::vector<std::string> transcript();

 private:
  class SimLine;
  void advance_locked(std::unique_lock<std::mutex>& lock, Clock::time_point t);
  // Runs the first scheduled action due by `t` (unlocked, moving the clock
  // to its time); false when none is.
  bool run_next_due_locked(std::unique_lock<std::mutex>& lock, Clock::time_point t);
  // A send's result and how long it takes, recorded as it starts.
  SendResult start_send(std::unique_lock<std::mutex>& lock, const std::string& address,
                        const std::string& message, int timeout_seconds, Duration* takes);

  const std::string dir_;
  const Clock::time_point start_ = Clock::time_point(std::chrono::hours(1));
  std::mutex mutex_;
  Clock::time_point now_ = start_;
  std::multimap<Clock::time_point, std::function<void()>> scheduled_;
  std::deque<SendResult> scripted_;
  std::map<std::string, std::deque<SendResult>> scripted_by_display_;
  Duration send_duration_{0};
  std::map<std::string, Duration> send_duration_by_display_;
  bool name_displays_ = false;
  bool real_display_ = false;
  bool show_checks_ = false;
  std::map<std::string, std::deque<bool>> scripted_checks_;
  std::function<void(Clock::time_point)> on_wait_;
  TypedLines typed_;  // as the system console keeps them: bounded
  std::vector<Line> lines_;
  std::vector<Sent> sends_;
  std::vector<std::string> transcript_;
};

// The real clock and display, with the console lines recorded instead of
// written: for soaks and benchmarks that run in real time.
class RecordedEnv : public Env {
 public:
  Clock::time_point now() override { return system_env().now(); }
  void sleep_until(Clock::time_point t) override { system_env().sleep_until(t); }
  void wait_until(Clock::time_point t, const std::function<bool()>& ready) override {
    system_env().wait_until(t, ready);
  }
  void wake() override { system_env().wake(); }
  void write_line(std::string_view line) override;
  void write_error(std::string_view line) override;
  std::unique_ptr<DisplayLine> display_line(const std::string& address,
                                            int timeout_seconds) override {
    return system_env().display_line(address, timeout_seconds);
  }
  std::string file_path(const std::string& name) const override {
    return system_env().file_path(name);
  }
  // Standard output's lines, each ended by "\n"; the error stream's.
  std::string out();
  std::string err();

 private:
  std::mutex mutex_;
  std::string out_, err_;
};

}  // namespace testing_fakes
