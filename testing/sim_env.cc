#include "testing/sim_env.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

namespace testing_fakes {
namespace {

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
    const std::function<void(Clock::time_point)> hook = on_wait_;
    lock.unlock();
    hook(t);
    lock.lock();
  }
  advance_locked(lock, t);
}

bool SimEnv::sleep_until_typed(Clock::time_point t) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (on_wait_) {
    const std::function<void(Clock::time_point)> hook = on_wait_;
    lock.unlock();
    hook(t);
    lock.lock();
  }
  advance_locked(lock, t, /*until_typed=*/true);
  return !typed_.empty();
}

std::optional<std::string> SimEnv::typed_line() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (typed_.empty()) return std::nullopt;
  std::string line = std::move(typed_.front());
  typed_.pop_front();
  return line;
}

void SimEnv::type(Duration since_start, std::string line) {
  schedule(since_start, [this, line = std::move(line)] {
    std::lock_guard<std::mutex> lock(mutex_);
    typed_.push_back(line);
    transcript_.push_back(seconds(std::chrono::duration_cast<Duration>(now_ - start_)) +
                          "  < " + line);
  });
}

void SimEnv::advance_locked(std::unique_lock<std::mutex>& lock, Clock::time_point t,
                            bool until_typed) {
  // Scheduled actions run unlocked: they may post to a chat or write lines.
  while (!scheduled_.empty() && scheduled_.begin()->first <= t) {
    if (until_typed && !typed_.empty()) return;
    auto first = scheduled_.begin();
    if (first->first > now_) now_ = first->first;
    std::function<void()> action = std::move(first->second);
    scheduled_.erase(first);
    lock.unlock();
    action();
    lock.lock();
  }
  if (until_typed && !typed_.empty()) return;
  if (t > now_) now_ = t;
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

std::vector<SendResult> SimEnv::send(const std::vector<std::string>& addresses,
                                     const std::string& message, int timeout_seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Duration at = std::chrono::duration_cast<Duration>(now_ - start_);
  std::vector<SendResult> results(addresses.size());
  Duration round{0};
  for (size_t i = 0; i < addresses.size(); ++i) {
    sends_.push_back({at, addresses[i], message});
    transcript_.push_back(seconds(at) + "  -> " +
                          (name_displays_ ? addresses[i] + ": " : std::string()) + message);
    std::deque<SendResult>& own = scripted_by_display_[addresses[i]];
    if (real_display_) {
      // Sent below, all at once.
    } else if (!own.empty()) {
      results[i] = std::move(own.front());
      own.pop_front();
    } else if (!scripted_.empty()) {
      results[i] = std::move(scripted_.front());
      scripted_.pop_front();
    }
    const auto duration = send_duration_by_display_.find(addresses[i]);
    round = std::max(round, duration == send_duration_by_display_.end() ? send_duration_
                                                                         : duration->second);
  }
  if (real_display_) {
    lock.unlock();
    results = send_to_displays(addresses, message, timeout_seconds);
    lock.lock();
  }
  advance_locked(lock, now_ + round);
  return results;
}

std::string SimEnv::file_path(const std::string& name) const { return dir_ + "/" + name; }

std::string SimEnv::local_time(long long unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  char text[32];
  if (gmtime_r(&t, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0) {
    return "?";
  }
  return text;
}

SimEnv::Duration SimEnv::elapsed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::duration_cast<Duration>(now_ - start_);
}

void SimEnv::schedule(Duration since_start, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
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
