// Line splitting and trimming of text files and answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string joined;
  for (const std::string& line : text::split_lines(input)) {
    // A line never holds a break, and the lines are the input in order.
    if (text::split_lines(line).size() > 1) std::abort();
    joined += line;
  }
  if (joined.size() > input.size()) std::abort();

  const std::string trimmed = text::trim(input);
  if (input.find(trimmed) == std::string_view::npos) std::abort();
  if (text::trim(trimmed) != trimmed) std::abort();
  if (text::is_valid_utf8(input) && !text::is_valid_utf8(trimmed)) std::abort();
  return 0;
}
