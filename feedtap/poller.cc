#include "feedtap/poller.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "shared/console.h"
#include "shared/display.h"
#include "shared/http.h"
#include "shared/platform.h"
#include "shared/text.h"
#include "shared/text_file.h"

namespace {

const char* const LAST_MESSAGE_FILE = "last_message.txt";
const int POLL_TIMEOUT_SECONDS = 5;
// A feed that trickles bytes or never stops must not hold the loop or fill
// memory: no real text.json comes near these.
const int POLL_DEADLINE_SECONDS = 30;
// Every document is a tree of nodes many times its text's size; a feed of
// nothing but "[" must not build a million of them. Real feeds nest a few
// levels.
const int MAX_FEED_DEPTH = 32;
const int SEND_TIMEOUT_SECONDS = 5;
const long STATUS_OK = 200;
// Redirects are followed as a browser would, but never endlessly.
const int MAX_REDIRECTS = 5;

const char* const FEED_FAILING = "Nie można odczytać wiadomości: ";
const char* const FEED_READABLE_AGAIN = "Wiadomość znów jest odczytywana.";
const char* const NOT_A_FEED =
    "odpowiedź nie jest obiektem JSON z tekstem \"message\"";

// The feed's text, or why the poll failed.
struct Poll {
  std::optional<std::string> message;
  std::string failure;
};

Poll parsed(const std::string& body) {
  std::optional<std::string> message = feed_message(body);
  if (!message) return {std::nullopt, NOT_A_FEED};
  return {std::move(message), std::string()};
}

Poll poll_url(http::Client& client, const std::string& url) {
  try {
    const http::Response response = client.get(url);
    if (response.status != STATUS_OK) {
      return {std::nullopt, "HTTP " + std::to_string(response.status)};
    }
    return parsed(response.body);
  } catch (const http::Error& e) {
    return {std::nullopt, http::describe(e, url)};
  }
}

// A file being written may be read cut or empty: it fails as a bad body
// does, and the next poll reads it whole.
Poll poll_file(const std::string& path) {
  try {
    // The operator named this file: a link in its place leads where they meant.
    const std::optional<std::string> content =
        platform::read_file(path, MAX_FEED_BYTES, platform::Links::kAny);
    if (!content) return {std::nullopt, "brak pliku " + path};
    return parsed(*content);
  } catch (const std::runtime_error& e) {
    return {std::nullopt, e.what()};
  }
}

// One line when the feed turns unreadable or readable, none while it stays so.
void report_feed_state(const Poll& poll, std::optional<bool>& feed_readable) {
  const bool readable = poll.message.has_value();
  if (feed_readable == readable) return;
  if (!readable) {
    console::write_error(FEED_FAILING + poll.failure);
  } else if (feed_readable.has_value()) {
    console::write_error(FEED_READABLE_AGAIN);
  }
  feed_readable = readable;
}

// Sends `message` and says a failure only when it is new: another text, or
// another reason. Returns whether the display took the text.
bool send(const std::string& esp32_ip, const std::string& message, PollerState& state) {
  const std::optional<std::string> failure =
      try_send_to_esp32(esp32_ip, message, SEND_TIMEOUT_SECONDS);
  if (!failure) {
    state.failed_text.clear();
    state.failed_because.clear();
    return true;
  }
  std::string key = send_failure_key(*failure);
  if (message != state.failed_text || key != state.failed_because) {
    console::write_line("Błąd wysyłki: " + *failure);
    state.failed_text = message;
    state.failed_because = std::move(key);
  }
  return false;
}

struct TooDeep {};

}  // namespace

std::optional<std::string> feed_message(std::string_view body) {
  // Checked up front so that no byte outside JSON strings slips through
  // unchecked either.
  if (!text::is_valid_utf8(body)) return std::nullopt;
  using Event = nlohmann::json::parse_event_t;
  const auto bounded = [](int depth, Event event, nlohmann::json&) {
    if ((event == Event::object_start || event == Event::array_start) &&
        depth >= MAX_FEED_DEPTH) {
      throw TooDeep();
    }
    return true;
  };
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body, bounded, false);
  } catch (const TooDeep&) {
    return std::nullopt;
  }
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto member = document.find("message");
  if (member == document.end() || !member->is_string()) return std::nullopt;
  return text::trim(member->get_ref<const std::string&>());
}

std::string read_last_message() {
  return text::trim(text_file::read(LAST_MESSAGE_FILE).value_or(std::string()));
}

void save_last_message(const std::string& message) {
  text_file::write(LAST_MESSAGE_FILE, message);
}

http::Client make_feed_client() {
  http::Options options;
  options.timeout_seconds = POLL_TIMEOUT_SECONDS;
  options.deadline_seconds = POLL_DEADLINE_SECONDS;
  options.max_body_bytes = MAX_FEED_BYTES;
  options.protocols = "http,https";
  options.max_redirects = MAX_REDIRECTS;
  options.keep_alive = false;
  return http::Client(options);
}

void poll_once(http::Client& client, const std::string& esp32_ip, const FeedSource& feed,
               PollerState& state) {
  const Poll poll = feed.kind == FeedSource::Kind::kFile ? poll_file(feed.location)
                                                         : poll_url(client, feed.location);
  report_feed_state(poll, state.feed_readable);
  const std::optional<std::string>& message = poll.message;
  if (message && !message->empty() && *message != state.last_message &&
      send(esp32_ip, *message, state)) {
    state.last_message = *message;
    save_last_message(state.last_message);
  }
}

std::string send_failure_key(std::string_view failure) {
  std::string key;
  for (size_t i = 0; i < failure.size(); ++i) {
    const bool digit = failure[i] >= '0' && failure[i] <= '9';
    if (!digit) {
      key += failure[i];
    } else if (i == 0 || failure[i - 1] < '0' || failure[i - 1] > '9') {
      key += '#';
    }
  }
  return key;
}

void run_poller(const std::string& esp32_ip, const FeedSource& feed, std::string last_message,
                const PollerOptions& options) {
  using Clock = PollerOptions::Clock;
  const auto now = [&options] { return options.now ? options.now() : Clock::now(); };
  const auto sleep_until = [&options](Clock::time_point until) {
    if (options.sleep_until) {
      options.sleep_until(until);
    } else {
      std::this_thread::sleep_until(until);
    }
  };
  http::Client client = make_feed_client();
  PollerState state;
  state.last_message = std::move(last_message);
  for (size_t cycle = 1;; ++cycle) {
    poll_once(client, esp32_ip, feed, state);
    if (cycle == options.cycles) return;
    sleep_until(now() + options.interval);
  }
}
