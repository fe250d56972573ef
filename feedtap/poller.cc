#include "feedtap/poller.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "shared/console.h"
#include "shared/display.h"
#include "shared/http.h"
#include "shared/text.h"
#include "shared/text_file.h"

namespace {

const char* const LAST_MESSAGE_FILE = "last_message.txt";
const int POLL_TIMEOUT_SECONDS = 5;
// A feed that trickles bytes or never stops must not hold the loop or fill
// memory: no real text.json comes near these.
const int POLL_DEADLINE_SECONDS = 30;
const size_t MAX_FEED_BYTES = 1024 * 1024;
const int SEND_TIMEOUT_SECONDS = 5;
const long STATUS_OK = 200;
// Redirects are followed as a browser would, but never endlessly.
const int MAX_REDIRECTS = 5;
const std::chrono::seconds POLL_INTERVAL{3};

const char* const FEED_FAILING = "Nie można odczytać wiadomości: ";
const char* const FEED_READABLE_AGAIN = "Wiadomość znów jest odczytywana.";
const char* const NOT_A_FEED =
    "odpowiedź nie jest obiektem JSON z tekstem \"message\"";

// The feed's text, or why the poll failed.
struct Poll {
  std::optional<std::string> message;
  std::string failure;
};

Poll poll_feed(http::Client& client, const std::string& server_url) {
  try {
    const http::Response response = client.get(server_url);
    if (response.status != STATUS_OK) {
      return {std::nullopt, "HTTP " + std::to_string(response.status)};
    }
    std::optional<std::string> message = feed_message(response.body);
    if (!message) return {std::nullopt, NOT_A_FEED};
    return {std::move(message), std::string()};
  } catch (const http::Error& e) {
    return {std::nullopt, http::describe(e, server_url)};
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

}  // namespace

std::optional<std::string> feed_message(std::string_view body) {
  // Checked up front so that no byte outside JSON strings slips through
  // unchecked either.
  if (!text::is_valid_utf8(body)) return std::nullopt;
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto member = document.find("message");
  if (member == document.end()) return std::string();
  if (!member->is_string()) return std::nullopt;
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

void poll_once(http::Client& client, const std::string& esp32_ip,
               const std::string& server_url, PollerState& state) {
  const Poll poll = poll_feed(client, server_url);
  report_feed_state(poll, state.feed_readable);
  const std::optional<std::string>& message = poll.message;
  if (message && !message->empty() && *message != state.last_message &&
      send_to_esp32(esp32_ip, *message, SEND_TIMEOUT_SECONDS)) {
    state.last_message = *message;
    save_last_message(state.last_message);
  }
}

void run_poller(const std::string& esp32_ip, const std::string& server_url,
                std::string last_message) {
  http::Client client = make_feed_client();
  PollerState state{std::move(last_message), std::nullopt};
  for (;;) {
    poll_once(client, esp32_ip, server_url, state);
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}
