// The lines the operator types at the running console, between the thread
// that reads the console (platform::read_typed_lines) and the bridge that
// acts on them: bounded in length and number, safe across threads, with a
// wait that a new line cuts short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

class TypedLines {
 public:
  using Clock = std::chrono::steady_clock;

  // Far beyond any text for a sign; a terminal's own line is about as long.
  static constexpr size_t MAX_LINE_BYTES = 4096;
  // Lines typed (or pasted) faster than the bridge takes them.
  static constexpr size_t MAX_WAITING = 64;

  // Adds a line, cut to MAX_LINE_BYTES at a character boundary; dropped when
  // MAX_WAITING lines wait already. Then calls the `on_push` listener, with
  // no lock held.
  void push(std::string line);
  void on_push(std::function<void()> listener);
  // No line will come any more (the end of input).
  void close();
  bool closed() const;

  bool waiting() const;
  // The oldest waiting line, or nullopt.
  std::optional<std::string> take();
  // Returns true as soon as a line waits; false at `deadline` otherwise.
  bool wait_until(Clock::time_point deadline);
  // The next line, waiting as long as it takes; nullopt once closed with
  // nothing waiting.
  std::optional<std::string> next();
  // Forgets the waiting lines.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  std::function<void()> on_push_;
};
