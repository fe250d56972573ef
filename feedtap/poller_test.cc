#include "feedtap/poller.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(FeedMessageTest, TakesTheTrimmedMessageOrRejectsTheBody) {
  struct Case {
    std::string body;
    std::optional<std::string> expected;  // nullopt: a failed poll
  };
  const std::vector<Case> cases = {
      {R"({"message": "Zażółć gęślą jaźń"})", "Zażółć gęślą jaźń"},
      {R"({"message": " \t A  b \r\n"})", "A  b"},
      // White space beyond ASCII, written raw and as JSON escapes.
      {"{\"message\": \"\u00A0\u3000tekst\u2028\u0085\"}", "tekst"},
      {R"({"message": "\u00a0\u2003tekst\u205f"})", "tekst"},
      {R"({"message": "a\u0000b"})", std::string("a\0b", 3)},
      {R"({"message": "🧐 #1"})", "🧐 #1"},
      {R"({"other": [1, {"message": "x"}], "message": "y", "z": null})", "y"},
      {"\xEF\xBB\xBF{\"message\": \"bom\"}", "bom"},
      // Nothing to show: empty or missing.
      {R"({"message": ""})", ""},
      {R"({"message": " \n\t "})", ""},
      {R"({})", ""},
      {R"({"Message": "x", "text": "y"})", ""},
      // Not a usable feed.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"message": "x")", std::nullopt},
      {R"({"message": 'x'})", std::nullopt},
      {R"({"message": "x"} trailing)", std::nullopt},
      {R"(/* c */ {"message": "x"})", std::nullopt},
      {"message: x", std::nullopt},
      {R"(["message", "x"])", std::nullopt},
      {R"("x")", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {R"({"message": 5})", std::nullopt},
      {R"({"message": null})", std::nullopt},
      {R"({"message": true})", std::nullopt},
      {R"({"message": ["x"]})", std::nullopt},
      {R"({"message": {"text": "x"}})", std::nullopt},
      // Not UTF-8 (Latin-2 bytes, an overlong form, an encoded surrogate, a
      // stray byte after the document), and an escaped lone surrogate.
      {"{\"message\": \"\xB1\xEA\"}", std::nullopt},
      {"{\"message\": \"\xC0\xAF\"}", std::nullopt},
      {"{\"message\": \"\xED\xA0\x80\"}", std::nullopt},
      {"{\"message\": \"ok\"} \xFF", std::nullopt},
      {R"({"message": "\ud800"})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feed_message(c.body), c.expected) << c.body;
  }
}

}  // namespace
