#include "shared/display.h"

#include <optional>

#include "shared/console.h"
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

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = s[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != prefix[i]) return false;
  }
  return true;
}

// Setting up libcurl's handles costs more than the whole exchange with a
// display on the local network, so one client serves every send. It still
// opens a new connection for each.
http::Client& display_client(int timeout_seconds) {
  static std::optional<http::Client> client;
  static int client_timeout = 0;
  if (!client || client_timeout != timeout_seconds) {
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
    client.reset();
    client.emplace(options);
    client_timeout = timeout_seconds;
  }
  return *client;
}

}  // namespace

std::string display_address(std::string_view typed) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (starts_with_ignoring_case(typed, scheme)) {
      typed.remove_prefix(scheme.size());
      break;
    }
  }
  while (!typed.empty() && typed.back() == '/') typed.remove_suffix(1);
  return std::string(typed);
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

bool send_to_esp32(const std::string& esp32_ip, const std::string& message,
                   int timeout_seconds) {
  try {
    display_client(timeout_seconds).get("http://" + esp32_ip + display_target(message));
    console::write_line("Wysłano: " + message);
    return true;
  } catch (const http::Error& e) {
    // A display that resets the connection has usually taken the text; it
    // gets no line. Only the system's own error number says "reset": a port
    // or host name holding "10054" must not silence a real failure.
    if (e.kind() == http::Error::Kind::kConnection &&
        platform::is_connection_reset(e.os_error())) {
      return true;
    }
    console::write_line("Błąd wysyłki: " + http::describe(e, esp32_ip));
    return false;
  }
}
