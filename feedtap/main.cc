// feedtap: polls a JSON feed on a web server and puts its "message" on the LED
// display whenever it changes.

#include <string>
#include <utility>
#include <vector>

#include "feedtap/poller.h"
#include "shared/console.h"
#include "shared/text_file.h"

namespace {

const char* const CONFIG_FILE = "config.txt";
const char* const FEED_URL_EXAMPLE = "http://localhost:8000/led/text.json";

// The stored display address, untrimmed, or an empty text. streamtap writes
// the chat link first and the address second into the same file, so from a
// file of two or more lines the address is the second line.
std::string read_config() {
  const std::vector<std::string> lines = text_file::read_lines(CONFIG_FILE);
  if (lines.size() >= 2) return lines[1];
  if (lines.size() == 1) return lines[0];
  return std::string();
}

void save_config(const std::string& esp32_ip) {
  text_file::write_lines(CONFIG_FILE, {esp32_ip});
}

int run() {
  std::string esp32_ip = read_config();
  if (esp32_ip.empty()) {
    esp32_ip = console::read_trimmed_line("Wpisz IP ledomata: ");
    if (esp32_ip.empty()) {
      console::write_line("Nie podano IP ESP32!");
      return 0;
    }
    save_config(esp32_ip);
  }

  std::string last_message = read_last_message();

  const std::string server_url = console::read_trimmed_line(
      std::string("Wpisz URL do pliku text.json (np. ") + FEED_URL_EXAMPLE + "): ");
  if (server_url.empty()) {
    console::write_line("Nie podano URL!");
    return 0;
  }

  console::write_line(
      "Rozpoczynam nasłuchiwanie nowej wiadomości... (Ctrl+C aby przerwać)");
  run_poller(esp32_ip, server_url, std::move(last_message));
}

}  // namespace

int main() { return console::run_program(run); }
