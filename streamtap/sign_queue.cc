#include "streamtap/sign_queue.h"

#include <cstdint>
#include <utility>

SignQueue::SignQueue(std::chrono::seconds hold, size_t capacity) : hold_(hold), capacity_(capacity) {}

void SignQueue::set_limits(std::chrono::seconds hold, size_t capacity) {
  hold_ = hold;
  capacity_ = capacity;
  for (Text& t : queue_) t.hold = hold;
  if (shown_) shown_->hold = hold;
}

void SignQueue::lift_limits() {
  hold_ = std::chrono::seconds(0);
  capacity_ = SIZE_MAX;
}

bool SignQueue::offer(Text text) {
  if (queue_.size() >= capacity_) return false;
  text.hold = hold_;
  queue_.push_back(std::move(text));
  return true;
}

std::optional<SignQueue::Clock::time_point> SignQueue::due_at() const {
  if (clear_ || jumped_) return Clock::time_point::min();
  if (paused_) return std::nullopt;
  if (queue_.empty()) return std::nullopt;
  if (!shown_) return Clock::time_point::min();
  // Without a hold only the newest text matters: none is kept back.
  if (shown_->hold.count() == 0) return Clock::time_point::min();
  if (awaiting_) return std::nullopt;
  return shown_at_ + shown_->hold;
}

std::optional<SignQueue::Text> SignQueue::take_due(Clock::time_point now) {
  const std::optional<Clock::time_point> due = due_at();
  if (!due || now < *due) return std::nullopt;
  clear_ = false;
  awaiting_ = false;
  shown_.reset();
  if (jumped_) {
    Text taken = std::move(*jumped_);
    jumped_.reset();
    // Held, a blank too: the operator chose it.
    shown_ = taken;
    shown_at_ = now;
    awaiting_ = true;
    return taken;
  }
  // A removed text with nothing (or, paused, nothing yet) to follow it.
  if (queue_.empty() || paused_) return Text();
  Text taken = std::move(queue_.front());
  queue_.pop_front();
  // An emptied sign shows nothing to hold.
  if (!taken.message_id.empty() || !taken.text.empty()) {
    shown_ = taken;
    shown_at_ = now;
    awaiting_ = true;
  }
  return taken;
}

void SignQueue::taken(Clock::time_point at) {
  if (!awaiting_) return;
  awaiting_ = false;
  shown_at_ = at;
}

void SignQueue::missed() {
  if (!awaiting_) return;
  awaiting_ = false;
  shown_.reset();
}

template <typename Match>
SignQueue::Removal SignQueue::remove(Match match) {
  Removal removal;
  if (awaiting_ && match(*shown_)) {
    // Never on the sign: dropped as a waiting text is, with nothing to clear.
    removal.waiting.push_back(std::move(*shown_));
    shown_.reset();
    awaiting_ = false;
  }
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (match(*it)) {
      removal.waiting.push_back(std::move(*it));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  if (shown_ && match(*shown_)) {
    // The next text goes out at once; with none by then, the sign is emptied.
    removal.shown = std::move(*shown_);
    shown_.reset();
    clear_ = true;
  }
  return removal;
}

SignQueue::Removal SignQueue::remove_message(const std::string& message_id) {
  if (message_id.empty()) return {};
  return remove([&](const Text& t) { return t.message_id == message_id; });
}

SignQueue::Removal SignQueue::remove_author(const std::string& channel_id) {
  if (channel_id.empty()) return {};
  return remove([&](const Text& t) { return t.author.channel_id == channel_id; });
}

void SignQueue::jump(Text text) {
  text.hold = hold_;
  text.by_operator = true;
  jumped_ = std::move(text);
}

std::optional<SignQueue::Text> SignQueue::skip() {
  if (!shown_) return std::nullopt;
  std::optional<Text> skipped = std::move(shown_);
  shown_.reset();
  // A blank, or a text no display took, needs no replacing: what waits is
  // simply due now.
  if (!skipped->text.empty() && !awaiting_) clear_ = true;
  awaiting_ = false;
  return skipped;
}
