/*
 * Counts failures in a row, draws the wait before the next try from a doubling backoff, and
 * decides when lasting trouble is told. A failure updates the counts and the reason before it
 * tells, so the line quotes the newest error. A success clears that state, and the next run of
 * failures starts afresh. told_at_ both times the reminders and decides whether the end of the
 * trouble is told, so succeeded() reads it before the reset.
 */
#include "streamtap/youtube/retries.h"

#include <algorithm>

namespace youtube {
namespace {

unsigned seed_of(const RetryOptions& options) {
  return options.jitter_seed ? *options.jitter_seed : std::random_device{}();
}

}  // namespace

Retries::Retries(Env& env, const RetryOptions& options)
    : env_(&env), options_(options), backoff_(options.first_backoff), jitter_(seed_of(options)) {}

void Retries::succeeded(std::string_view more) {
  if (told_at_) env_->write_error("YouTube znów odpowiada poprawnie" + std::string(more) + ".");
  told_at_.reset();
  failures_ = failures_told_ = 0;
  failing_since_.reset();
  backoff_ = options_.first_backoff;
  if (options_.on_success) options_.on_success();
}

Retries::Clock::time_point Retries::failed(const std::string& why, Clock::time_point attempt_start,
                                           std::chrono::seconds retry_after) {
  using std::chrono::milliseconds;
  if (!failing_since_) failing_since_ = attempt_start;
  ++failures_;
  why_ = why;
  // With the default options the first wait is drawn from 500 to 1000 ms, the second from 1000 to
  // 2000 ms.
  std::uniform_int_distribution<long long> spread(backoff_.count() / 2, backoff_.count());
  milliseconds wait(spread(jitter_));
  if (retry_after.count() > 0) {
    // Retry-After can only lengthen the drawn wait: by default 300 s is cut to 120 s.
    wait = std::max(wait, std::min(milliseconds(retry_after), options_.max_retry_after));
  }
  backoff_ = std::min(backoff_ * 2, options_.max_backoff);
  if (options_.on_failure) options_.on_failure(why);
  tell_if_due();
  return env_->now() + wait;
}

Retries::Clock::duration Retries::failing_for() const {
  return failing_since_ ? env_->now() - *failing_since_ : Clock::duration::zero();
}

std::string Retries::failing_words() const {
  return "YouTube nie odpowiada poprawnie od " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(failing_for()).count()) +
         " s";
}

Retries::Clock::time_point Retries::tell_due() const {
  // One failure may be a blip; trouble that lasts is told, so that a quiet
  // chat is not mistaken for a lost one.
  if (failures_ < 2 || failures_ == failures_told_) return Clock::time_point::max();
  return told_at_ ? *told_at_ + options_.remind_every : *failing_since_ + options_.tell_after;
}

void Retries::tell_if_due() {
  if (env_->now() < tell_due()) return;
  told_at_ = env_->now();
  // Equal counts make tell_due() return max() until another try fails, so one failure is not told
  // twice.
  failures_told_ = failures_;
  env_->write_error(failing_words() + "; próbuję dalej. Ostatni błąd: " + why_);
}

}  // namespace youtube
