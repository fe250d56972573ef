// Text rules shared by both programs: the white-space set used for trimming,
// the UTF-8 check, and splitting a text file's content into lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace text {

// Whether the code point is one of the characters removed when trimming.
bool is_white_space(char32_t c);

// Removes white space from both ends of UTF-8 text. Bytes that do not form a
// valid UTF-8 sequence are never removed.
std::string trim(std::string_view s);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Splits at every line boundary: LF, CR LF, CR, VT, FF, U+001C..U+001E,
// U+0085, U+2028 and U+2029. A break at the very end makes no extra empty
// line; two breaks in a row enclose an empty line. Empty input has no lines.
std::vector<std::string> split_lines(std::string_view s);

}  // namespace text
