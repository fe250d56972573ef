// TODO(ledsim): stand-in until text::escape_for_console lands in shared/text.h;
// delete this file then.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace text {

inline std::string escape_for_console(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char buf[12];
    if (b < 0x20 || b == 0x7F) {
      if (b == '\n') out += "\\n";
      else if (b == '\r') out += "\\r";
      else if (b == '\t') out += "\\t";
      else { std::snprintf(buf, sizeof buf, "\\x%02x", b); out += buf; }
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = 1;
    // Sequences of two and three bytes are enough, as the escaped ranges end at U+2069: E2 80 AE
    // gives 0x202E. Four-byte ones leave cp at 0 and are copied byte by byte.
    if (b >= 0xC2 && b < 0xE0 && i + 1 < s.size()) { cp = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F); n = 2; }
    else if (b >= 0xE0 && b < 0xF0 && i + 2 < s.size()) { cp = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F); n = 3; }
    if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace text
