// Text rules shared by the programs: the white-space set used for trimming,
// the UTF-8 check, splitting a text file's content into lines, making
// outside text safe to show on a terminal, whole numbers as typed, the
// Polish forms of a count, and the small scans of URLs and JSON text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Whether `s` begins, or ends, with `part` (C++17 lacks the members).
inline bool starts_with(std::string_view s, std::string_view part) {
  return s.substr(0, part.size()) == part;
}
inline bool ends_with(std::string_view s, std::string_view part) {
  return s.size() >= part.size() && s.substr(s.size() - part.size()) == part;
}

// `c` with an ASCII capital made small: for the ASCII words of URLs and
// markup, where the locale must not count.
inline char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// starts_with, ASCII letters compared without regard to case.
inline bool starts_with_ignoring_case(std::string_view s, std::string_view part) {
  if (s.size() < part.size()) return false;
  for (size_t i = 0; i < part.size(); ++i) {
    if (lower_ascii(s[i]) != lower_ascii(part[i])) return false;
  }
  return true;
}

// Whether `a` equals `b`, ASCII letters compared without regard to case.
inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ignoring_case(a, b);
}

// `s` read as a whole number within [low, high]: ASCII digits only (no sign,
// no spaces; leading zeros allowed), at most 18 of them; nullopt otherwise.
std::optional<long long> whole_number(std::string_view s, long long low, long long high);

// "N FORM": `count` with the form a Polish noun takes after it: `one` for 1,
// `few` for 2-4, 22-24, 32-34... (but not 12-14), `many` for the rest
// ("1 znak", "2 znaki", "5 znaków", "12 znaków", "22 znaki"). After "do" the
// noun takes the genitive: pass ("tekstu", "tekstów", "tekstów").
std::string polish_count(long long count, std::string_view one, std::string_view few,
                         std::string_view many);

// The scheme of "scheme://..." (a letter, then letters, digits, "+", "." or
// "-"), as typed; an empty text when `url` does not begin with one.
std::string_view url_scheme(std::string_view url);

// `s` with every "%XX" (two hex digits, either case) made the byte it
// encodes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

// Visits each bracket (`{`, `[`, `}`, `]`) of JSON text from `start` that is
// not inside a string, in order, as visit(index, bracket); stops once visit
// returns false. Reads the text only, so any text can be scanned, JSON or not.
template <typename Visit>
void scan_json_brackets(std::string_view s, size_t start, Visit visit) {
  for (size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      // An escaped character cannot end the string.
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[' || c == '}' || c == ']') {
      if (!visit(i, c)) return;
    }
  }
}

// Whether no array or object in JSON text `s` opens deeper than `max_depth`.
// Checked before parsing, so that no parser goes deeper; for text that is not
// JSON it still bounds the nesting a parser reaches before it stops.
inline bool json_nesting_within(std::string_view s, size_t max_depth) {
  size_t depth = 0;
  bool within = true;
  scan_json_brackets(s, 0, [&](size_t, char c) {
    if (c == '{' || c == '[') {
      within = ++depth <= max_depth;
    } else if (depth > 0) {
      --depth;
    }
    return within;
  });
  return within;
}

// Whether the code point is one of the characters removed when trimming.
bool is_white_space(char32_t c);

// Removes white space from both ends of UTF-8 text. Bytes that do not form a
// valid UTF-8 sequence are never removed.
std::string trim(std::string_view s);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The number of code points in UTF-8 text: the characters an operator counts,
// save for combining marks. Each invalid byte counts as one.
size_t code_points(std::string_view s);

// Splits at every line boundary: LF, CR LF, CR, VT, FF, U+001C..U+001E,
// U+0085, U+2028 and U+2029. A break at the very end makes no extra empty
// line; two breaks in a row enclose an empty line. Empty input has no lines.
std::vector<std::string> split_lines(std::string_view s);

// `s` with every byte that does not begin a valid UTF-8 sequence replaced by
// U+FFFD, as a decoder that cannot refuse its input shows it.
std::string to_valid_utf8(std::string_view s);

// `s` made safe to show on a terminal: control characters (U+0000..U+001F,
// U+007F..U+009F), the line and paragraph separators U+2028 and U+2029, and
// bidirectional controls and marks (U+202A..U+202E, U+2066..U+2069, U+200E,
// U+200F, U+061C) become visible escapes such as "\x1b", "\n" or "\u202e",
// and bytes that are not valid UTF-8 become "\xNN". Everything else,
// backslashes included, is left as it is.
std::string escape_for_console(std::string_view s);

}  // namespace text
