#include "shared/display.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "shared/http.h"
#include "shared/platform.h"
#include "shared/text.h"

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

// Setting up libcurl's handles costs more than the whole exchange with a
// display on the local network, so one client serves every send to the
// first display of a round, and one each the others, in turn. Each still
// opens a new connection for every send. A client is used by one thread at
// a time: the round's thread for its display.
std::vector<http::Client>& display_clients(size_t count, int timeout_seconds) {
  static std::vector<http::Client> clients;
  static int clients_timeout = 0;
  if (clients_timeout != timeout_seconds) {
    clients.clear();
    clients_timeout = timeout_seconds;
  }
  if (clients.size() < count) {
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
    clients.reserve(count);
    while (clients.size() < count) clients.emplace_back(options);
  }
  return clients;
}

SendResult send_with(http::Client& client, const std::string& esp32_ip,
                     const std::string& message) {
  SendResult result;
  try {
    client.get("http://" + esp32_ip + display_target(message));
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

// Joins every thread started, however the round ends.
class JoinedThreads {
 public:
  JoinedThreads() = default;
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;
  ~JoinedThreads() {
    for (std::thread& t : threads_) t.join();
  }
  template <typename F>
  void start(F f) {
    threads_.emplace_back(std::move(f));
  }
  void reserve(size_t n) { threads_.reserve(n); }

 private:
  std::vector<std::thread> threads_;
};

const char* const BAD_ONE_OF_SEVERAL = "Nieprawidłowy adres ledomata: „";

bool is_port_alone(std::string_view item) {
  if (item.empty()) return false;
  for (const char c : item) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool same_address(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (text::lower_ascii(a[i]) != text::lower_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string display_address(std::string_view typed) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (text::starts_with_ignoring_case(typed, scheme)) {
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

SendResult send_to_esp32(const std::string& esp32_ip, const std::string& message,
                         int timeout_seconds) {
  return send_with(display_clients(1, timeout_seconds).front(), esp32_ip, message);
}

std::vector<SendResult> send_to_displays(const std::vector<std::string>& addresses,
                                         const std::string& message, int timeout_seconds) {
  if (addresses.size() == 1) return {send_to_esp32(addresses.front(), message, timeout_seconds)};
  std::vector<http::Client>& clients = display_clients(addresses.size(), timeout_seconds);
  std::vector<SendResult> results(addresses.size());
  std::vector<std::exception_ptr> errors(addresses.size());
  const auto send_one = [&](size_t i) {
    try {
      results[i] = send_with(clients[i], addresses[i], message);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  {
    JoinedThreads threads;
    threads.reserve(addresses.size());
    for (size_t i = 1; i < addresses.size(); ++i) threads.start([&send_one, i] { send_one(i); });
    if (!addresses.empty()) send_one(0);
  }
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return results;
}

std::vector<std::string> display_addresses(std::string_view typed) {
  std::vector<std::string> addresses;
  while (addresses.size() <= MAX_DISPLAYS) {
    const size_t comma = typed.find(',');
    std::string address = display_address(text::trim(typed.substr(0, comma)));
    bool listed = address.empty();
    for (const std::string& earlier : addresses) listed = listed || same_address(earlier, address);
    if (!listed) addresses.push_back(std::move(address));
    if (comma == std::string_view::npos) break;
    typed.remove_prefix(comma + 1);
  }
  return addresses;
}

std::string display_addresses_refusal(const std::vector<std::string>& addresses) {
  if (addresses.size() > MAX_DISPLAYS) {
    return "Za dużo adresów ledomatów: najwyżej " + std::to_string(MAX_DISPLAYS) +
           ", oddzielonych przecinkami.";
  }
  // A port after a comma (never an address itself) makes the text one address.
  const bool one = addresses.size() == 1 ||
                   std::any_of(addresses.begin(), addresses.end(), is_port_alone);
  for (const std::string& address : addresses) {
    if (is_display_address(address)) continue;
    if (one) return BAD_DISPLAY_ADDRESS;
    // The single address's hint follows its "!".
    const std::string_view hint = BAD_DISPLAY_ADDRESS;
    return BAD_ONE_OF_SEVERAL + address + "”." + std::string(hint.substr(hint.find('!') + 1));
  }
  return std::string();
}

std::string joined_addresses(const std::vector<std::string>& addresses) {
  std::string joined;
  for (const std::string& address : addresses) {
    if (!joined.empty()) joined += ", ";
    joined += address;
  }
  return joined;
}

std::string stored_display_addresses(std::string_view line) {
  const std::vector<std::string> addresses = display_addresses(line);
  if (addresses.empty() || !display_addresses_refusal(addresses).empty()) return std::string();
  return joined_addresses(addresses);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

// Leading zeros are refused: libcurl reads "010" as octal, so
// 192.168.001.050 would reach 192.168.1.40.
bool is_ipv4(std::string_view host) {
  int parts = 0;
  for (;;) {
    const size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if ((part.size() > 1 && part[0] == '0') || !text::whole_number(part, 0, 255)) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_host_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // fully qualified
  if (host.empty() || host.size() > 253) return false;
  std::string_view last_label;
  for (;;) {
    const size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      if (!is_unreserved(static_cast<unsigned char>(c)) || c == '.' || c == '~') return false;
    }
    last_label = label;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // A numeric last label makes libcurl read the whole as an IPv4 address.
  return !all_digits(last_label);
}

// The text between the brackets, checked by libcurl's own parser.
bool is_ipv6_in_brackets(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  // Letters beyond hex digits may stand only in a zone ("%25eth0").
  for (const char c : host.substr(1, host.size() - 2)) {
    if (!is_unreserved(static_cast<unsigned char>(c)) && c != ':' && c != '%') return false;
  }
  try {
    http::complete_url("http://" + std::string(host) + "/");
    return true;
  } catch (const http::Error&) {
    return false;
  }
}

}  // namespace

bool is_display_address(std::string_view address) {
  std::string_view host = address;
  const size_t colon = address.rfind(':');
  // In "[::1]" the last colon lies inside the brackets and starts no port.
  if (colon != std::string_view::npos && address.find(']', colon) == std::string_view::npos) {
    const std::string_view port = address.substr(colon + 1);
    if (port.size() > 5 || !text::whole_number(port, 1, 65535)) return false;
    host = address.substr(0, colon);
  }
  if (host.empty()) return false;
  if (host.front() == '[') return is_ipv6_in_brackets(host);
  if (all_digits(host.substr(host.rfind('.') + 1))) return is_ipv4(host);
  return is_host_name(host);
}
