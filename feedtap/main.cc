// feedtap: polls a JSON feed on a web server and puts its "message" on the LED
// display whenever it changes.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "feedtap/poller.h"
#include "shared/console.h"
#include "shared/display.h"
#include "shared/http.h"
#include "shared/text.h"
#include "shared/text_file.h"

namespace {

const char* const CONFIG_FILE = "config.txt";
const char* const FEED_URL_EXAMPLE = "http://localhost:8000/led/text.json";

// The stored display address, trimmed and without "http://" or a trailing
// "/", or an empty text. streamtap writes the chat link first and the address
// second into the same file, so from a file of two or more lines the address
// is the second line.
std::string read_config() {
  const std::vector<std::string> lines = text_file::read_lines(CONFIG_FILE);
  if (lines.empty()) return std::string();
  return display_address(text::trim(lines.size() >= 2 ? lines[1] : lines[0]));
}

void save_config(const std::string& esp32_ip) {
  text_file::write_lines(CONFIG_FILE, {esp32_ip});
}

// The feed URL to poll, or nullopt after a refusal line: a URL libcurl cannot
// parse, or one that is neither http nor https, could never be read. A URL
// without a scheme is taken as http://, as a browser does.
std::optional<std::string> usable_feed_url(const std::string& typed) {
  std::string url;
  try {
    url = http::complete_url(typed);
  } catch (const http::Error& e) {
    console::write_line(std::string("Nieprawidłowy URL: ") + e.what());
    return std::nullopt;
  }
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    console::write_line("Nieprawidłowy URL: obsługiwane są tylko adresy http:// i https://");
    return std::nullopt;
  }
  return url;
}

int run() {
  std::string esp32_ip = read_config();
  if (esp32_ip.empty()) {
    esp32_ip = display_address(console::read_trimmed_line("Wpisz IP ledomata: "));
    if (esp32_ip.empty()) {
      console::write_line("Nie podano IP ESP32!");
      return 0;
    }
    save_config(esp32_ip);
  }

  std::string last_message = read_last_message();

  const std::string typed_url = console::read_trimmed_line(
      std::string("Wpisz URL do pliku text.json (np. ") + FEED_URL_EXAMPLE + "): ");
  if (typed_url.empty()) {
    console::write_line("Nie podano URL!");
    return 0;
  }
  const std::optional<std::string> server_url = usable_feed_url(typed_url);
  if (!server_url) return 0;

  console::write_line(
      "Rozpoczynam nasłuchiwanie nowej wiadomości... (Ctrl+C aby przerwać)");
  run_poller(esp32_ip, *server_url, std::move(last_message));
}

}  // namespace

int main() { return console::run_program(run); }
