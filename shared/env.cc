#include "shared/env.h"

#include <memory>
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
  void write_line(std::string_view line) override { console::write_line(line); }
  void write_error(std::string_view line) override { console::write_error(line); }
  std::vector<SendResult> send(const std::vector<std::string>& addresses,
                               const std::string& message, int timeout_seconds) override {
    return send_to_displays(addresses, message, timeout_seconds);
  }
  std::string file_path(const std::string& name) const override { return name; }

  std::optional<std::string> typed_line() override {
    listen();
    std::optional<std::string> line = typed_->take();
    // Typed in another encoding, a line still reaches the sign as UTF-8.
    if (line) *line = text::to_valid_utf8(*line);
    return line;
  }
  bool sleep_until_typed(Clock::time_point t) override {
    listen();
    return typed_->wait_until(t);
  }

 private:
  void listen() {
    if (listening_) return;
    listening_ = true;
    platform::read_typed_lines(typed_);
  }

  std::shared_ptr<TypedLines> typed_ = std::make_shared<TypedLines>();
  bool listening_ = false;
};

}  // namespace

std::optional<std::string> Env::typed_line() { return std::nullopt; }

bool Env::sleep_until_typed(Clock::time_point t) {
  sleep_until(t);
  return false;
}

std::string Env::local_time(long long unix_seconds) {
  return platform::local_time(unix_seconds);
}

Env& system_env() {
  static SystemEnv env;
  return env;
}
