#include "shared/console.h"

#include <exception>
#include <iostream>

#include "shared/platform.h"
#include "shared/text.h"

namespace console {

std::string read_trimmed_line(std::string_view prompt) {
  std::cout << text::escape_for_console(prompt) << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return std::string();
  return text::trim(line);
}

void write_line(std::string_view line) {
  std::cout << text::escape_for_console(line) << '\n' << std::flush;
}

void write_error(std::string_view line) {
  std::cerr << text::escape_for_console(line) << '\n' << std::flush;
}

int run_program(const std::function<int()>& program) {
  platform::setup_console();
  try {
    return program();
  } catch (const std::exception& e) {
    write_error(std::string("Błąd: ") + e.what());
    return 1;
  }
}

}  // namespace console
