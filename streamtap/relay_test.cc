#include "streamtap/relay.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(CommandPayloadTest, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"TEKST:hello", "hello"},
      {"TEXT:hello", "hello"},
      {"TXT:hello", "hello"},
      {"tekst:hello", "hello"},
      {"text:hello", "hello"},
      {"txt:hello", "hello"},
      {"TXT:", ""},                         // prefix alone: empty payload is sent
      {"TXT:  \u3000", ""},
      {"TXT:   a  b \u00A0", "a  b"},       // outer white space dropped
      {"TXT: 12:30 a:b", "12:30 a:b"},      // only the first colon splits
      {"TEKST:: x", ": x"},
      {"TXT:zażółć 🧐", "zażółć 🧐"},
      {"Txt:hello", std::nullopt},          // other spellings are ordinary
      {"Tekst:hello", std::nullopt},
      {"tXt:hello", std::nullopt},
      {" TXT:hello", std::nullopt},         // prefix not at the very start
      {"hello TXT:x", std::nullopt},
      {"TXT hello", std::nullopt},
      {"TXT", std::nullopt},
      {"", std::nullopt},
      {"TEKS:x", std::nullopt},
  };
  for (const auto& [message, payload] : cases) {
    EXPECT_EQ(command_payload(message), payload) << message;
  }
}

}  // namespace
