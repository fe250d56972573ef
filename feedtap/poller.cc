#include "feedtap/poller.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "shared/display.h"
#include "shared/http.h"
#include "shared/text.h"
#include "shared/text_file.h"

namespace {

const char* const LAST_MESSAGE_FILE = "last_message.txt";
const int POLL_TIMEOUT_SECONDS = 5;
const int SEND_TIMEOUT_SECONDS = 5;
const long STATUS_OK = 200;
// Redirects are followed as a browser would, but never endlessly.
const int MAX_REDIRECTS = 5;
const std::chrono::seconds POLL_INTERVAL{3};

// The feed's text, or nullopt for a poll that failed in any way.
std::optional<std::string> poll_feed(http::Client& client,
                                     const std::string& server_url) {
  try {
    const http::Response response = client.get(server_url);
    if (response.status != STATUS_OK) return std::nullopt;
    return feed_message(response.body);
  } catch (const http::Error&) {
    return std::nullopt;
  }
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
  options.protocols = "http,https";
  options.max_redirects = MAX_REDIRECTS;
  options.keep_alive = false;
  return http::Client(options);
}

void poll_once(http::Client& client, const std::string& esp32_ip,
               const std::string& server_url, std::string& last_message) {
  const std::optional<std::string> message = poll_feed(client, server_url);
  if (message && !message->empty() && *message != last_message) {
    send_to_esp32(esp32_ip, *message, SEND_TIMEOUT_SECONDS);
    // Recorded whatever the send's outcome: a failed send is not retried.
    last_message = *message;
    save_last_message(last_message);
  }
}

void run_poller(const std::string& esp32_ip, const std::string& server_url,
                std::string last_message) {
  http::Client client = make_feed_client();
  for (;;) {
    poll_once(client, esp32_ip, server_url, last_message);
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}
