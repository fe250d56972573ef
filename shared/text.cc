/*
 * Reads text as UTF-8 that may be broken, and scans numbers and URLs byte by byte. Trimming,
 * checking, counting, splitting and rewriting all step through the text by the length decode_at
 * returns, and each gives its own meaning to a 0: stop, refuse, count one byte, keep it or replace
 * it. The number and URL functions look for ASCII only, so they need no decoding. No state is kept
 * between calls.
 */
#include "shared/text.h"

#include <cstdio>

namespace text {
namespace {

// Decodes the valid UTF-8 sequence starting at s[i]; returns its length, or 0
// when the bytes there are not valid UTF-8.
size_t decode_at(std::string_view s, size_t i, char32_t* out) {
  // The cast matters where char is signed: 0xC5 would be negative there and pass for ASCII in the
  // test against 0x80.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  // The high bits of the first byte give the length, and `min` is the smallest code point that
  // needs that length. C0 AF decodes to 0x2F, below 0x80, so it is refused further down as
  // overlong.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Cannot wrap, since callers pass an `i` inside `s`; it keeps the loop from reading past the
  // end.
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C5 82 gives 0x05, then 0x05 << 6 | 0x02 = 0x142, which
    // is "ł".
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

// Length of the valid UTF-8 sequence that ends just before `end`, or 0.
size_t decode_before(std::string_view s, size_t end, char32_t* out) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    // The length must match exactly. For "a" and then a stray 0x80, the try at two bytes decodes
    // "a" alone with length 1, so the stray byte is not taken for part of a character.
    if (decode_at(s, end - len, out) == len) return len;
  }
  return 0;
}

// `s` rewritten character by character: each valid UTF-8 sequence goes
// through `character(out, code_point, bytes)`, each byte that starts none
// through `stray(out, byte)`.
template <typename Character, typename Stray>
std::string rewritten(std::string_view s, Character character, Stray stray) {
  std::string out;
  out.reserve(s.size());
  char32_t c;
  for (size_t i = 0; i < s.size();) {
    const size_t len = decode_at(s, i, &c);
    if (len == 0) {
      stray(out, static_cast<unsigned char>(s[i]));
      // Skips one byte only, as the next one may begin a valid character: in C5 61 the "a"
      // survives.
      ++i;
    } else {
      character(out, c, s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Each of these is also white space to is_white_space, so trim removes line breaks too. 0x1F is
// white space but no break.
bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
         c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  char32_t c;
  while (begin < end) {
    const size_t len = decode_at(s.substr(0, end), begin, &c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  // Text made only of white space has `begin` equal to `end` by now and skips this loop.
  while (end > begin) {
    const size_t len = decode_before(s.substr(begin), end - begin, &c);
    if (len == 0 || !is_white_space(c)) break;
    end -= len;
  }
  return std::string(s.substr(begin, end - begin));
}

bool is_valid_utf8(std::string_view s) {
  char32_t c;
  for (size_t i = 0; i < s.size();) {
    const size_t len = decode_at(s, i, &c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t code_points(std::string_view s) {
  size_t count = 0;
  char32_t c;
  // The count grows in the loop header, so a character and an invalid byte both add one.
  for (size_t i = 0; i < s.size(); ++count) {
    const size_t len = decode_at(s, i, &c);
    i += len == 0 ? 1 : len;
  }
  return count;
}

std::string to_valid_utf8(std::string_view s) {
  return rewritten(
      s, [](std::string& out, char32_t, std::string_view bytes) { out += bytes; },
      [](std::string& out, unsigned char) { out += "\xEF\xBF\xBD"; });
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  size_t line_start = 0;
  size_t i = 0;
  char32_t c;
  while (i < s.size()) {
    size_t len = decode_at(s, i, &c);
    if (len == 0) {  // not a break; keep the byte in the line
      ++i;
      continue;
    }
    if (!is_line_break(c)) {
      i += len;
      continue;
    }
    lines.emplace_back(s.substr(line_start, i - line_start));
    // CR LF is one break: the LF is taken along with the CR, or it would add an empty line. LF CR
    // stays two breaks.
    if (c == U'\r' && i + 1 < s.size() && s[i + 1] == '\n') ++len;
    i += len;
    line_start = i;
  }
  // Only a remainder that is not empty is added, so "a\n" gives one line and not two.
  if (line_start < s.size()) lines.emplace_back(s.substr(line_start));
  return lines;
}

namespace {

bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C || c == 0x2028 ||
         c == 0x2029;
}

void append_escape(std::string& out, char32_t c) {
  switch (c) {
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    default: break;
  }
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, c < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
  out += buffer;
}

}  // namespace

std::string escape_for_console(std::string_view s) {
  return rewritten(
      s,
      [](std::string& out, char32_t c, std::string_view bytes) {
        if (needs_escape(c)) {
          append_escape(out, c);
        } else {
          out += bytes;
        }
      },
      [](std::string& out, unsigned char byte) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
        out += buffer;
      });
}

std::optional<long long> whole_number(std::string_view s, long long low, long long high) {
  if (s.empty() || s.size() > 18) return std::nullopt;  // 18 digits cannot overflow
  long long n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return std::nullopt;
  return n;
}

std::string polish_count(long long count, std::string_view one, std::string_view few,
                         std::string_view many) {
  const auto n = static_cast<unsigned long long>(count);
  // Subtracting as unsigned gives the magnitude even of the smallest long long, whose plain
  // negation would overflow.
  const unsigned long long magnitude = count < 0 ? 0ULL - n : n;
  // `tens` holds the last two digits: 112 has units 2 but tens 12, so it takes `many`, while 22
  // takes `few`.
  const unsigned long long units = magnitude % 10, tens = magnitude % 100;
  const std::string_view form = magnitude == 1                                              ? one
                                : (units >= 2 && units <= 4 && !(tens >= 12 && tens <= 14)) ? few
                                                                                            : many;
  return std::to_string(count) + " " + std::string(form);
}

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// The result is a view into `url`, so it must not outlive the caller's text.
std::string_view url_scheme(std::string_view url) {
  const auto in_scheme = [](char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
  };
  size_t end = 0;
  while (end < url.size() && in_scheme(url[end])) ++end;
  // The test for zero comes first because url[0] may not exist. In "host:8080/x" the scan stops at
  // the colon, and ":80" is not "://".
  if (end == 0 || !is_ascii_letter(url[0]) || url.substr(end, 3) != "://") return {};
  return url.substr(0, end);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // With the loop's own step this passes the whole "%XX". The byte made is not read again, so
      // "%2541" becomes "%41" and not "A".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace text
