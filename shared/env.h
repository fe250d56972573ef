// The world a bridge runs in: the clock and its waits, the console (and the
// lines typed at it), the display, and where the files it keeps live. Its
// tests put a simulated one in its place (testing/sim_env.h), which runs in
// simulated time and records every line and send; the programs use
// system_env(). Reading and writing files, and HTTP to YouTube and to the
// feed, stay real by design: tests give them temporary folders and fakes on
// loopback, so that what they prove is the code that runs.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/display_line.h"

class Env {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Env() = default;

  virtual Clock::time_point now() = 0;
  // Returns once now() has reached `t`; at once when it has.
  virtual void sleep_until(Clock::time_point t) = 0;
  // The same, but returns as soon as `ready()` holds: it is asked at once
  // and again after each wake(). `ready` must not wait nor call wake().
  virtual void wait_until(Clock::time_point t, const std::function<bool()>& ready) = 0;
  // Has a wait_until under way ask its `ready` again; callable from any
  // thread.
  virtual void wake() = 0;

  // One console line on standard output, or on the error stream, written at
  // once and made safe for a terminal (console::write_line).
  virtual void write_line(std::string_view line) = 0;
  virtual void write_error(std::string_view line) = 0;

  // The line to the display at `address` (see DisplayLine), with the
  // display request's time-out.
  virtual std::unique_ptr<DisplayLine> display_line(const std::string& address,
                                                    int timeout_seconds) = 0;

  // The lines the operator types at the running console, for the bridge's
  // commands: the oldest one not taken yet, as typed (UTF-8, without its
  // line break), or nullopt. None ever come unless standard input is a
  // terminal; the first call of either starts listening to it, so call
  // neither before the start-up dialogue has ended. By default: none.
  virtual std::optional<std::string> typed_line();
  // Whether a typed line waits. A line typed during a wait_until wakes it,
  // so a `ready` that asks this ends the wait for the line.
  virtual bool typed_line_waiting();

  // A moment given in seconds since the epoch, as the operator's clock on
  // the wall shows it: "2026-12-18 20:00", in the zone of local_parts; "?"
  // when it cannot be converted.
  std::string local_time(long long unix_seconds);
  // The moment broken down in the local time zone; nothing when the system
  // cannot convert it.
  virtual std::optional<std::tm> local_parts(long long unix_seconds);

  // Where the bridge's file called `name` lives: for the programs, `name`
  // itself, in the working directory.
  virtual std::string file_path(const std::string& name) const = 0;
};

// The real world: the steady clock, real sleeps, the process's console,
// HTTP to the display and the working directory.
Env& system_env();
