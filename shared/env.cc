/*
 * Implements the real environment on the steady clock, the process's console and the platform's
 * line reader. Typed lines pass from the reader into a shared queue, whose push callback wakes a
 * wait_until under way so that it asks its condition again. Reading starts lazily, on the first
 * call that asks about typed lines. The base class's defaults and the local time formatting are
 * here too.
 */
#include "shared/env.h"

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "shared/console.h"
#include "shared/platform.h"
#include "shared/text.h"
#include "shared/typed_lines.h"

namespace {

class SystemEnv : public Env {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_until(Clock::time_point t) override { std::this_thread::sleep_until(t); }
  void wait_until(Clock::time_point t, const std::function<bool()>& ready) override {
    std::unique_lock<std::mutex> lock(wakeup_->mutex);
    // `ready` runs with the mutex held, so calling wake() from it would lock the same mutex twice.
    wakeup_->woken.wait_until(lock, t, ready);
  }
  void wake() override { wakeup_->wake(); }
  void write_line(std::string_view line) override { console::write_line(line); }
  void write_error(std::string_view line) override { console::write_error(line); }
  std::unique_ptr<DisplayLine> display_line(const std::string& address,
                                            int timeout_seconds) override {
    return real_display_line(address, timeout_seconds);
  }
  std::string file_path(const std::string& name) const override { return name; }

  std::optional<std::string> typed_line() override {
    listen();
    std::optional<std::string> line = typed_->take();
    // Typed in another encoding, a line still reaches the sign as UTF-8.
    if (line) *line = text::to_valid_utf8(*line);
    return line;
  }
  bool typed_line_waiting() override {
    listen();
    return typed_->waiting();
  }

 private:
  // Shared with the console's reading thread, which may outlive this.
  struct Wakeup {
    std::mutex mutex;
    std::condition_variable woken;
    void wake() {
      // Taken and let go, so that a wait between asking `ready` and sleeping
      // cannot miss it.
      { std::lock_guard<std::mutex> lock(mutex); }
      woken.notify_all();
    }
  };

  void listen() {
    if (listening_) return;
    listening_ = true;
    // Set before reading starts, so that the first line already wakes a wait; it captures the
    // shared Wakeup, not `this`, and so stays valid after this object is gone.
    typed_->on_push([wakeup = wakeup_] { wakeup->wake(); });
    platform::read_typed_lines(typed_);
  }

  std::shared_ptr<Wakeup> wakeup_ = std::make_shared<Wakeup>();
  std::shared_ptr<TypedLines> typed_ = std::make_shared<TypedLines>();
  bool listening_ = false;
};

}  // namespace

std::optional<std::string> Env::typed_line() {
  return std::nullopt;
}

bool Env::typed_line_waiting() {
  return false;
}

std::optional<std::tm> Env::local_parts(long long unix_seconds) {
  return platform::local_time(unix_seconds);
}

std::string Env::local_time(long long unix_seconds) {
  const std::optional<std::tm> parts = local_parts(unix_seconds);
  char text[32];
  // "2026-12-18 20:00" needs 17 bytes with its terminator; strftime returns 0 when the text does
  // not fit, which also gives "?".
  if (!parts || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &*parts) == 0) return "?";
  return text;
}

Env& system_env() {
  // Built on the first call and shared by all callers afterwards.
  static SystemEnv env;
  return env;
}
