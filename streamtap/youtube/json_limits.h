// Bounds on the JSON that YouTube's pages and answers hold. A parsed value
// costs tens of bytes and each level of nesting as much again, so a document
// is only built once its nesting is known to be bounded, and only a piece at
// a time within a budget of values.
#pragma once

#include <cstddef>
#include <string_view>

namespace youtube {

// Far deeper than any real shape (the captured answers reach 26 levels).
constexpr size_t MAX_JSON_DEPTH = 64;

// Values in one piece read whole (an action, a continuation, the header);
// real ones hold a few hundred. A piece over it is skipped unbuilt.
constexpr size_t MAX_PIECE_VALUES = 10000;

// Whether no array or object in `text` opens deeper than `max_depth`. Reads
// the text only, skipping strings: for text that is not JSON it still bounds
// the nesting a parser reaches before it stops.
inline bool nesting_within(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace youtube
