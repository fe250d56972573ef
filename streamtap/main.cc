// streamtap: puts chat commands from a YouTube live chat on the LED display.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/console.h"
#include "shared/display_address.h"
#include "shared/env.h"
#include "shared/text.h"
#include "shared/text_file.h"
#include "shared/working_folder.h"
#include "streamtap/relay.h"
#include "streamtap/rules.h"
#include "streamtap/video_link.h"

namespace {

const char* const CONFIG_FILE = "config.txt";
const char* const RULES_FILE = "rules.txt";
const char* const PROGRAM = "streamtap";
// The first line and the usage line also make the manual page's name and
// synopsis (packaging/man_page.awk).
const char* const USAGE =
    "streamtap – komendy z czatu transmisji na żywo w YouTube na ledomacie\n"
    "\n"
    "Użycie: streamtap [--help]\n"
    "\n"
    "Pyta o link do transmisji albo do kanału i o adres ledomata (wyświetlacza\n"
    "LED z ESP32 w sieci lokalnej), a potem wysyła na ledomat tekst każdej\n"
    "wiadomości widza, która zaczyna się od TEKST:, TEXT:, TXT:, tekst:, text:\n"
    "albo txt:. Z linkiem do transmisji kończy pracę, gdy czat się skończy;\n"
    "z linkiem do kanału (np. @nazwa) czeka na każdą jego transmisję po kolei.\n"
    "Ctrl+C przerywa pracę w każdej chwili. Bez nikogo przy konsoli\n"
    "(np. streamtap </dev/null) bierze zapisane wartości.\n"
    "\n"
    "Pliki w folderze, z którego uruchomiono program:\n"
    "  config.txt      link do czatu i adres ledomata z poprzedniego razu\n"
    "  rules.txt       nieobowiązkowe zasady, które pisze operator: kto może\n"
    "                  pisać, zakazane słowa i widzowie, odstępy, czas na\n"
    "                  ledomacie, kolejka, własne prefiksy komend\n"
    "  streamtap.lock  pozwala działać tylko jednemu streamtap w folderze\n";
const char* const ACCEPTED_LINKS =
    "Podaj link w jednej z postaci: youtube.com/watch?v=ID, youtu.be/ID, "
    "youtube.com/live/ID, youtube.com/shorts/ID, youtube.com/embed/ID, "
    "studio.youtube.com/video/ID/livestreaming (lub /edit) albo samo 11-znakowe ID "
    "filmu; albo link do kanału: youtube.com/@nazwa (także z /live, /streams, /featured, "
    "/videos), samo @nazwa, youtube.com/channel/UC..., youtube.com/c/NAZWA, "
    "youtube.com/user/NAZWA lub studio.youtube.com/channel/UC...";

// The chat link and the line of display addresses of the last run, trimmed
// as typed answers are; both empty unless the file holds at least two lines.
std::pair<std::string, std::string> read_config() {
  const std::vector<std::string> lines = text_file::read_lines(CONFIG_FILE);
  if (lines.size() < 2) return {};
  return {text::trim(lines[0]), text::trim(lines[1])};
}

void save_config(const std::string& chat_url, const std::string& esp32_ip) {
  text_file::write_lines(CONFIG_FILE, {chat_url, esp32_ip});
}

int run() {
  working_folder::claim(PROGRAM);
  const auto [last_chat_url, stored_line] = read_config();
  // Addresses that could never name displays are no default.
  const std::string last_esp32_ip = stored_display_addresses(stored_line);

  std::string chat_url = console::read_trimmed_line("Wpisz adres czatu [" + last_chat_url + "]: ");
  if (chat_url.empty()) chat_url = last_chat_url;
  if (chat_url.empty()) {
    console::write_line("Nie podano linku do czatu!");
    return 0;
  }
  // Checked before anything is stored or asked: a typo must not replace the
  // good link stored, nor cost the operator a second answer.
  const std::optional<std::string> video_id = video_id_from_link(chat_url);
  const std::optional<ChannelLink> channel = video_id ? std::nullopt : channel_from_link(chat_url);
  if (!video_id && !channel) {
    console::write_line("Nieprawidłowy link do czatu!");
    console::write_line(ACCEPTED_LINKS);
    return 0;
  }

  // One address, or several separated by commas: each text goes to all.
  std::vector<std::string> displays =
      display_addresses(console::read_trimmed_line("Wpisz IP ledomata [" + last_esp32_ip + "]: "));
  if (displays.empty()) displays = display_addresses(last_esp32_ip);
  if (const auto refusal = refused_displays(displays, stored_line); !refusal.empty()) {
    for (const std::string& line : refusal) console::write_line(line);
    return 0;
  }
  const std::string esp32_ip = joined_addresses(displays);

  save_config(chat_url, esp32_ip);

  // A bad rules file ends the program here, before the chat is opened.
  RulesFile rules_file(RULES_FILE);
  std::optional<RuleSettings> rules = rules_file.load();

  if (video_id) {
    console::write_line(monitoring_line(*video_id));
  } else {
    console::write_line("Śledzę kanał " + channel->name +
                        ": czytam czat każdej jego transmisji na żywo, jednej po drugiej.");
  }
  console::write_line("Wiadomości będą wysyłane do " + esp32_ip + " (HTTP GET //&MSG=.../&)");
  if (rules) console::write_line(rules->summary());
  YouTubeOptions youtube;
  if (video_id) {
    run_relay(system_env(), *video_id, displays, std::move(youtube),
              {&rules_file, std::move(rules)});
  } else {
    follow_channel(system_env(), *channel, displays, std::move(youtube),
                   {&rules_file, std::move(rules)});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return console::run_program(argc, argv, USAGE, run);
}
