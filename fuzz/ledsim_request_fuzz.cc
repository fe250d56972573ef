// The display request as ledsim reads it: any target gives valid UTF-8 or
// nothing, and every text the bridges can send comes back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ledsim/request.h"
#include "shared/display.h"
#include "shared/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> text = ledsim::display_text(input);
  if (text && !text::is_valid_utf8(*text)) std::abort();
  if (text::is_valid_utf8(input) && ledsim::display_text(display_target(input)) != input) {
    std::abort();
  }
  return 0;
}
