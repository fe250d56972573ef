/*
 * Passes lines between threads through a deque guarded by one mutex. push() and close() change the
 * state under the lock and notify after releasing it. The waits test that state under the same
 * lock, so a line pushed before a wait begins still ends it.
 */
#include "shared/typed_lines.h"

#include <utility>

void TypedLines::push(std::string line) {
  if (line.size() > MAX_LINE_BYTES) {
    // With 4095 bytes of "a" and then "ż", line[4096] is the second byte of "ż", so end steps back
    // to 4095 and the whole letter goes.
    size_t end = MAX_LINE_BYTES;
    // Back to the first byte of the character the limit falls in.
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    line.resize(end);
  }
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_.size() >= MAX_WAITING) return;
    lines_.push_back(std::move(line));
    // Copied under the lock, so on_push() may replace the listener while this copy runs.
    listener = on_push_;
  }
  changed_.notify_all();
  if (listener) listener();
}

void TypedLines::on_push(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_push_ = std::move(listener);
}

bool TypedLines::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !lines_.empty();
}

void TypedLines::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool TypedLines::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

std::optional<std::string> TypedLines::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

bool TypedLines::wait_until(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // close() wakes this wait too, but without a line it goes on to the deadline.
  return changed_.wait_until(lock, deadline, [this] { return !lines_.empty(); });
}

std::optional<std::string> TypedLines::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !lines_.empty() || closed_; });
  // Empty here means closed; lines left at closing are handed out first.
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void TypedLines::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}
