// The queue in front of the sign: texts wait in chat order, each shown text
// stays at least `hold` before the next goes out, and the chat's own
// moderation can drop a waiting text or take the shown one off the sign.
// With a hold the queue waits until the sign has taken the text that went
// out, and the hold runs from then; without one, a newer text goes at once.
// Time is passed in, never read, so tests run it simulated.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "shared/env.h"
#include "streamtap/youtube/chat_item.h"

class SignQueue {
 public:
  using Clock = Env::Clock;

  struct Text {
    std::string text;        // what goes on the sign
    std::string message_id;  // the chat message it came from
    youtube::Author author;
    // How long it stays on the sign before the next text; set by offer().
    std::chrono::seconds hold{0};
    bool by_operator = false;  // typed at the console (jump())
  };

  // `capacity`: how many texts may wait at most.
  SignQueue(std::chrono::seconds hold, size_t capacity);

  // New limits from now on; texts already waiting stay, even past a smaller
  // capacity, and take the new hold, as does the shown text.
  void set_limits(std::chrono::seconds hold, size_t capacity);
  // No hold and no bound for texts offered from now on; those already
  // waiting, and the shown text, keep the hold they were offered under.
  void lift_limits();

  // Puts the text at the end of the queue; false (and nothing kept) when
  // `capacity` texts already wait.
  bool offer(Text text);

  // When the next send is due: nullopt while there is nothing to send, a time
  // not after any `now` when it is due at once.
  std::optional<Clock::time_point> due_at() const;

  // The text to send at `now`, if one is due (an empty text, with no author,
  // clears the sign); from then on it waits for the sign (awaiting()).
  std::optional<Text> take_due(Clock::time_point now);

  // Whether the text last taken waits for the sign to take it.
  bool awaiting() const { return awaiting_; }
  // The sign took the text last taken at `at`: its hold runs from then.
  void taken(Clock::time_point at);
  // The text last taken never reached the sign: nothing holds the sign.
  void missed();

  // What a removal took: the waiting texts, in order (the text awaiting the
  // sign first), and the text it took off the sign, if the sign showed one of
  // theirs.
  struct Removal {
    std::vector<Text> waiting;
    std::optional<Text> shown;
  };

  // A message deleted, or every message of a channel hidden: their texts
  // leave the queue. A shown text of theirs is let go of: the next waiting
  // text is due at once, or else an empty text.
  Removal remove_message(const std::string& message_id);
  Removal remove_author(const std::string& channel_id);

  size_t waiting() const { return queue_.size(); }

  // The operator's own text (a blank too): due at once, ahead of what waits,
  // of any hold and of a pause, then held as any text is, a blank as well.
  // One jumped before it went out is replaced.
  void jump(Text text);
  // While paused nothing waiting is due: only the operator's texts are, and
  // the blank that replaces a text taken off the sign.
  void set_paused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }
  // The operator takes the shown text off the sign: the next waiting text is
  // due at once (while paused, or with none waiting, an empty text); a
  // shown blank, or a text still awaiting the sign (then no longer
  // awaited), is let go of for the next text. Returns what was shown;
  // nullopt when nothing is.
  std::optional<Text> skip();

 private:
  template <typename Match>
  Removal remove(Match match);

  std::chrono::seconds hold_;
  size_t capacity_;
  std::deque<Text> queue_;
  std::optional<Text> shown_;  // on the sign since shown_at_
  Clock::time_point shown_at_{};
  bool clear_ = false;  // the sign shows a removed text: replace it at once
  bool awaiting_ = false;  // shown_ went out, and the sign has not taken it
  std::optional<Text> jumped_;  // the operator's, due at once
  bool paused_ = false;
};
