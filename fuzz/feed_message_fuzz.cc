// A feed body to its message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "feedtap/poller.h"
#include "shared/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> message = feed_message(body);
  if (message) {
    if (!text::is_valid_utf8(*message)) std::abort();
    if (text::trim(*message) != *message) std::abort();
  }
  return 0;
}
