// The display request's target: decoding it gives the text back, and no byte
// of the text but the unreserved ones reaches the request line unencoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "shared/display.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  std::abort();  // the encoder writes upper-case hex only
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::string target = display_target(message);
  const std::string_view head = "//&MSG=", tail = "/&";
  if (target.compare(0, head.size(), head) != 0) std::abort();
  if (target.compare(target.size() - tail.size(), tail.size(), tail) != 0) std::abort();

  const std::string_view encoded(target.data() + head.size(),
                                 target.size() - head.size() - tail.size());
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) std::abort();  // a cut escape
      decoded += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
      i += 2;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               (c != 0 && std::strchr("-._~", c))) {
      decoded += c;
    } else {
      std::abort();  // would change or break the request line
    }
  }
  if (decoded != message) std::abort();
  return 0;
}
