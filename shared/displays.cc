/*
 * Feeds one text to several displays and remembers which of them still lack it. send() records the
 * text and the round's outcome, lagging() reads that record, and catch_up() resends only to
 * displays marked as owing. Answers are matched to displays by position. With several displays,
 * both sending paths end in settle(), which updates the debt before wording the outcome.
 */
#include "shared/displays.h"

#include <utility>

Displays::Displays(std::vector<std::string> addresses) {
  for (std::string& address : addresses) displays_.push_back({std::move(address), {}, false, {}});
}

bool Displays::send(Env& env, const std::string& message, int timeout_seconds,
                    const std::string& author, bool name_text) {
  last_ = message;
  taken_ = false;
  if (displays_.empty()) return false;
  std::vector<std::string> addresses;
  for (const Display& d : displays_) addresses.push_back(d.address);
  const std::vector<SendResult> results = env.send(addresses, message, timeout_seconds);
  // taken() also holds for a reset, which the kTaken test below leaves out, so a round can succeed
  // without printing a line.
  for (const SendResult& result : results) taken_ = taken_ || result.taken();
  if (displays_.size() == 1) {
    Display& only = displays_.front();
    only.owes = !results.front().taken();
    note(env, only, results.front());
    if (only.failures.worth_telling(message, results.front())) {
      report_send(env, only.address, message, results.front(), author, name_text);
    }
    return taken_;
  }
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].outcome == SendResult::Outcome::kTaken) {
      report_send(env, displays_[i].address, message, results[i], author);
      break;
    }
  }
  // Runs after the loop above so that the line for the text taken precedes those about failures.
  for (size_t i = 0; i < results.size(); ++i) settle(env, displays_[i], results[i]);
  return taken_;
}

bool Displays::lagging() const {
  // Owing alone is not lagging: after a round nobody took, every display owes the text and this is
  // still false.
  if (!taken_) return false;
  for (const Display& d : displays_) {
    if (d.owes) return true;
  }
  return false;
}

void Displays::catch_up(Env& env, int timeout_seconds) {
  if (!lagging()) return;
  std::vector<std::string> addresses;
  // Keeps results[i] paired with its display once those owing nothing are skipped; displays_ does
  // not grow here, so the pointers hold.
  std::vector<Display*> owing;
  for (Display& d : displays_) {
    if (!d.owes) continue;
    addresses.push_back(d.address);
    owing.push_back(&d);
  }
  const std::vector<SendResult> results = env.send(addresses, last_, timeout_seconds);
  for (size_t i = 0; i < results.size(); ++i) settle(env, *owing[i], results[i]);
}

void Displays::note(Env& env, Display& display, const SendResult& result) {
  if (result.taken()) {
    display.failing_since.reset();
  } else if (!display.failing_since) {
    // Set only by the first failure in a row, so repeats keep the start of the outage.
    display.failing_since = env.now();
  }
}

std::vector<Displays::State> Displays::states() const {
  std::vector<State> states;
  for (const Display& d : displays_) states.push_back({d.address, d.failing_since});
  return states;
}

void Displays::settle(Env& env, Display& display, const SendResult& result) {
  display.owes = !result.taken();
  note(env, display, result);
  if (display.owes) {
    if (display.failures.worth_telling(last_, result)) {
      env.write_line("Błąd wysyłki do " + display.address + ": " + last_ + ": " +
                     describe(result, display.address));
    }
    return;
  }
  // Back after its failure was told; a reset, as always, says nothing.
  const bool back = display.failures.told(last_) && result.outcome == SendResult::Outcome::kTaken;
  // Must come after told() above, whose answer it would wipe.
  display.failures.worth_telling(last_, result);  // a text taken clears the memory
  if (back) env.write_line("Wysłano do " + display.address + ": " + last_);
}
