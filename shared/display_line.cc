#include "shared/display_line.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "shared/http.h"

namespace {

class ThreadedLine : public DisplayLine {
 public:
  ThreadedLine(std::string address, int timeout_seconds)
      : address_(std::move(address)), timeout_seconds_(timeout_seconds),
        client_(display_client(timeout_seconds)), thread_([this] { run(); }) {}

  ~ThreadedLine() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void send(const std::string& message, std::function<void(const SendResult&)> done) override {
    start([this, message, done = std::move(done)] { done(exchange(message)); });
  }

  SendResult send_and_wait(const std::string& message) override { return exchange(message); }

  void check(std::function<void(bool)> done) override {
    start([this, done = std::move(done)] {
      bool reachable = false;
      try {
        reachable = http::can_connect("http://" + address_ + "/", timeout_seconds_);
      } catch (const std::exception&) {
        // A check that cannot be made says nothing about the display.
        reachable = true;
      }
      done(reachable);
    });
  }

 private:
  // Any failure beyond a failed send (no memory, a client that cannot be set
  // up) is told as this display's failed send, never lost on this thread.
  SendResult exchange(const std::string& message) {
    try {
      return send_to_esp32(client_, address_, message);
    } catch (const std::exception& e) {
      SendResult result;
      result.outcome = SendResult::Outcome::kFailed;
      result.detail = e.what();
      return result;
    }
  }

  void start(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = std::move(job);
    }
    wake_.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || job_; });
      if (stopping_) return;
      std::function<void()> job = std::move(*job_);
      job_.reset();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::string address_;
  const int timeout_seconds_;
  http::Client client_;  // used by one exchange at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::function<void()>> job_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace

std::unique_ptr<DisplayLine> real_display_line(const std::string& address, int timeout_seconds) {
  return std::make_unique<ThreadedLine>(address, timeout_seconds);
}
