#include "streamtap/youtube/json_limits.h"

#include <gtest/gtest.h>

namespace youtube {
namespace {

// The scan must tell structure from string content, or a hostile string
// could hide nesting from the bound (or fake it).
TEST(JsonLimitsTest, NestingCountsOnlyBracketsOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    bool within;  // of a depth of 2
  };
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
    EXPECT_EQ(nesting_within(c.text, 2), c.within);
  }
}

}  // namespace
}  // namespace youtube
