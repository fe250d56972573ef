// ledsim: stands in for the LED display on the network, so that the bridges
// can be tried without one, and shows the display's panel in a web browser.

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "ledsim/server.h"
#include "shared/console.h"
#include "shared/text.h"

namespace {

// Turns the command line into a running display server. parse_options hands each option's value to
// a small parser, which checks it and writes it into one shared Options, so a repeated option
// overrides the earlier one. run then builds the server from the result, binds it, prints the
// addresses to open and passes control to the server. A bad option or a failed bind throws out of
// run into console::run_program.
const char* const DEFAULT_HOST = "127.0.0.1";
const int DEFAULT_PORT = 8080;
const int MIN_COLUMNS = 8;
const int MAX_COLUMNS = 512;
const int MIN_ROWS = 5;
const int MAX_ROWS = 64;

const char* const USAGE =
    "Użycie: ledsim [--listen HOST:PORT] [--size SZERxWYS] [--color NAZWA|#RRGGBB]\n"
    "              [--answer 200|404|500|reset|hang]\n"
    "\n"
    "Udaje wyświetlacz LED: przyjmuje żądanie GET //&MSG=<tekst>/& od streamtap\n"
    "i feedtap, wypisuje każdy tekst i pokazuje panel w przeglądarce.\n"
    "\n"
    "  --listen HOST:PORT  adres i port (domyślnie 127.0.0.1:8080; 0.0.0.0:8080\n"
    "                      udostępnia go w sieci lokalnej, np. dla telefonu)\n"
    "  --size SZERxWYS     rozmiar panelu w punktach (domyślnie 64x8)\n"
    "  --color KOLOR       kolor diod: red, amber, yellow, green, blue, white\n"
    "                      albo #RRGGBB (domyślnie red)\n"
    "  --answer ODPOWIEDŹ  jak odpowiadać na teksty, by przećwiczyć awarie:\n"
    "                      200 (domyślnie), 404, 500, reset (zerwij połączenie\n"
    "                      po odczytaniu żądania), hang (nigdy nie odpowiadaj)\n"
    "  --help              ten opis";

struct NamedColor {
  const char* name;
  const char* rgb;
};
const NamedColor COLORS[] = {
    {"red", "#ff3b1f"},   {"amber", "#ffb000"}, {"yellow", "#ffe81a"},
    {"green", "#39ff5a"}, {"blue", "#2f8cff"},  {"white", "#f4f4ff"},
};

struct Options {
  std::string host = DEFAULT_HOST;
  int port = DEFAULT_PORT;
  ledsim::Panel panel;
  ledsim::Answer answer = ledsim::Answer::kOk;
};

// A whole decimal number in [low, high], or -1.
int parse_number(const std::string& s, int low, int high) {
  // -1 can mean failure only while low is 0 or more, as in the calls here: ports start at 0,
  // columns at 8, rows at 5.
  return static_cast<int>(text::whole_number(s, low, high).value_or(-1));
}

void parse_listen(const std::string& value, Options& options) {
  const size_t colon = value.rfind(':');
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:8080" gives "[::1]" and 8080. The
  // npos test must come first, since npos + 1 wraps to 0 and a bare "8080" would pass as a port.
  const int port = colon == std::string::npos ? -1 : parse_number(value.substr(colon + 1), 0, 65535);
  if (colon == 0 || port < 0) {
    throw std::runtime_error("nieprawidłowe --listen \"" + value +
                             "\" (oczekiwano HOST:PORT, np. 127.0.0.1:8080)");
  }
  options.host = value.substr(0, colon);
  options.port = port;
}

void parse_size(const std::string& value, Options& options) {
  const size_t x = value.find_first_of("xX");
  const int columns = x == std::string::npos ? -1 : parse_number(value.substr(0, x), MIN_COLUMNS, MAX_COLUMNS);
  const int rows = x == std::string::npos ? -1 : parse_number(value.substr(x + 1), MIN_ROWS, MAX_ROWS);
  if (columns < 0 || rows < 0) {
    throw std::runtime_error("nieprawidłowe --size \"" + value + "\" (oczekiwano SZERxWYS, np. 64x8; szerokość " +
                             std::to_string(MIN_COLUMNS) + "–" + std::to_string(MAX_COLUMNS) +
                             ", wysokość " + std::to_string(MIN_ROWS) + "–" +
                             std::to_string(MAX_ROWS) + ")");
  }
  options.panel.columns = columns;
  options.panel.rows = rows;
}

void parse_color(const std::string& value, Options& options) {
  for (const NamedColor& color : COLORS) {
    // The match is exact, so "Red" falls through to the hex check and is refused.
    if (value == color.name) {
      options.panel.color = color.rgb;
      return;
    }
  }
  bool hex = value.size() == 7 && value[0] == '#';
  for (size_t i = 1; hex && i < value.size(); ++i) {
    // The cast matters: bytes of a non-ASCII argument can be negative as char, and isxdigit is
    // undefined for those.
    hex = std::isxdigit(static_cast<unsigned char>(value[i])) != 0;
  }
  if (!hex) {
    throw std::runtime_error("nieznany kolor --color \"" + value +
                             "\" (red, amber, yellow, green, blue, white albo #RRGGBB)");
  }
  std::string rgb = value;
  std::transform(rgb.begin(), rgb.end(), rgb.begin(), text::lower_ascii);
  options.panel.color = rgb;
}

void parse_answer(const std::string& value, Options& options) {
  using ledsim::Answer;
  // Accepted spellings come from answer_name, but a new Answer can be chosen only once it is added
  // to this list.
  for (const Answer answer : {Answer::kOk, Answer::kNotFound, Answer::kServerError,
                              Answer::kReset, Answer::kHang}) {
    if (value == ledsim::answer_name(answer)) {
      options.answer = answer;
      return;
    }
  }
  throw std::runtime_error("nieznane --answer \"" + value + "\" (200, 404, 500, reset albo hang)");
}

// Throws std::runtime_error, in one line, for anything it does not take.
Options parse_options(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string name = arg;
    std::string value;
    bool has_value = false;
    const size_t equals = arg.find('=');
    // Splits "--size=64x8" at the first "=", so a value may hold further ones. rfind from position
    // 0 tests only whether the argument starts with "--".
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      has_value = true;
    }
    void (*parse)(const std::string&, Options&) = nullptr;
    if (name == "--listen") parse = parse_listen;
    else if (name == "--size") parse = parse_size;
    else if (name == "--color") parse = parse_color;
    else if (name == "--answer") parse = parse_answer;
    if (!parse) {
      throw std::runtime_error("nieznana opcja \"" + arg + "\" (zobacz ledsim --help)");
    }
    if (!has_value) {
      // The next argument is taken as the value whatever it looks like: "--size --color" passes
      // "--color" to parse_size, which refuses it. "--size=" counts as having an empty value and
      // takes nothing more.
      if (i + 1 == args.size()) throw std::runtime_error("brak wartości opcji " + name);
      value = args[++i];
    }
    parse(value, options);
  }
  return options;
}

// Both spellings of the IPv6 wildcard are needed, because parse_listen keeps the brackets and bind
// strips them only from its own copy.
bool is_wildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

// The address for a browser on this computer: a wildcard address is not one.
std::string browser_host(const std::string& host) {
  if (host == "0.0.0.0" || host.empty()) return "127.0.0.1";
  if (host == "::" || host == "[::]") return "[::1]";
  // A URL needs brackets around an IPv6 address to set its colons apart from the port's: "fe80::1"
  // becomes "[fe80::1]". The empty host has already returned, so front() has a character to read.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

int run(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  ledsim::DisplayServer server(options.answer, options.panel);
  // The printed addresses use the port bind returns, which can differ from the requested one when
  // --listen gives port 0. Binding first also means a failure throws before any address is
  // announced.
  const int port = server.bind(options.host, options.port);
  const std::string authority = browser_host(options.host) + ":" + std::to_string(port);
  console::write_line("Wyświetlacz " + std::to_string(options.panel.columns) + "x" +
                      std::to_string(options.panel.rows) + " czeka na teksty pod " +
                      authority + " (odpowiedź: " + ledsim::answer_name(options.answer) +
                      "; Ctrl+C kończy)");
  if (is_wildcard(options.host)) {
    console::write_line("Z innych urządzeń w sieci: http://<adres IP tego komputera>:" +
                        std::to_string(port) + "/");
  }
  console::write_line("Podgląd panelu: http://" + authority + "/");
  server.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return console::run_program(argc, argv, USAGE, [&] { return run(args); });
}
