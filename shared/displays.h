// The displays a bridge feeds and what each still owes: every text goes to
// all of them at once, and a display that did not take the last text owes it
// until it takes it or a newer text replaces it. A sign and the stream's
// panel (ledsim) are fed together this way; one slow or absent display
// delays none of the others.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/env.h"
#include "shared/report.h"

class Displays {
 public:
  // `addresses` as display_addresses gives them; with none, nothing is sent.
  explicit Displays(std::vector<std::string> addresses = {});

  // Sends `message` to every display in one round (Env::send) and returns
  // whether any took it. With one display the lines are report_send's
  // (`author` and `name_text` as there), a repeated failure told once, as
  // they always were. With several: "Wysłano: " (and " (author)") once,
  // when a display answers; for each display that failed, once per text and
  // reason, "Błąd wysyłki do ADDRESS: TEXT: REASON"; and for a display that
  // takes a text whose failure was told, "Wysłano do ADDRESS: TEXT".
  bool send(Env& env, const std::string& message, int timeout_seconds,
            const std::string& author = "", bool name_text = false);

  // Whether the last text reached a display and another still owes it: the
  // bridge then calls catch_up at its own pace. Never with one display, whose
  // failed text the bridge sends again itself.
  bool lagging() const;

  // Sends the last text again, in one round, to each display that owes it,
  // with send's lines for several displays; nothing unless lagging().
  void catch_up(Env& env, int timeout_seconds);

  // Each display, and since when its sends fail (none while it takes them),
  // for the operator's status.
  struct State {
    std::string address;
    std::optional<Env::Clock::time_point> failing_since;
  };
  std::vector<State> states() const;

 private:
  struct Display {
    std::string address;
    FailureMemory failures;
    bool owes = false;  // has not taken last_
    std::optional<Env::Clock::time_point> failing_since;
  };
  static void note(Env& env, Display& display, const SendResult& result);

  // Notes what became of `display`'s send of last_, and says so.
  void settle(Env& env, Display& display, const SendResult& result);

  std::vector<Display> displays_;
  std::string last_;    // the last text sent
  bool taken_ = false;  // whether any display took last_
};
