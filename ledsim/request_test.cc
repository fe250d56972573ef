#include "ledsim/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shared/display.h"

namespace {

using ledsim::display_text;

TEST(DisplayTextTest, TextsSentByTheBridgesComeBackExactly) {
  const std::string texts[] = {
      "",
      "hello",
      "zażółć gęślą jaźń ZAŻÓŁĆ",
      "emoji 🧐👍🏽 and 👨‍👩‍👧",
      "a: b #1 100% +plus /&slash-amp/& ?q=1&x",
      "%41 %zz %",
      "tab\tline\nbreak\r\x1b[31m",
      "\xE2\x80\xAE" "bidi",
      "~-._!$'()*,;=:@",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(display_text(display_target(text)), text);
  }
}

TEST(DisplayTextTest, DecodesAsTheDisplayWouldAndRefusesOtherForms) {
  struct Case {
    std::string target;
    std::optional<std::string> text;  // nullopt: not in the display's form
  };
  const Case cases[] = {
      {"//&MSG=/&", ""},
      {"//&MSG=a%20b/&", "a b"},
      {"//&MSG=%C5%82%c5%82/&", "łł"},      // lower-case hex is read too
      {"//&MSG=a+b/&", "a+b"},              // not a form: "+" is no space
      {"//&MSG=100%/&", "100%"},            // a "%" without two hex digits stays
      {"//&MSG=%zz%4/&", "%zz%4"},
      {"//&MSG=%%41/&", "%A"},
      {"//&MSG=%2/&", "%2"},
      {"//&MSG=a/&b/&", "a/&b"},            // the last "/&" closes the text
      {"//&MSG=%FF%C5/&", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // not UTF-8: U+FFFD
      {"//&MSG=%C0%AF/&", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"//&MSG=%ED%A0%80/&", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"//&MSG=%00/&", std::string(1, '\0')},
      {"//&MSG=abc", std::nullopt},              // no closing "/&"
      {"//&MSG=abc/", std::nullopt},
      {"//&MSG=abc/&?x=1", std::nullopt},
      {"//&MSG=/", std::nullopt},
      {"//&MSG=", std::nullopt},
      {"/&MSG=abc/&", std::nullopt},             // one slash: not the display's head
      {"//&msg=abc/&", std::nullopt},
      {"/", std::nullopt},
      {"/?MSG=abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(display_text(c.target), c.text);
  }
  EXPECT_TRUE(ledsim::is_display_request("//&MSG=abc"));
  EXPECT_FALSE(ledsim::is_display_request("/&MSG=abc/&"));
}

}  // namespace
