#include "shared/display.h"

#include <optional>

#include "shared/http.h"
#include "shared/platform.h"

namespace {

const char* const TARGET_HEAD = "//&MSG=";
const char* const TARGET_TAIL = "/&";
// The display's answer is never looked at: a few KB of it are read, and a
// display that trickles or never stops holds a send for at most twice T.
const size_t MAX_ANSWER_BYTES = 4 * 1024;
const int DEADLINE_PER_TIMEOUT = 2;

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// Answers that say the display did not take the text: busy, too many
// requests, and a target too long for it.
const long STATUS_BUSY = 503;
const long STATUS_TOO_MANY = 429;
const long STATUS_TOO_LONG = 414;

}  // namespace

http::Client display_client(int timeout_seconds) {
  http::Options options;
  options.timeout_seconds = timeout_seconds;
  options.protocols = "http";
  options.path_as_is = true;
  options.max_body_bytes = MAX_ANSWER_BYTES;
  options.deadline_seconds = DEADLINE_PER_TIMEOUT * timeout_seconds;
  // Its status line came: the display has read the request and taken the
  // text, whatever becomes of the body.
  options.keep_cut_answer = true;
  // The display is on the local network; a proxy set for the web would
  // swallow the text and answer for it.
  options.use_proxy = false;
  return http::Client(options);
}

SendResult send_to_esp32(http::Client& client, const std::string& esp32_ip,
                         const std::string& message) {
  SendResult result;
  try {
    const long status = client.get("http://" + esp32_ip + display_target(message)).status;
    if (status == STATUS_BUSY || status == STATUS_TOO_MANY || status == STATUS_TOO_LONG) {
      result.outcome = SendResult::Outcome::kDeclined;
      result.status = status;
    }
  } catch (const http::Error& e) {
    // Only the system's own error number says "reset": a port or host name
    // holding "10054" must not silence a real failure.
    if (e.kind() == http::Error::Kind::kConnection &&
        platform::is_connection_reset(e.os_error())) {
      result.outcome = SendResult::Outcome::kReset;
      return result;
    }
    result.outcome = SendResult::Outcome::kFailed;
    result.kind = e.kind();
    result.cause = e.cause();
    result.os_error = e.os_error();
    result.code = e.code();
    result.detail = e.what();
  }
  return result;
}


std::string display_target(std::string_view message) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string target = TARGET_HEAD;
  target.reserve(target.size() + message.size() * 3 + 2);
  for (const char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      target += ch;
    } else {
      target += '%';
      target += HEX[c >> 4];
      target += HEX[c & 0x0F];
    }
  }
  target += TARGET_TAIL;
  return target;
}

SendResult send_to_esp32(const std::string& esp32_ip, const std::string& message,
                         int timeout_seconds) {
  // Setting up libcurl's handles costs more than a whole exchange with a
  // display on the local network: one client serves every call.
  static std::optional<http::Client> client;
  static int client_timeout = 0;
  if (!client || client_timeout != timeout_seconds) {
    client.emplace(display_client(timeout_seconds));
    client_timeout = timeout_seconds;
  }
  return send_to_esp32(*client, esp32_ip, message);
}
