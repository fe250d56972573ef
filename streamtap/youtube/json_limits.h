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

// Visits each bracket (`{`, `[`, `}`, `]`) of `text` from `start` that is
// not inside a string, in order, as visit(index, bracket); stops once visit
// returns false. Reads the text only, so any text can be scanned, JSON or not.
template <typename Visit>
void scan_brackets(std::string_view text, size_t start, Visit visit) {
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // An escaped character cannot end the string.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[' || c == '}' || c == ']') {
      if (!visit(i, c)) return;
    }
  }
}

// Whether no array or object in `text` opens deeper than `max_depth`. For
// text that is not JSON it still bounds the nesting a parser reaches before
// it stops.
inline bool nesting_within(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool within = true;
  scan_brackets(text, 0, [&](size_t, char c) {
    if (c == '{' || c == '[') {
      within = ++depth <= max_depth;
    } else if (depth > 0) {
      --depth;
    }
    return within;
  });
  return within;
}

}  // namespace youtube
