/*
 * Checks the path from typed or stored text to usable display addresses, using tables of inputs
 * and expected results. The tests follow the order in which the code works: cleaning one address,
 * accepting or refusing it, splitting a list, wording the refusal and reading a stored line. Table
 * checks use EXPECT macros and print the input, so a failing row is named and the remaining rows
 * still run.
 */
#include "shared/display_address.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(DisplayAddressTest, DropsASchemeInFrontAndSlashesAtTheEnd) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.50", "192.168.1.50"},
      {"http://192.168.1.50", "192.168.1.50"},
      {"HTTP://192.168.1.50/", "192.168.1.50"},
      {"https://led.lan:8080//", "led.lan:8080"},
      {"[fe80::1]:80/", "[fe80::1]:80"},
      {"http://", ""},
      {"/", ""},
      {"ledhttp://x", "ledhttp://x"},
  };
  for (const auto& [typed, address] : cases) {
    EXPECT_EQ(display_address(typed), address) << typed;
  }
}

TEST(DisplayAddressTest, AcceptsOnlyAHostWithAnOptionalPort) {
  // The label of "a" and 62 "b" has 63 characters, the longest allowed; the refused table has the
  // same label with one more. "led.lan:080" shows that a leading zero is allowed in a port, though
  // not in an IPv4 part.
  const std::vector<std::string> accepted = {
      "192.168.1.50", "192.168.1.50:80", "10.0.0.7:65535", "0.0.0.0:1", "255.255.255.255",
      "localhost", "LEDOMAT", "led.lan:8080", "esp32-led.local", "esp_32.lan", "led.lan.",
      "a" + std::string(62, 'b'), "1esp.example", "xn--wywietlacz-ijb.pl",
      "[::1]", "[::1]:18080", "[fe80::1%25eth0]:80", "[2001:db8::ff]", "[::ffff:10.0.0.1]",
      "led.lan:080",
  };
  // Several rows depend on which check receives them. "led.123" ends in digits, so it is judged as
  // IPv4 and fails at "led"; "[::1]:" has its last colon outside the brackets, so it fails for an
  // empty port.
  const std::vector<std::string> refused = {
      // What operators typed in place of an address.
      "127.0.0.1:18000/led/text.json", "127.0.0.1:8o80", "127.0.0.1,18080", "http//host",
      "led.lan/", "user@led.lan", "led.lan?x", "led.lan#x", "led lan", "zażółć.pl",
      // Ports.
      "led.lan:", "led.lan:0", "led.lan:65536", "led.lan:123456", "led.lan:+80", "led.lan:-1",
      ":80", "led.lan:80:80",
      // IPv4 that libcurl would read otherwise, or not at all.
      "192.168.001.050", "010.0.0.1", "256.1.1.1", "1.2.3", "1.2.3.4.5", "123", "1.2.3.4.",
      "0x7f.0.0.1", "led.123",
      // Host names.
      "", ".", "led..lan", ".led", "-led.lan", "led-.lan", "a" + std::string(63, 'b'),
      std::string(127, 'a') + "." + std::string(127, 'b'),
      // IPv6.
      "::1", "[::1", "::1]", "[]", "[::1]x", "[::g]", "[1:2:3:4:5:6:7:8:9]", "[::1]:0",
      "[::1]:", "[[::1]]", "[::1/x]",
  };
  for (const std::string& address : accepted) {
    EXPECT_TRUE(is_display_address(address)) << address;
  }
  for (const std::string& address : refused) {
    EXPECT_FALSE(is_display_address(address)) << address;
  }
}

TEST(DisplayAddressesTest, SplitsAtCommasAndKeepsEachAddressOnce) {
  using List = std::vector<std::string>;
  const std::vector<std::pair<std::string, List>> cases = {
      {"192.168.1.50", {"192.168.1.50"}},
      {"http://192.168.1.50/", {"192.168.1.50"}},
      {"192.168.1.50, 127.0.0.1:8080", {"192.168.1.50", "127.0.0.1:8080"}},
      {" http://led.lan/ ,\t[::1]:80 \u3000", {"led.lan", "[::1]:80"}},
      // Empty items, a trailing comma, and repeats (host names in any case).
      {"led.lan,", {"led.lan"}},
      {",, led.lan ,, ", {"led.lan"}},
      {"led.lan, LED.lan, http://led.lan/, 10.0.0.1, 10.0.0.1", {"led.lan", "10.0.0.1"}},
      {"", {}},
      {" , http:// ,", {}},
      // Bad items are kept, for the refusal to name.
      {"led.lan, a b", {"led.lan", "a b"}},
      // Enough to refuse too many, never the whole of a long line.
      {std::string(100000, ','), {}},
  };
  for (const auto& [typed, addresses] : cases) {
    EXPECT_EQ(display_addresses(typed), addresses) << typed;
  }
  std::string many;
  // The hundred addresses all differ, so none is dropped as a repeat and only the limit can end
  // the list, at nine.
  for (int i = 1; i <= 100; ++i) many += "10.0.0." + std::to_string(i) + ",";
  EXPECT_EQ(display_addresses(many).size(), MAX_DISPLAYS + 1);
}

TEST(DisplayAddressesTest, RefusalNamesTheBadAddressAmongSeveral) {
  // Written out in full, not cut from BAD_DISPLAY_ADDRESS, so a change to that constant's wording,
  // or to where its "!" stands, fails here. The "8" in the next text likewise ties the test to
  // MAX_DISPLAYS.
  const std::string hint =
      " Podaj nazwę hosta, adres IPv4 albo adres IPv6 w nawiasach [ ], z portem 1–65535 po "
      "dwukropku lub bez (np. 192.168.1.50, 192.168.1.50:8080, ledomat.local, [fe80::1]:80).";
  const std::string too_many =
      "Za dużo adresów ledomatów: najwyżej 8, oddzielonych przecinkami.";
  std::vector<std::string> eight, nine;
  for (int i = 1; i <= 9; ++i) (i <= 8 ? eight : nine).push_back("10.0.0." + std::to_string(i));
  nine.insert(nine.begin(), eight.begin(), eight.end());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"192.168.1.50"}, ""},
      {{"192.168.1.50", "127.0.0.1:8080", "[::1]"}, ""},
      {eight, ""},
      {nine, too_many},
      // One address: the line it always had.
      {{"127.0.0.1:8o80"}, BAD_DISPLAY_ADDRESS},
      {{"18080"}, BAD_DISPLAY_ADDRESS},
      {{"192.168.1.50", "127.0.0.1:8o80", "a b"},
       "Nieprawidłowy adres ledomata: „127.0.0.1:8o80”." + hint},
      {{"a b", "192.168.1.50"}, "Nieprawidłowy adres ledomata: „a b”." + hint},
      // A port after a comma for a colon: one address, meant as 127.0.0.1:18080.
      {{"127.0.0.1", "18080"}, BAD_DISPLAY_ADDRESS},
  };
  for (const auto& [addresses, refusal] : cases) {
    EXPECT_EQ(display_addresses_refusal(addresses), refusal) << joined_addresses(addresses);
  }
}

TEST(DisplayAddressesTest, StoredLineIsReadAsATypedOne) {
  // Accepted lines come back in joined form: the third row gains a space after its comma and loses
  // the trailing one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.50", "192.168.1.50"},
      {"http://10.0.0.9/", "10.0.0.9"},
      {"192.168.1.50,127.0.0.1:8080,", "192.168.1.50, 127.0.0.1:8080"},
      {"192.168.1.50, 127.0.0.1:8o80", ""},
      {"127.0.0.1,18080", ""},
      {",", ""},
  };
  for (const auto& [line, stored] : cases) {
    EXPECT_EQ(stored_display_addresses(line), stored) << line;
    // A line that names addresses none can take is named as it is skipped.
    const bool skipped = stored.empty() && !display_addresses(line).empty();
    EXPECT_EQ(skipped_stored_addresses(line),
              skipped ? "Zapisany w config.txt adres ledomata „" + line +
                            "” jest nieprawidłowy, więc go pominięto."
                      : "")
        << line;
  }
}

}  // namespace
