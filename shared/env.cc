#include "shared/env.h"

#include <thread>

#include "shared/console.h"
#include "shared/platform.h"

namespace {

class SystemEnv : public Env {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_until(Clock::time_point t) override { std::this_thread::sleep_until(t); }
  void write_line(std::string_view line) override { console::write_line(line); }
  void write_error(std::string_view line) override { console::write_error(line); }
  std::vector<SendResult> send(const std::vector<std::string>& addresses,
                               const std::string& message, int timeout_seconds) override {
    return send_to_displays(addresses, message, timeout_seconds);
  }
  std::string file_path(const std::string& name) const override { return name; }
};

}  // namespace

std::string Env::local_time(long long unix_seconds) {
  return platform::local_time(unix_seconds);
}

Env& system_env() {
  static SystemEnv env;
  return env;
}
