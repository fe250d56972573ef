// One display's own line: its sends and reachability checks, one at a time,
// run apart from the caller, so that a slow or silent display holds up no
// other display and no reading of the chat or the feed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shared/display.h"

class DisplayLine {
 public:
  // Waits for an exchange under way to end (at most twice the time-out);
  // its `done` may still be called meanwhile.
  virtual ~DisplayLine() = default;

  // Starts one display request of `message` (send_to_esp32); `done` gets
  // what became of it, once, on the line's own thread. Only while nothing
  // else is under way on the line.
  virtual void send(const std::string& message, std::function<void(const SendResult&)> done) = 0;

  // The same, on the caller's thread: returns once the exchange has ended.
  virtual SendResult send_and_wait(const std::string& message) = 0;

  // Starts a check that the display's address takes a TCP connection (closed
  // at once, nothing sent), bounded by the time-out; `done` gets whether it
  // did, once, on the line's own thread. Only while nothing is under way.
  virtual void check(std::function<void(bool reachable)> done) = 0;
};

// The line to the real display at `address`: one thread of its own, joined
// when the line is destroyed.
std::unique_ptr<DisplayLine> real_display_line(const std::string& address, int timeout_seconds);
