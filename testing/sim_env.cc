/*
 * Keeps a simulated clock and a time-ordered queue of actions, and runs those actions from inside
 * the waits. Typed lines, display answers and check answers all go through that queue, so a test
 * sees them in the same order on each run. A send takes its scripted result when it starts, not
 * when the answer is delivered, so scripts must be in place before the send. One mutex guards the
 * clock, the queue, the scripts and the records. It is released around hooks, actions and ready
 * checks, which may therefore call back into the same object.
 */
#include "testing/sim_env.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

namespace testing_fakes {
namespace {

// Prints milliseconds as seconds without trailing zeros: 12500 gives "12.5 s" and 12000 gives "12
// s". Ten significant digits keep the milliseconds exact for far longer than a test simulates.
std::string seconds(SimEnv::Duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g s", static_cast<double>(d.count()) / 1000.0);
  return text;
}

}  // namespace

SimEnv::SimEnv(std::string dir) : dir_(std::move(dir)) {}

Env::Clock::time_point SimEnv::now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void SimEnv::sleep_until(Clock::time_point t) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (on_wait_) {
    // The hook is copied and called unlocked, because it may call now(), schedule() or even
    // on_wait(), which all take this mutex.
    const std::function<void(Clock::time_point)> hook = on_wait_;
    lock.unlock();
    hook(t);
    lock.lock();
  }
  advance_locked(lock, t);
}

bool SimEnv::typed_line_waiting() {
  return typed_.waiting();
}

std::optional<std::string> SimEnv::typed_line() {
  return typed_.take();
}

void SimEnv::type(Duration since_start, std::string line) {
  schedule(since_start, [this, line = std::move(line)] {
    typed_.push(line);
    // The action runs with the mutex released, so it can be taken here. The time shown is the
    // clock's, which is later than the scripted one if pass() had already gone beyond it.
    std::lock_guard<std::mutex> lock(mutex_);
    transcript_.push_back(seconds(std::chrono::duration_cast<Duration>(now_ - start_)) + "  < " +
                          line);
  });
}

// The lock is held on entry and on return, but not while an action runs. An action that schedules
// another due by t has that one run in the same loop.
void SimEnv::advance_locked(std::unique_lock<std::mutex>& lock, Clock::time_point t) {
  // Scheduled actions run unlocked: they may post to a chat or write lines.
  while (run_next_due_locked(lock, t)) {
  }
  // The clock must not go back: t may be past already, or an action may have called pass().
  // Waiting for 10 s with an action at 9 s that passes 3 s ends at 12 s.
  if (t > now_) now_ = t;
}

bool SimEnv::run_next_due_locked(std::unique_lock<std::mutex>& lock, Clock::time_point t) {
  if (scheduled_.empty() || scheduled_.begin()->first > t) return false;
  auto first = scheduled_.begin();
  // An overdue action runs at the current time instead of turning the clock back to its own.
  if (first->first > now_) now_ = first->first;
  // The action leaves the queue before the lock is released, since it may itself wait, and that
  // inner wait would otherwise find it first and run it again.
  std::function<void()> action = std::move(first->second);
  scheduled_.erase(first);
  lock.unlock();
  action();
  lock.lock();
  return true;
}

void SimEnv::write_line(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Duration at = std::chrono::duration_cast<Duration>(now_ - start_);
  lines_.push_back({at, false, std::string(line)});
  transcript_.push_back(seconds(at) + "  " + std::string(line));
}

void SimEnv::write_error(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Duration at = std::chrono::duration_cast<Duration>(now_ - start_);
  lines_.push_back({at, true, std::string(line)});
  transcript_.push_back(seconds(at) + " ! " + std::string(line));
}

// Needs the lock held, and records the send before its outcome is known, so the transcript shows
// when it began. With a real display the lock is dropped during the network exchange.
SendResult SimEnv::start_send(std::unique_lock<std::mutex>& lock, const std::string& address,
                              const std::string& message, int timeout_seconds, Duration* takes) {
  const Duration at = std::chrono::duration_cast<Duration>(now_ - start_);
  sends_.push_back({at, address, message});
  transcript_.push_back(seconds(at) + "  -> " + (name_displays_ ? address + ": " : std::string()) +
                        message);
  const auto duration = send_duration_by_display_.find(address);
  *takes = duration == send_duration_by_display_.end() ? send_duration_ : duration->second;
  if (real_display_) {
    lock.unlock();
    SendResult result = send_to_esp32(address, message, timeout_seconds);
    lock.lock();
    return result;
  }
  SendResult result;
  // The display's own script comes first, then the shared one, then a default SendResult. With one
  // refused() scripted for led.b and one reset() shared, three sends to led.b give refused, reset
  // and the default.
  std::deque<SendResult>& own = scripted_by_display_[address];
  if (!own.empty()) {
    result = std::move(own.front());
    own.pop_front();
  } else if (!scripted_.empty()) {
    result = std::move(scripted_.front());
    scripted_.pop_front();
  }
  return result;
}

// Answers run as scheduled actions; one the line's owner no longer waits
// for (the line is gone) is dropped.
class SimEnv::SimLine : public DisplayLine {
 public:
  SimLine(SimEnv& env, std::string address, int timeout_seconds)
      : env_(env), address_(std::move(address)), timeout_seconds_(timeout_seconds) {}
  // Answers already queued stay there and share this flag, so they find it false and do not call
  // into an owner that may be gone.
  ~SimLine() override { *alive_ = false; }

  void send(const std::string& message, std::function<void(const SendResult&)> done) override {
    std::unique_lock<std::mutex> lock(env_.mutex_);
    Duration takes{0};
    const SendResult result = env_.start_send(lock, address_, message, timeout_seconds_, &takes);
    // Even with a duration of zero, done runs in a later wait and not inside send().
    env_.scheduled_.emplace(env_.now_ + takes, [alive = alive_, done, result] {
      if (*alive) done(result);
    });
  }

  SendResult send_and_wait(const std::string& message) override {
    std::unique_lock<std::mutex> lock(env_.mutex_);
    Duration takes{0};
    const SendResult result = env_.start_send(lock, address_, message, timeout_seconds_, &takes);
    // Other actions due during the send, such as answers to earlier sends, run before this
    // returns.
    env_.advance_locked(lock, env_.now_ + takes);
    return result;
  }

  void check(std::function<void(bool)> done) override {
    std::lock_guard<std::mutex> lock(env_.mutex_);
    bool reachable = true;
    std::deque<bool>& own = env_.scripted_checks_[address_];
    if (!own.empty()) {
      reachable = own.front();
      own.pop_front();
    }
    if (env_.show_checks_) {
      env_.transcript_.push_back(
          seconds(std::chrono::duration_cast<Duration>(env_.now_ - env_.start_)) + "  ?> " +
          address_ + (reachable ? ": jest" : ": brak"));
    }
    // Queued at the current time, so done runs at the next wait, after whatever was already due.
    env_.scheduled_.emplace(env_.now_, [alive = alive_, done, reachable] {
      if (*alive) done(reachable);
    });
  }

 private:
  SimEnv& env_;
  const std::string address_;
  const int timeout_seconds_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

std::unique_ptr<DisplayLine> SimEnv::display_line(const std::string& address, int timeout_seconds) {
  return std::make_unique<SimLine>(*this, address, timeout_seconds);
}

void SimEnv::wait_until(Clock::time_point t, const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A wait without an end has no time to report, so the hook is not called for it.
  if (on_wait_ && t != Clock::time_point::max()) {
    const std::function<void(Clock::time_point)> hook = on_wait_;
    lock.unlock();
    hook(t);
    lock.lock();
  }
  for (;;) {
    lock.unlock();
    // Leaves the clock at the action that made ready true: a wait until 60 s, satisfied by a line
    // typed at 12 s, returns at 12 s.
    if (ready()) return;
    lock.lock();
    if (!run_next_due_locked(lock, t)) break;
  }
  // Nothing left to happen: a wait for ever would never end.
  if (t != Clock::time_point::max() && t > now_) now_ = t;
}

void SimEnv::script_checks(const std::string& address, std::vector<bool> reachable) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<bool>& own = scripted_checks_[address];
  own.insert(own.end(), reachable.begin(), reachable.end());
}

void SimEnv::show_checks() {
  std::lock_guard<std::mutex> lock(mutex_);
  show_checks_ = true;
}

std::string SimEnv::file_path(const std::string& name) const {
  return dir_ + "/" + name;
}

std::optional<std::tm> SimEnv::local_parts(long long unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  // gmtime_r gives null when the year does not fit in std::tm.
  if (gmtime_r(&t, &parts) == nullptr) return std::nullopt;
  return parts;
}

SimEnv::Duration SimEnv::elapsed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::duration_cast<Duration>(now_ - start_);
}

void SimEnv::schedule(Duration since_start, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A multimap puts an equal key after those present, which keeps actions due at one time in
  // order. A time already past is accepted and runs at the next wait.
  scheduled_.emplace(start_ + since_start, std::move(action));
}

void SimEnv::script_sends(std::vector<SendResult> results) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_.insert(scripted_.end(), results.begin(), results.end());
}

void SimEnv::script_display(const std::string& address, std::vector<SendResult> results) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<SendResult>& own = scripted_by_display_[address];
  own.insert(own.end(), results.begin(), results.end());
}

namespace {

SendResult failure(http::Error::Kind kind, http::Error::Cause cause, long os_error, int code,
                   const std::string& detail) {
  SendResult result;
  result.outcome = SendResult::Outcome::kFailed;
  result.kind = kind;
  result.cause = cause;
  result.os_error = os_error;
  result.code = code;
  result.detail = detail;
  return result;
}

}  // namespace

SendResult SimEnv::refused() {
  return failure(http::Error::Kind::kConnection, http::Error::Cause::kRefused, 111, 7,
                 "Failed to connect to the display: Connection refused");
}

SendResult SimEnv::timed_out() {
  return failure(http::Error::Kind::kOther, http::Error::Cause::kTimedOut, 0, 28,
                 "Timeout was reached");
}

SendResult SimEnv::declined(long status) {
  SendResult result;
  result.outcome = SendResult::Outcome::kDeclined;
  result.status = status;
  return result;
}

SendResult SimEnv::reset() {
  SendResult result;
  result.outcome = SendResult::Outcome::kReset;
  return result;
}

void SimEnv::set_send_duration(Duration d) {
  std::lock_guard<std::mutex> lock(mutex_);
  send_duration_ = d;
}

void SimEnv::set_send_duration(const std::string& address, Duration d) {
  std::lock_guard<std::mutex> lock(mutex_);
  send_duration_by_display_[address] = d;
}

void SimEnv::name_displays() {
  std::lock_guard<std::mutex> lock(mutex_);
  name_displays_ = true;
}

void SimEnv::pass(Duration d) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Actions overtaken here stay queued and run late: one due at 5 s, after a pass from 0 to 8 s,
  // runs at 8 s.
  now_ += d;
}

void SimEnv::use_real_display() {
  std::lock_guard<std::mutex> lock(mutex_);
  real_display_ = true;
}

void SimEnv::on_wait(std::function<void(Clock::time_point)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_wait_ = std::move(hook);
}

std::vector<SimEnv::Line> SimEnv::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<SimEnv::Sent> SimEnv::sends() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sends_;
}

std::vector<std::string> SimEnv::transcript() {
  std::lock_guard<std::mutex> lock(mutex_);
  return transcript_;
}

void RecordedEnv::write_line(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Text and newline are added under one lock, so lines from different threads do not mix.
  out_ += std::string(line) + "\n";
}

void RecordedEnv::write_error(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  err_ += std::string(line) + "\n";
}

std::string RecordedEnv::out() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string RecordedEnv::err() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

}  // namespace testing_fakes
