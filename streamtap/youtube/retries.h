// Paces the tries at YouTube after failures, and tells the operator about
// trouble that lasts: once it has lasted tell_after, again every remind_every
// while it lasts, and its end once it has been told.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "shared/env.h"

namespace youtube {

struct RetryOptions {
  // Waits after a failure: first_backoff, doubling up to max_backoff, each
  // spread over its upper half so that many readers do not retry in step.
  std::chrono::milliseconds first_backoff{1000}, max_backoff{30000};
  // The longest wait a Retry-After of a 429 or 503 answer is granted.
  std::chrono::milliseconds max_retry_after{std::chrono::minutes(2)};
  std::chrono::milliseconds tell_after{std::chrono::seconds(30)};
  std::chrono::milliseconds remind_every{std::chrono::minutes(10)};
  // Seeds the spread of the waits; none: a seed of the system's. Tests set
  // one, so that every wait is known.
  std::optional<unsigned> jitter_seed;
  // Told of each failed try, with its reason (the operator's /stan).
  std::function<void(const std::string& why)> on_failure;
  // Told of each try that succeeded (the operator's /stan).
  std::function<void()> on_success;
};

class Retries {
 public:
  using Clock = Env::Clock;
  Retries(Env& env, const RetryOptions& options);

  // A failure of the try that began at `attempt_start`, for the reason `why`
  // (a Polish sentence): returns when to try again, never before a granted
  // `retry_after`. Tells the trouble if that is due.
  Clock::time_point failed(const std::string& why, Clock::time_point attempt_start,
                           std::chrono::seconds retry_after = std::chrono::seconds(0));
  // A try succeeded: trouble that was told is told to be over, the line
  // ending with `more` (such as "; czat jest czytany dalej").
  void succeeded(std::string_view more = {});

  // How long failures have lasted, from the start of the first failed try;
  // zero after a success.
  Clock::duration failing_for() const;
  // "YouTube nie odpowiada poprawnie od 45 s": the trouble in words.
  std::string failing_words() const;
  const std::string& last_why() const { return why_; }

  // When the trouble is next to be told (at first tell_after from its start,
  // then every remind_every, once another try has failed);
  // Clock::time_point::max() while there is none. One failure is no trouble
  // yet, however long it took.
  Clock::time_point tell_due() const;
  // Tells the trouble if that is due now. Owners call it when they wake, so
  // that it is told on time whatever the waits between tries.
  void tell_if_due();

 private:
  Env* env_;
  RetryOptions options_;
  std::chrono::milliseconds backoff_;
  std::optional<Clock::time_point> failing_since_;
  std::optional<Clock::time_point> told_at_;
  int failures_ = 0;       // in a row
  int failures_told_ = 0;  // of them, when the trouble was last told
  std::string why_;
  std::minstd_rand jitter_;
};

}  // namespace youtube
