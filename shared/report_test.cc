#include "shared/report.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(ReportTest, DescribeGivesAPolishReasonForTheCommonCauses) {
  using Cause = http::Error::Cause;
  const std::pair<Cause, std::string> cases[] = {
      {Cause::kRefused, "połączenie z led.lan:81 odrzucone (layer text)"},
      {Cause::kTimedOut, "brak odpowiedzi od led.lan:81 w wyznaczonym czasie (layer text)"},
      {Cause::kUnresolved, "nie znaleziono hosta led.lan:81 (layer text)"},
      {Cause::kUnreachable, "adres led.lan:81 jest nieosiągalny w sieci (layer text)"},
      {Cause::kRedirectElsewhere,
       "przekierowanie z led.lan:81 na inny serwer odrzucone (layer text)"},
      {Cause::kUnknown, "layer text"},
  };
  for (const auto& [cause, text] : cases) {
    const http::Error error(http::Error::Kind::kConnection, "layer text", 0, cause);
    EXPECT_EQ(describe(error, "led.lan:81"), text);
  }
}

}  // namespace
