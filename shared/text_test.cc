/*
 * Checks the text functions mostly through tables of input and expected result, so that a new edge
 * case is one more row. Many rows sit just beside a limit: a neighbouring code point, one digit
 * too many, one bracket too deep. Broken UTF-8 comes up under trimming, validity, counting and
 * escaping, because each treats it in its own way. The tests share only the constant white-space
 * lists and can run in any order.
 */
#include "shared/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// UTF-8 of every white-space code point, and of neighbours that are not.
const char* const WHITE_SPACE[] = {
    "\t", "\n", "\v", "\f", "\r", "\x1C", "\x1D", "\x1E", "\x1F", " ",
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2005", "\u200A", "\u2028",
    "\u2029", "\u202F", "\u205F", "\u3000"};
// Most of these lie right beside a member of the set: 0x08 and 0x0E enclose the range 0x09 to
// 0x0D, and U+200B follows U+200A. A range widened by one fails here.
const char* const NOT_WHITE_SPACE[] = {"\x08", "\x0E", "\x1B", "!", "\u0084",
                                       "\u00A1", "\u200B", "\u2027", "\uFEFF",
                                       "\u3001"};

TEST(TrimTest, RemovesEachWhiteSpaceCharacterAtBothEnds) {
  // Each entry is copied into a std::string because two char pointers cannot be joined with +.
  for (const std::string ws : WHITE_SPACE) {
    // Two in front show that trimming repeats, and the one between the letters must stay.
    EXPECT_EQ(text::trim(ws + ws + "a" + ws + "b" + ws), "a" + ws + "b") << ws;
  }
}

TEST(TrimTest, KeepsCharactersOutsideTheSet) {
  for (const std::string c : NOT_WHITE_SPACE) {
    EXPECT_EQ(text::trim(" " + c + " "), c) << c;
  }
}

TEST(TrimTest, EdgeCases) {
  EXPECT_EQ(text::trim(""), "");
  // The front scan alone consumes everything here, crossing characters of one and three bytes.
  EXPECT_EQ(text::trim(" \t\u3000 "), "");
  EXPECT_EQ(text::trim("zażółć"), "zażółć");
  // A broken sequence is content, not white space, and is kept whole.
  EXPECT_EQ(text::trim(" \xC2 "), "\xC2");
  // E3 80 is the start of U+3000 without its last byte. The space after it is no continuation
  // byte, so nothing decodes at the front and trimming stops there.
  EXPECT_EQ(text::trim("\xE3\x80 x"), "\xE3\x80 x");
}

TEST(Utf8Test, ValidAndInvalid) {
  // The refused rows reach different checks in the decoder. ED A0 80 has well-formed bytes but
  // gives 0xD800, and F4 90 80 80 gives 0x110000, one past the last code point; FF fits no pattern
  // for a first byte.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"ascii", true},
      {"ł 🧐 \u3000", true},
      {"\xC5", false},              // cut sequence
      {"\x80", false},              // lone continuation byte
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"\xEF\xBB\xBF" "bom", true},
  };
  for (const auto& [input, valid] : cases) {
    EXPECT_EQ(text::is_valid_utf8(input), valid) << input;
  }
}

TEST(Utf8Test, CodePointsCountCharactersNotBytes) {
  EXPECT_EQ(text::code_points(""), 0u);
  // Eight characters in fifteen bytes, so a count of bytes would fail.
  EXPECT_EQ(text::code_points("Zażółć 🧐"), 8u);
  // A cut sequence and stray bytes count one each.
  EXPECT_EQ(text::code_points("a\xC5\xFF\x80" "b"), 5u);
}

TEST(SplitLinesTest, EveryBoundary) {
  const char* const BREAKS[] = {"\n", "\r\n", "\r", "\v", "\f", "\x1C", "\x1D",
                                "\x1E", "\u0085", "\u2028", "\u2029"};
  // The "\r\n" entry also shows that the pair is one break: two would put an empty line between
  // "a" and "b".
  for (const std::string br : BREAKS) {
    EXPECT_EQ(text::split_lines("a" + br + "b"),
              (std::vector<std::string>{"a", "b"}))
        << "break " << testing::PrintToString(br);
  }
}

TEST(SplitLinesTest, EndsAndEmptyLines) {
  using Lines = std::vector<std::string>;
  // A break ends the line before it, so "\n" alone is one empty line and "a\n\n" is "a" and one
  // empty line; the empty rest after the last break adds none.
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},  // LF then CR: two breaks
      {"a\r\n", {"a"}},
      {" x \r\n y ", {" x ", " y "}},  // lines are not trimmed
      {"\x1F", {"\x1F"}},              // unit separator is not a break
      {"\xEF\xBB\xBF" "a", {"\xEF\xBB\xBF" "a"}},  // BOM stays in the text
  };
  for (const auto& [input, lines] : cases) {
    EXPECT_EQ(text::split_lines(input), lines) << testing::PrintToString(input);
  }
}

TEST(EscapeForConsoleTest, ControlAndBidiCharactersBecomeVisible) {
  // The first row holds a typed backslash sequence that stays as it is, so the output cannot be
  // turned back into the input without doubt. U+2065, U+206A, U+200D and U+061B lie next to
  // escaped ranges or marks and must come through unchanged. The row with a zero byte gives its
  // length, since a plain literal would end at that byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zażółć gęślą jaźń 🧐 #1 \\x1b", "Zażółć gęślą jaźń 🧐 #1 \\x1b"},
      {"\x1b]0;owned\x07\x1b[31mred", "\\x1b]0;owned\\x07\\x1b[31mred"},
      {"\x1b]52;c;ZXZpbA==\x1b\\", "\\x1b]52;c;ZXZpbA==\\x1b\\"},
      {"a\nWysłano: fake\r\tb", "a\\nWysłano: fake\\r\\tb"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f\u0080\u0085\u009f\u00a0", "\\x7f\\u0080\\u0085\\u009f\u00a0"},
      {"\u202a\u202b\u202c\u202d\u202eabc", "\\u202a\\u202b\\u202c\\u202d\\u202eabc"},
      {"\u2066\u2067\u2068\u2069\u2065\u206a", "\\u2066\\u2067\\u2068\\u2069\u2065\u206a"},
      // Line separators split a log line for our own reader; marks reorder it.
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"\u200e\u200f\u061c\u200d\u061b", "\\u200e\\u200f\\u061c\u200d\u061b"},
      {"bad \xff\xc5 utf", "bad \\xff\\xc5 utf"},
  };
  for (const auto& [raw, shown] : cases) {
    EXPECT_EQ(text::escape_for_console(raw), shown) << shown;
  }
}

TEST(PolishCountTest, EachCountTakesItsForm) {
  // 12, 14 and 112 end in 2 or 4 yet take the third form, unlike 22 and 104. 21 and 101 end in 1
  // but are not 1, so they take it too. For -2 the form goes by magnitude and the sign is still
  // printed.
  const std::pair<long long, const char*> cases[] = {
      {0, "0 znaków"},   {1, "1 znak"},      {2, "2 znaki"},     {4, "4 znaki"},
      {5, "5 znaków"},   {11, "11 znaków"},  {12, "12 znaków"},  {14, "14 znaków"},
      {21, "21 znaków"}, {22, "22 znaki"},   {101, "101 znaków"}, {112, "112 znaków"},
      {104, "104 znaki"}, {1000, "1000 znaków"}, {-2, "-2 znaki"},
  };
  for (const auto& [count, expected] : cases) {
    EXPECT_EQ(text::polish_count(count, "znak", "znaki", "znaków"), expected);
  }
  EXPECT_EQ("do " + text::polish_count(1, "tekstu", "tekstów", "tekstów"), "do 1 tekstu");
}

TEST(WholeNumberTest, DigitsWithinBounds) {
  // The range of "-1" includes -1, so only the sign can be the cause of its refusal. Eighteen
  // nines are read in full, while nineteen are refused by length before any arithmetic.
  const std::tuple<const char*, long long, long long, std::optional<long long>> cases[] = {
      {"0", 0, 10, 0},
      {"10", 0, 10, 10},
      {"007", 0, 10, 7},
      {"11", 0, 10, std::nullopt},
      {"0", 1, 10, std::nullopt},
      {"", 0, 10, std::nullopt},
      {"-1", -5, 10, std::nullopt},  // no sign
      {"+1", 0, 10, std::nullopt},
      {" 1", 0, 10, std::nullopt},
      {"1.5", 0, 10, std::nullopt},
      {"١", 0, 10, std::nullopt},  // Arabic-Indic one
      {"999999999999999999", 0, 999999999999999999, 999999999999999999},
      {"9999999999999999999", 0, 999999999999999999, std::nullopt},  // would overflow
  };
  for (const auto& [s, low, high, expected] : cases) {
    EXPECT_EQ(text::whole_number(s, low, high), expected) << s;
  }
}

TEST(SmallTextTest, CodePointsAndCaseBlindEquality) {
  EXPECT_EQ(text::code_points(""), 0u);
  EXPECT_EQ(text::code_points("pięć!"), 5u);
  EXPECT_EQ(text::code_points("🙂a"), 2u);
  EXPECT_TRUE(text::equals_ignoring_case("LocalHost", "localhost"));
  EXPECT_FALSE(text::equals_ignoring_case("localhost", "localhost."));
  // Both letters take two bytes and differ in the second, so the comparison gets past the length
  // check and must leave bytes outside ASCII unfolded.
  EXPECT_FALSE(text::equals_ignoring_case("Ł", "ł"));  // ASCII only
}

TEST(SmallTextTest, UrlSchemes) {
  // A digit may stand inside a scheme but not first, which is why "1http" fails. In "ht tp" the
  // scan stops at the space, where "://" does not follow.
  const std::pair<const char*, const char*> cases[] = {
      {"http://host/", "http"},
      {"HTTPS://host", "HTTPS"},
      {"svn+ssh://host", "svn+ssh"},
      {"c://x", "c"},
      {"host:8080/x", ""},  // a port, not a scheme
      {"1http://host", ""},
      {"http:/host", ""},
      {"://host", ""},
      {"ht tp://host", ""},
      {"", ""},
  };
  for (const auto& [url, scheme] : cases) EXPECT_EQ(text::url_scheme(url), scheme) << url;
}

TEST(SmallTextTest, PercentDecoding) {
  // "100%" and "%4" end before two digits could follow, so they also guard against reading past
  // the end. The expected zero byte is built by count because a "\0" literal would give an empty
  // string.
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b", "a b"},
      {"%C5%82%c3%b3d%C5%BA", "łódź"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},  // not hex: left as typed
      {"%2541", "%41"},       // decoded once
      {"%00", std::string(1, '\0')},
      {"+", "+"},             // a plus is no space outside forms
  };
  for (const auto& [s, decoded] : cases) EXPECT_EQ(text::percent_decode(s), decoded) << s;
}

// The scan must tell structure from string content, or a hostile string
// could hide nesting from the bound (or fake it).
TEST(SmallTextTest, JsonNestingCountsOnlyBracketsOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    bool within;  // of a depth of 2
  };
  // With two backslashes the first escapes the second, so the next quote closes the string and the
  // brackets after it count: `{`, `[`, `[` reach depth 3. In "]]]]{[[" the closers at depth 0 are
  // ignored rather than taken below zero, so the openers reach 3 as well. In the last row the skip
  // after the backslash runs past the end, and the scan must simply stop.
  const Case cases[] = {
      {"at the bound", R"({"a":[1]})", true},
      {"past the bound", R"({"a":[[1]]})", false},
      {"brackets in a string", R"({"a":"[[[{{{"})", true},
      {"escaped quote keeps the string open", R"({"a":"\"[[["})", true},
      {"escaped backslash ends the string", R"({"a":"\\",[[1]]})", false},
      {"closers first do not buy depth", "]]]]{[[", false},
      {"string never closes", R"({"a":"[[[[)", true},
      {"backslash at the end", "[\"\\", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::json_nesting_within(c.text, 2), c.within);
  }
}

}  // namespace
