#include "shared/env.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "shared/console.h"
#include "shared/platform.h"

namespace {

class SystemEnv : public Env {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_until(Clock::time_point t) override { std::this_thread::sleep_until(t); }
  void wait_until(Clock::time_point t, const std::function<bool()>& ready) override {
    std::unique_lock<std::mutex> lock(mutex_);
    woken_.wait_until(lock, t, ready);
  }
  void wake() override {
    // Taken and let go, so that a wait between asking `ready` and sleeping
    // cannot miss it.
    { std::lock_guard<std::mutex> lock(mutex_); }
    woken_.notify_all();
  }
  void write_line(std::string_view line) override { console::write_line(line); }
  void write_error(std::string_view line) override { console::write_error(line); }
  std::unique_ptr<DisplayLine> display_line(const std::string& address,
                                            int timeout_seconds) override {
    return real_display_line(address, timeout_seconds);
  }
  std::string file_path(const std::string& name) const override { return name; }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
};

}  // namespace

std::string Env::local_time(long long unix_seconds) {
  return platform::local_time(unix_seconds);
}

Env& system_env() {
  static SystemEnv env;
  return env;
}
