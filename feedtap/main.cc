// feedtap: reads a JSON feed (from a web server or a file) and puts its
// "message" on the LED display whenever it changes.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "feedtap/feed_source.h"
#include "feedtap/poller.h"
#include "shared/console.h"
#include "shared/display_address.h"
#include "shared/env.h"
#include "shared/text.h"
#include "shared/text_file.h"
#include "shared/working_folder.h"
#include "streamtap/video_link.h"

namespace {

const char* const CONFIG_FILE = "config.txt";
const char* const LAST_MESSAGE_FILE = "last_message.txt";
// A file of its own: config.txt keeps streamtap's layout and feedtap's as
// they are, and each program reads the other's in its own way.
const char* const FEED_FILE = "feed.txt";
const char* const PROGRAM = "feedtap";
// The first line and the usage line also make the manual page's name and
// synopsis (packaging/man_page.awk).
const char* const USAGE =
    "feedtap – tekst z pliku JSON na ledomacie\n"
    "\n"
    "Użycie: feedtap [--help]\n"
    "\n"
    "Pyta o adres ledomata (wyświetlacza LED z ESP32 w sieci lokalnej), gdy nie\n"
    "jest jeszcze zapisany, i o plik JSON, np. {\"message\": \"Zaraz wracamy\"}:\n"
    "ścieżkę na tym komputerze albo adres http:// lub https://. Co 3 sekundy\n"
    "czyta plik i wysyła na ledomat każdy nowy tekst \"message\". Ctrl+C kończy\n"
    "pracę. Bez nikogo przy konsoli (np. feedtap </dev/null) bierze zapisane\n"
    "wartości.\n"
    "\n"
    "Pliki w folderze, z którego uruchomiono program:\n"
    "  config.txt        adres ledomata\n"
    "  feed.txt          plik JSON z poprzedniego razu\n"
    "  last_message.txt  ostatni tekst, który ledomat przyjął\n"
    "  feedtap.lock      pozwala działać tylko jednemu feedtap w folderze\n";
const char* const FEED_URL_EXAMPLE = "http://localhost:8000/led/text.json";
// Far beyond any chat link; the link matcher must not run on a line of any
// length.
const size_t MAX_CHAT_LINK_BYTES = 2048;

// The stored line of display addresses, trimmed, or an empty text when none
// is stored. streamtap writes the chat link first and the address second
// into the same file, so the address is the second line when the first is a
// chat link streamtap takes, or is no address while the second is one (a
// link streamtap refused); otherwise it is the first (a note or an empty
// line typed under it is no address).
std::string read_config() {
  const std::vector<std::string> lines = text_file::read_lines(CONFIG_FILE);
  if (lines.empty()) return std::string();
  const std::string first = lines[0].size() <= MAX_CHAT_LINK_BYTES ? text::trim(lines[0]) : "";
  const bool chat_layout = lines.size() >= 2 && !first.empty() &&
                           (video_id_from_link(first) || channel_from_link(first) ||
                            (stored_display_addresses(first).empty() &&
                             !stored_display_addresses(text::trim(lines[1])).empty()));
  return text::trim(lines[chat_layout ? 1 : 0]);
}

void save_config(const std::string& esp32_ip) {
  text_file::write_lines(CONFIG_FILE, {esp32_ip});
}

// The feed last typed, trimmed as a typed answer is; empty when none is stored.
std::string read_feed() {
  const std::vector<std::string> lines = text_file::read_lines(FEED_FILE);
  return lines.empty() ? std::string() : text::trim(lines[0]);
}

void save_feed(const std::string& typed) {
  text_file::write_lines(FEED_FILE, {typed});
}

int run() {
  working_folder::claim(PROGRAM);
  const std::string stored_line = read_config();
  std::string esp32_ip = stored_display_addresses(stored_line);
  std::vector<std::string> displays = display_addresses(esp32_ip);
  if (esp32_ip.empty()) {
    // One address, or several separated by commas: each text goes to all.
    displays = display_addresses(console::read_trimmed_line("Wpisz IP ledomata: "));
    if (const auto refusal = refused_displays(displays, stored_line); !refusal.empty()) {
      for (const std::string& line : refusal) console::write_line(line);
      return 0;
    }
    esp32_ip = joined_addresses(displays);
    save_config(esp32_ip);
  }

  std::string last_message = read_last_message(LAST_MESSAGE_FILE);

  const std::string last_feed = read_feed();
  const std::string typed = console::read_trimmed_line(
      std::string("Wpisz URL do pliku text.json (np. ") + FEED_URL_EXAMPLE + ")" +
      (last_feed.empty() ? "" : " [" + last_feed + "]") + ": ");
  const std::string& feed_url = typed.empty() ? last_feed : typed;
  if (feed_url.empty()) {
    console::write_line("Nie podano URL!");
    return 0;
  }
  FeedSource feed;
  try {
    feed = feed_source(feed_url, system_env());
  } catch (const BadFeedSource& e) {
    console::write_line(e.what());
    return 0;
  }
  // Only a feed that can be read is offered next time.
  if (!typed.empty()) save_feed(typed);

  console::write_line("Wiadomości będą wysyłane do " + esp32_ip + " (HTTP GET //&MSG=.../&)");
  console::write_line("Rozpoczynam nasłuchiwanie nowej wiadomości... (Ctrl+C aby przerwać)");
  run_poller(system_env(), displays, feed, LAST_MESSAGE_FILE, std::move(last_message));
  return 0;  // not reached: the program's poller has no last cycle
}

}  // namespace

int main(int argc, char** argv) {
  return console::run_program(argc, argv, USAGE, run);
}
