#include "shared/display.h"

#include <cstring>

#include "shared/console.h"
#include "shared/http.h"
#include "shared/platform.h"

namespace {

const char* const TARGET_HEAD = "//&MSG=";
const char* const TARGET_TAIL = "/&";

bool passes_unencoded(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || (c != 0 && std::strchr("-._~!$&'()*+,;=:@/?", c));
}

}  // namespace

std::string display_target(std::string_view message) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string target = TARGET_HEAD;
  target.reserve(target.size() + message.size() * 3 + 2);
  for (const char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (passes_unencoded(c)) {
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

void send_to_esp32(const std::string& esp32_ip, const std::string& message,
                   int timeout_seconds) {
  http::Options options;
  options.timeout_seconds = timeout_seconds;
  options.protocols = "http";
  options.path_as_is = true;
  try {
    http::Client client(options);
    client.get("http://" + esp32_ip + display_target(message));
    console::write_line("Wysłano: " + message);
  } catch (const http::Error& e) {
    // A display that resets the connection has usually taken the text; it
    // gets no line, as on Windows where the reset's text carries 10054.
    const bool reset = e.kind() == http::Error::Kind::kConnection &&
                       (platform::is_connection_reset(e.os_error()) ||
                        std::strstr(e.what(), "10054") != nullptr);
    if (!reset) console::write_line(std::string("Błąd wysyłki: ") + e.what());
  }
}
