#include "shared/console.h"

#include <exception>

#include "shared/platform.h"
#include "shared/text.h"

namespace console {

std::string read_trimmed_line(std::string_view prompt) {
  platform::write_output(text::escape_for_console(prompt));
  std::string line;
  if (!platform::read_line(&line)) return std::string();
  // Typed in another encoding, the answer is still stored as UTF-8 that the
  // next start can read.
  return text::trim(text::to_valid_utf8(line));
}

void write_line(std::string_view line) {
  platform::write_output(text::escape_for_console(line) + platform::line_ending());
}

void write_error(std::string_view line) {
  platform::write_error(text::escape_for_console(line) + platform::line_ending());
}

int run_program(const std::function<int()>& program) {
  platform::setup_console();
  int status = 1;
  try {
    status = program();
  } catch (const std::exception& e) {
    write_error(std::string("Błąd: ") + e.what());
  }
  platform::hold_window_open();
  return status;
}

}  // namespace console
