#include "shared/report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The layer's own text is kept after the reason, and the address is named
// only when there is one: no stray space where it would have been. A cause
// without a Polish reason leaves the layer's text alone, unwrapped.
TEST(ReportTest, DescribeKeepsTheLayersTextAndNamesOnlyAGivenAddress) {
  using Cause = http::Error::Cause;
  struct Case {
    Cause cause;
    std::string address;
    std::string expected;
  };
  const Case cases[] = {
      {Cause::kRefused, "led.lan:81", "połączenie z led.lan:81 odrzucone (layer text)"},
      {Cause::kRefused, "", "połączenie odrzucone (layer text)"},
      {Cause::kUnreachable, "", "adres jest nieosiągalny w sieci (layer text)"},
      {Cause::kUnresolved, "", "nie znaleziono hosta (layer text)"},
      {Cause::kUnknown, "led.lan:81", "layer text"},
  };
  for (const Case& c : cases) {
    const http::Error error(http::Error::Kind::kConnection, "layer text", 0, c.cause);
    EXPECT_EQ(describe(error, c.address), c.expected) << c.address;
  }
}

}  // namespace
