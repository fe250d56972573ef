// The message feed poller of feedtap: polls the JSON feed every few seconds
// and puts each new "message" on the display, remembering the last one sent
// in last_message.txt so that a restart does not send it again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The feed's text taken from a body that came with status 200: the string
// member "message" trimmed of white space, or an empty text when the member is
// missing. nullopt when the body is not valid UTF-8, not JSON, not an object,
// or its "message" is not a string; the caller treats that as a failed poll.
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
// and a cap on the body, http and https only (redirects too, a few at most),
// a new connection for each poll.
http::Client make_feed_client();

// What one cycle hands the next.
struct PollerState {
  // The last text the display took; compared with the feed's text.
  std::string last_message;
  // Whether the last poll could read the feed; unknown before the first.
  std::optional<bool> feed_readable;
};

// One cycle without its wait: polls `server_url` once and, when the feed's
// text is not empty and differs from the last text, sends it to the display
// at `esp32_ip`. Only a text the display took becomes the last text and is
// recorded; after a failed send the same text is tried at the next cycle.
// When polls begin to fail, one line on the error stream says why; when they
// read the feed again, one line says so. Throws only when last_message.txt
// cannot be written.
void poll_once(http::Client& client, const std::string& esp32_ip,
               const std::string& server_url, PollerState& state);

// Polls `server_url` for ever, one cycle (see poll_once) every few seconds,
// starting from the last text `last_message`. Returns only by throwing, when
// last_message.txt cannot be written.
[[noreturn]] void run_poller(const std::string& esp32_ip,
                             const std::string& server_url,
                             std::string last_message);
