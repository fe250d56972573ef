/*
 * Text going out is escaped and handed to the platform layer, which does the actual input and
 * output. A program's main enters through one of the two run_program overloads: the one with
 * arguments only decides whether the usage text replaces the program, then hands over to the
 * other, so help gets the same console setup and closing wait.
 */
#include "shared/console.h"

#include <exception>

#include "shared/platform.h"
#include "shared/text.h"

namespace console {
namespace {

const char* const HELP_ARGUMENTS[] = {"--help", "-h", "/?"};
const char* const README_WHERE =
    "Pełny opis: README.txt obok programu (Windows, po polsku), a po angielsku\n"
    "README.md w źródłach, w pakiecie .deb /usr/share/doc/ledbridge/README.md.gz.";

bool asks_for_help(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    for (const std::string_view help : HELP_ARGUMENTS) {
      // Compares contents, not pointers, and the whole argument: "-h" matches, "-H" or "--help=x"
      // does not.
      if (argv[i] == help) return true;
    }
  }
  return false;
}

}  // namespace

std::string read_trimmed_line(std::string_view prompt) {
  platform::write_output(text::escape_for_console(prompt));
  std::string line;
  if (!platform::read_line(&line)) {
    platform::write_output(platform::line_ending());
    return std::string();
  }
  // Typed in another encoding, the answer is still stored as UTF-8 that the
  // next start can read.
  return text::trim(text::to_valid_utf8(line));
}

void write_line(std::string_view line) {
  // The line ending is added after the escaping, which would otherwise show it as text.
  platform::write_output(text::escape_for_console(line) + platform::line_ending());
}

void write_error(std::string_view line) {
  platform::write_error(text::escape_for_console(line) + platform::line_ending());
}

int run_program(const std::function<int()>& program) {
  platform::setup_console();
  // Stays 1 when program() throws, as the assignment below then never happens.
  int status = 1;
  try {
    status = program();
  } catch (const std::exception& e) {
    write_error(std::string("Błąd: ") + e.what());
  }
  platform::hold_window_open();
  return status;
}

int run_program(int argc, const char* const* argv, std::string_view usage,
                const std::function<int()>& program) {
  if (!asks_for_help(argc, argv)) return run_program(program);
  return run_program([&] {
    // One line at a time: a line break inside a line would be shown escaped.
    for (const std::string& line : text::split_lines(usage)) write_line(line);
    write_line("");
    for (const std::string& line : text::split_lines(README_WHERE)) write_line(line);
    return 0;
  });
}

}  // namespace console
