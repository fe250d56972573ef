// The message feed poller of feedtap: reads the JSON feed every few seconds
// and puts each new "message" on the display, remembering the last one sent
// in last_message.txt so that a restart does not send it again.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feedtap/feed_source.h"
#include "shared/delivery.h"
#include "shared/env.h"
#include "shared/platform.h"

// The feed's text taken from a body that came with status 200, or from the
// feed file: the string member "message" trimmed of white space. nullopt when
// the body is not valid UTF-8, not JSON, nested deeper than any feed is, not
// an object, or its "message" is missing or not a string; the caller treats
// that as a failed poll.
std::optional<std::string> feed_message(std::string_view body);

// The last text sent, trimmed, from the last-message file at `path`; empty
// when the file does not exist. Throws std::runtime_error when it cannot be
// read.
std::string read_last_message(const std::string& path);

// Replaces the last-message file at `path` with `message` exactly, nothing
// added, readable by others no further than `others_access` allows (see
// platform::read_file). Ctrl+C cannot cut the write. Throws
// std::runtime_error when it cannot be written.
void save_last_message(const std::string& path, const std::string& message,
                       unsigned others_access = platform::OTHERS_ANY);

namespace http {
class Client;
}

// The client every poll goes through: the poll time-out, an overall deadline
// and a cap on the body, http and https only, redirects within the feed's
// host only (a few at most), a new connection for each poll.
http::Client make_feed_client();

// The Delivery feedtap sends through: a time-out of 5 s, a display that
// failed tried again at each poll, each display assumed to show
// `last_message` (when there is one) from the run before.
std::unique_ptr<Delivery> feed_delivery(Env& env, const std::vector<std::string>& displays,
                                        const std::string& last_message);

// What one cycle hands the next.
struct PollerState {
  // Where the last text is recorded (a path, as Env::file_path gives it).
  std::string last_message_file;
  // The last text a display took, as recorded.
  std::string last_message;
  // Whether the last poll could read the feed; unknown before the first.
  std::optional<bool> feed_readable;
  // Where texts go (feed_delivery).
  std::unique_ptr<Delivery> delivery;
  // How far others may read the record: no further than the feed file
  // (platform::read_file).
  unsigned others_access = platform::OTHERS_ANY;

  // For the operator's commands (typed at the console):
  // whether the feed's changes are held back (/pauza);
  bool paused = false;
  // whether the delivery's current text is the operator's (a text or a
  // blank), and the feed's text current before it;
  bool operator_current = false;
  std::optional<std::string> feed_current;
  // the feed's text as last read, sent by /dalej when the sign shows another;
  std::optional<std::string> feed_text;
  // since when the feed has been readable, or not, and why not (/stan);
  Env::Clock::time_point feed_since{};
  std::string feed_problem;
  // what the sign shows, whose it is ("operator" or none) and since when.
  struct SignText {
    std::string text, author;
    Env::Clock::time_point since;
  };
  std::optional<SignText> on_sign;
};

// One cycle without its wait: reads `feed` once (a GET through `client`, or
// the file) and, when the feed's text is not empty and differs from the
// current text of state.delivery, sends it; then lets the delivery try again
// a display that failed (Delivery::work), as each poll does. A text a
// display took becomes the last text and is recorded (see record_taken),
// readable by others no further than the feed file was. When the
// last-message file is gone, the feed's text counts as new. When polls begin
// to fail, one line on the error stream says why; when they read the feed
// again, one line says so. A text over 1,000 characters, or one whose request
// line would pass the display's 8 KB, fails the poll so: it is neither sent
// nor recorded. Lines and sends go through `env`.
// Throws only when the last-message file cannot be read or written.
void poll_once(Env& env, http::Client& client, const FeedSource& feed, PollerState& state);

// Records the current text as the last text once a display has taken it;
// nothing when it is recorded already. Throws when it cannot be written.
void record_taken(PollerState& state);

// How run_poller paces its cycles; the defaults are the program's.
struct PollerOptions {
  // The pause after each cycle, before the next one, on the env's clock.
  std::chrono::milliseconds interval{3000};
  // The number of cycles to run; 0: for ever.
  size_t cycles = 0;
};

// Does what each line the operator typed since says (read_operator_line):
// a text goes on the sign at once ("Wysłano: TEXT (operator)") and stays
// until the feed's text changes; /czysc blanks the sign; /pauza holds back
// the feed's changes until /dalej, which sends the feed's text if the sign
// shows another; /stan, /pomoc and the rest answer on the console.
void obey_typed_lines(Env& env, PollerState& state);

// Reads `feed` one cycle (see poll_once) at a time with a pause of
// options.interval after each, sending to `displays` (as display_addresses
// gives them), starting from the last text `last_message`, recorded in the
// file at `last_message_file` as soon as a display takes a text, during the
// pause too. Lines the operator types are obeyed as they come, during the
// pause, and right after a poll or a send under way. With one display a
// cycle waits for its send, so that a slow sign slows the polls rather than
// piling texts up. Returns after options.cycles cycles, the last
// without its pause; otherwise only by throwing, when the last-message file
// cannot be written.
void run_poller(Env& env, const std::vector<std::string>& displays, const FeedSource& feed,
                const std::string& last_message_file, std::string last_message,
                const PollerOptions& options = PollerOptions());
