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
  if (paused_) {
    // The operator's own text is tried again as ever.
    if (pending_ && pending_->by_operator) return retry_at_;
    return std::nullopt;
  }
  if (pending_) {
    // Without a hold only the newest text matters: no older one is kept back.
    if (pending_->hold.count() == 0 && !queue_.empty()) return Clock::time_point::min();
    return retry_at_;
  }
  if (queue_.empty()) return std::nullopt;
  if (!shown_) return Clock::time_point::min();
  return shown_at_ + shown_->hold;
}

std::optional<SignQueue::Text> SignQueue::take_due(Clock::time_point now) {
  const std::optional<Clock::time_point> due = due_at();
  if (!due || now < *due) return std::nullopt;
  shown_at_ = now;
  clear_ = false;
  if (jumped_) {
    taken_ = std::move(*jumped_);
    jumped_.reset();
    shown_ = taken_;  // held, even as a blank: the operator chose it
    return taken_;
  }
  if (paused_ && !(pending_ && pending_->by_operator)) {
    // A text taken off, and nothing may follow it yet.
    taken_ = Text();
    shown_.reset();
    return Text();
  }
  if (pending_ && pending_->hold.count() == 0 && !queue_.empty() && !paused_) pending_.reset();
  if (pending_) {
    taken_ = std::move(*pending_);
    pending_.reset();
  } else if (queue_.empty()) {  // a removed text with nothing to follow it
    taken_ = Text();
    shown_.reset();
    return Text();
  } else {
    taken_ = std::move(queue_.front());
    queue_.pop_front();
  }
  // An emptied sign shows nothing to hold.
  if (taken_.message_id.empty() && taken_.text.empty()) {
    shown_.reset();
  } else {
    shown_ = taken_;
  }
  return taken_;
}

void SignQueue::failed(Clock::time_point retry_at) {
  // Not on the sign, so neither its hold nor a removal of it concern the sign.
  shown_.reset();
  pending_ = taken_;
  retry_at_ = retry_at;
}

template <typename Match>
std::vector<SignQueue::Text> SignQueue::remove(Match match) {
  std::vector<Text> dropped;
  if (pending_ && match(*pending_)) {
    dropped.push_back(std::move(*pending_));
    pending_.reset();
  }
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (match(*it)) {
      dropped.push_back(std::move(*it));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  if (shown_ && match(*shown_)) {
    // The next text goes out at once; with none by then, the sign is emptied.
    shown_.reset();
    clear_ = true;
  }
  return dropped;
}

std::vector<SignQueue::Text> SignQueue::remove_message(const std::string& message_id) {
  if (message_id.empty()) return {};
  return remove([&](const Text& t) { return t.message_id == message_id; });
}

std::vector<SignQueue::Text> SignQueue::remove_author(const std::string& channel_id) {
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
  // A blank needs no replacing: what waits is simply due now.
  if (!skipped->text.empty()) clear_ = true;
  return skipped;
}
