#include "shared/delivery.h"

#include <algorithm>
#include <utility>

#include "shared/report.h"

namespace {

using Clock = Env::Clock;

// A sign that rebooted or lost its Wi-Fi gets the current text soon after it
// is back, without a stream of requests meanwhile.
const std::chrono::seconds RETRY_EVERY{5};
// An idle display is looked for this often: a sign that rebooted or lost its
// Wi-Fi shows the current text again soon after it is back.
const std::chrono::seconds CHECK_EVERY{5};

std::string quoted(const std::string& text) { return "„" + text + "”"; }

// An empty text with its author is shown as „”, so the line does not read
// as a text in parentheses.
std::string sent_line(const std::string& text, const std::string& author) {
  if (author.empty()) return "Wysłano: " + text;
  return "Wysłano: " + (text.empty() ? quoted(text) : text) + " (" + author + ")";
}

// The last failure told, so that the same text failing the same way again
// is told once.
class FailureMemory {
 public:
  // Whether the failed send of `text` that gave `result` deserves its line.
  bool worth_telling(const std::string& text, const SendResult& result) {
    if (text == text_ && result.same_failure(failure_)) return false;
    text_ = text;
    failure_ = result;
    return true;
  }
  // Whether a failure of `text` was told and nothing was taken since.
  bool told(const std::string& text) const { return text_ == text; }
  void forget() { text_.reset(); }

 private:
  std::optional<std::string> text_;
  SendResult failure_;
};

}  // namespace

struct Delivery::Display {
  std::string address;
  std::unique_ptr<DisplayLine> line;
  bool busy = false;    // a send or a check under way
  bool owes = false;    // has not taken the current text
  bool failed = false;  // its last try of the current text was not taken
  bool away = false;    // its last check found nothing at its address
  bool back = false;    // found again: its take is told as a return
  bool tried_since_work = false;
  Clock::time_point failed_at{};
  // Since when it has taken nothing (for the operator's status).
  std::optional<Clock::time_point> failing_since;
  Clock::time_point idle_since{};  // its last exchange ended
  FailureMemory failures;
};

Delivery::Delivery(Env& env, const std::vector<std::string>& addresses, Options options,
                   std::optional<std::string> shown)
    : env_(env), options_(std::move(options)), current_(std::move(shown)) {
  for (const std::string& address : addresses) {
    auto d = std::make_unique<Display>();
    d->address = address;
    d->line = env_.display_line(address, options_.timeout_seconds);
    d->idle_since = env_.now();
    displays_.push_back(std::move(d));
  }
}

Delivery::~Delivery() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  for (const std::unique_ptr<Display>& d : displays_) d->line.reset();
}

void Delivery::send(const std::string& text, const std::string& author) {
  std::unique_lock<std::mutex> lock(mutex_);
  current_ = text;
  author_ = author;
  ++round_;
  taken_at_.reset();
  for (const std::unique_ptr<Display>& d : displays_) {
    d->owes = true;
    d->failed = false;
    d->tried_since_work = true;
  }
  if (displays_.size() == 1) return send_alone(lock, *displays_.front());
  // A display still busy with an older text gets this one once that ends.
  for (const std::unique_ptr<Display>& d : displays_) {
    if (!d->busy) start(*d);
  }
}

std::optional<std::string> Delivery::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

std::optional<Clock::time_point> Delivery::taken_at() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_at_;
}

void Delivery::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  Display* alone = nullptr;
  if (!finished_ && current_) {
    const Clock::time_point now = env_.now();
    const bool every = options_.retry == Options::Retry::kEvery5Seconds;
    for (const std::unique_ptr<Display>& d : displays_) {
      if (d->busy) continue;
      const bool retry = d->owes && d->failed &&
                         (every ? now >= d->failed_at + RETRY_EVERY : !d->tried_since_work);
      if (retry && displays_.size() == 1) {
        alone = d.get();
      } else if (retry) {
        start(*d);
      } else if (!d->owes && now >= d->idle_since + CHECK_EVERY) {
        d->busy = true;
        Display* display = d.get();
        d->line->check([this, display](bool reachable) { checked(*display, reachable); });
      }
    }
  }
  for (const std::unique_ptr<Display>& d : displays_) d->tried_since_work = false;
  if (alone) send_alone(lock, *alone);
}

std::optional<Clock::time_point> Delivery::next_due() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Clock::time_point> due;
  if (finished_ || !current_) return due;
  const auto consider = [&due](Clock::time_point t) { due = due ? std::min(*due, t) : t; };
  for (const std::unique_ptr<Display>& d : displays_) {
    if (d->busy) continue;
    if (d->owes && d->failed) {
      if (options_.retry == Options::Retry::kEvery5Seconds) consider(d->failed_at + RETRY_EVERY);
    } else if (!d->owes) {
      consider(d->idle_since + CHECK_EVERY);
    }
  }
  return due;
}

void Delivery::withdraw() {
  std::lock_guard<std::mutex> lock(mutex_);
  current_.reset();
  for (const std::unique_ptr<Display>& d : displays_) {
    d->owes = false;
    d->failed = false;
  }
}

void Delivery::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  wait_until_idle();
}

void Delivery::wait_until_idle() {
  env_.wait_until(Clock::time_point::max(), [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return !busy();
  });
}

bool Delivery::busy() const {
  return std::any_of(displays_.begin(), displays_.end(),
                     [](const std::unique_ptr<Display>& d) { return d->busy; });
}

void Delivery::start(Display& d) {
  d.busy = true;
  d.failed = false;
  const Sending sending{round_, *current_, author_};
  Display* display = &d;
  d.line->send(sending.text, [this, display, sending](const SendResult& result) {
    sent(*display, sending, result);
  });
}

void Delivery::send_alone(std::unique_lock<std::mutex>& lock, Display& d) {
  // A check or a return under way ends first.
  while (d.busy) {
    lock.unlock();
    env_.wait_until(Clock::time_point::max(), [this, &d] {
      std::lock_guard<std::mutex> inner(mutex_);
      return !d.busy;
    });
    lock.lock();
  }
  if (!d.owes || !current_) return;
  d.busy = true;
  const Sending sending{round_, *current_, author_};
  lock.unlock();
  const SendResult result = d.line->send_and_wait(sending.text);
  lock.lock();
  d.busy = false;
  d.idle_since = env_.now();
  settle(d, sending, result);
}

void Delivery::sent(Display& d, const Sending& sending, const SendResult& result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return;
    d.busy = false;
    d.idle_since = env_.now();
    settle(d, sending, result);
    // Behind the others: the newest text goes at once, never a backlog.
    if (displays_.size() > 1 && d.owes && !d.failed && current_) start(d);
  }
  env_.wake();
}

void Delivery::checked(Display& d, bool reachable) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return;
    d.busy = false;
    d.idle_since = env_.now();
    if (!reachable) {
      d.away = true;
      if (!d.failing_since) d.failing_since = env_.now();
    } else if (d.away && current_ && !finished_) {
      // Back after a reboot or a lost network: it shows nothing now.
      d.away = false;
      d.owes = true;
      d.back = true;
    }
    // A text that came during the check goes now; alone, send() sends it.
    if (d.owes && !d.failed && current_ && (d.back || displays_.size() > 1)) start(d);
  }
  env_.wake();
}

void Delivery::settle(Display& d, const Sending& sending, const SendResult& result) {
  const std::string& text = sending.text;
  const uint64_t round = sending.round;
  const bool current = round == round_;
  const bool alone = displays_.size() == 1;
  if (result.taken()) {
    d.failing_since.reset();
    const bool told = d.failures.told(text);
    d.failures.forget();
    // The first take of each text is told, one replaced meanwhile too: the
    // sign showed it. A reset has usually taken the text, and says nothing.
    const bool first = round > told_round_;
    told_round_ = std::max(told_round_, round);
    const bool answered = result.outcome == SendResult::Outcome::kTaken;
    if (answered && (alone || first)) {
      env_.write_line(sent_line(text, sending.author));
    }
    if (!current) return;
    d.owes = false;
    d.failed = false;
    if (!taken_at_) taken_at_ = env_.now();
    if (answered && !alone && (told || d.back)) {
      env_.write_line("Wysłano do " + d.address + " (znów odpowiada): " + text);
    }
    d.back = false;
    return;
  }
  if (!d.failing_since) d.failing_since = env_.now();
  if (current) {
    d.failed = true;
    d.failed_at = env_.now();
    // The same text would be too long again.
    if (!result.worth_retrying()) d.owes = false;
  }
  if (d.failures.worth_telling(text, result)) {
    if (alone) {
      env_.write_line("Błąd wysyłki: " +
                      (options_.name_text_alone ? quoted(text) + ": " : std::string()) +
                      describe(result, d.address));
    } else {
      env_.write_line("Błąd wysyłki do " + d.address + " (" + quoted(text) +
                      "): " + describe(result, ""));
    }
  }
}

std::vector<Delivery::DisplayState> Delivery::states() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DisplayState> states;
  for (const std::unique_ptr<Display>& d : displays_) {
    states.push_back({d->address, d->failing_since});
  }
  return states;
}
