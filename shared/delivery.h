// The one owner of getting the current text onto every display: what each
// display still owes, when each is tried again, what each last failed with,
// whether a display that went away came back, and every send line. Each
// display is sent to on its own line (Env::display_line), so a slow, silent
// or absent display delays no other display's copy, nor the bridge.
//
// A display that is behind gets only the newest text: a send under way ends
// (or times out) first, then the newest text goes. One that failed is tried
// again 5 s after its failure, or at each work() (feedtap: each poll), as
// Options::retry says. An idle display (nothing sent for 5 s) is checked about every
// 5 s by a TCP connect; one found away and then back gets the current text.
//
// With one display, send() and the retries of work() return once the send
// has ended, and the lines are the single display's ("Wysłano: TEXT",
// "Błąd wysyłki: REASON"), so that a bridge with one display paces itself
// on it. With several: "Wysłano: TEXT" when the first display takes it,
// "Błąd wysyłki do ADDRESS („TEXT”): REASON" for each display that failed
// (a repeat of the same text and reason told once), and
// "Wysłano do ADDRESS (znów odpowiada): TEXT" when one that failed or went
// away takes it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/env.h"

class Delivery {
 public:
  using Clock = Env::Clock;

  struct Options {
    // The display request's time-out, T.
    int timeout_seconds = 1;
    // When a display that failed is tried again: 5 s after the failure (a
    // chat bridge), or at each work() call but the one right after its send
    // (a bridge that polls: at each poll).
    enum class Retry { kEvery5Seconds, kAtEachWork };
    Retry retry = Retry::kEvery5Seconds;
    // With one display, its failure line names the text:
    // "Błąd wysyłki: „TEXT”: REASON".
    bool name_text_alone = false;
  };

  // `addresses` as display_addresses gives them, each display assumed to show
  // `shown` when given (the text taken before a restart).
  Delivery(Env& env, const std::vector<std::string>& addresses, Options options,
           std::optional<std::string> shown = std::nullopt);
  // Waits for the sends and checks under way (each at most twice T); their
  // lines may still be written.
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Makes `text` the current text, owed by every display, even one that has
  // it; its line names `author` when given.
  void send(const std::string& text, const std::string& author = "");

  // The current text, once one is sent (or shown from the start).
  std::optional<std::string> current() const;

  // When a display first took the current text; none before.
  std::optional<Clock::time_point> taken_at() const;

  // Starts what is due: retries and checks.
  void work();

  // When work() next has something to do; none while nothing is planned.
  std::optional<Clock::time_point> next_due() const;

  // The current text, which no display took, is given up: no display owes it.
  void withdraw();

  // From now on nothing is retried nor checked; waits (on the Env's clock)
  // until no send is under way. For the end of a run.
  void finish();

  // Waits until no send is under way.
  void wait_until_idle();

  // Each display, and since when it has taken no text (a failed send, or a
  // check that found nothing); none while it takes them. For /stan.
  struct DisplayState {
    std::string address;
    std::optional<Clock::time_point> failing_since;
  };
  std::vector<DisplayState> states() const;

 private:
  struct Display;
  // A text on its way: the current one while `round` is round_.
  struct Sending {
    uint64_t round;
    std::string text;
    std::string author;
  };

  // These run with mutex_ held, but sent() and checked(), which take it.
  void start(Display& d);
  void send_alone(std::unique_lock<std::mutex>& lock, Display& d);
  // Notes what became of `d`'s send, and says so.
  void settle(Display& d, const Sending& sending, const SendResult& result);
  void sent(Display& d, const Sending& sending, const SendResult& result);
  void checked(Display& d, bool reachable);
  bool busy() const;  // with mutex_ held

  Env& env_;
  const Options options_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Display>> displays_;
  std::optional<std::string> current_;
  std::string author_;
  uint64_t round_ = 0;  // counts the texts sent
  uint64_t told_round_ = 0;  // the last text whose first take was told
  std::optional<Clock::time_point> taken_at_;
  bool finished_ = false;
  bool closing_ = false;
};
