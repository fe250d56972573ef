// The message feed poller of feedtap: reads the JSON feed every few seconds
// and puts each new "message" on the display, remembering the last one sent
// in last_message.txt so that a restart does not send it again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "feedtap/feed_source.h"

// The feed's text taken from a body that came with status 200, or from the
// feed file: the string member "message" trimmed of white space. nullopt when
// the body is not valid UTF-8, not JSON, nested deeper than any feed is, not
// an object, or its "message" is missing or not a string; the caller treats
// that as a failed poll.
std::optional<std::string> feed_message(std::string_view body);

// The last text sent, trimmed, from last_message.txt; empty when the file does
// not exist. Throws std::runtime_error when it cannot be read.
std::string read_last_message();

// Replaces last_message.txt with `message` exactly, nothing added. Ctrl+C
// cannot cut the write. Throws std::runtime_error when it cannot be written.
void save_last_message(const std::string& message);

namespace http {
class Client;
}

// The client every poll goes through: the poll time-out, an overall deadline
// and a cap on the body, http and https only, redirects within the feed's
// host only (a few at most), a new connection for each poll.
http::Client make_feed_client();

// What one cycle hands the next.
struct PollerState {
  // The last text the display took; compared with the feed's text.
  std::string last_message;
  // Whether the last poll could read the feed; unknown before the first.
  std::optional<bool> feed_readable;
  // The text whose send last failed and why (as send_failure_key gives it);
  // empty once the display took a text.
  std::string failed_text;
  std::string failed_because;
};

// One cycle without its wait: reads `feed` once (a GET through `client`, or
// the file) and, when the feed's text is not empty and differs from the last
// text, sends it to the display at `esp32_ip`. Only a text the display took
// becomes the last text and is recorded; after a failed send the same text is
// tried at the next cycle. A failed send writes its "Błąd wysyłki: " line only
// when the text or the reason differs from the last failure's. When polls
// begin to fail, one line on the error stream says why; when they read the
// feed again, one line says so. A text over 1,000 characters fails the poll
// so: it is neither sent nor recorded. Throws only when last_message.txt
// cannot be written.
void poll_once(http::Client& client, const std::string& esp32_ip, const FeedSource& feed,
               PollerState& state);

// A send failure's description with what differs between two tries of the
// same failure (libcurl's elapsed times, "after 0 ms" then "after 1 ms")
// taken out: each run of digits reads as one "#".
std::string send_failure_key(std::string_view failure);

// How run_poller paces its cycles; the defaults are the program's.
struct PollerOptions {
  using Clock = std::chrono::steady_clock;

  // The pause after each cycle, before the next one.
  std::chrono::milliseconds interval{3000};
  // The clock the pause is measured by, and the way of waiting until a point
  // of it; empty: the steady clock and a real sleep. Tests run simulated time
  // through them.
  std::function<Clock::time_point()> now;
  std::function<void(Clock::time_point)> sleep_until;
  // The number of cycles to run; 0: for ever.
  size_t cycles = 0;
};

// Reads `feed` one cycle (see poll_once) at a time with a pause of
// options.interval after each, starting from the last text `last_message`.
// Returns after options.cycles cycles, the last without its pause; otherwise
// only by throwing, when last_message.txt cannot be written.
void run_poller(const std::string& esp32_ip, const FeedSource& feed, std::string last_message,
                const PollerOptions& options = PollerOptions());
