// The real feedtap binary, driven through its console in a scratch working
// directory, against a fake feed and a fake display on loopback. Built a
// second time with WINE_PREFIX (the Wine prefix to use), the same cases drive feedtap.exe under
// Wine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/display.h"
#include "shared/display_address.h"
#include "shared/text.h"
#include "testing/child_process.h"
#include "testing/fake_http_server.h"
#include "testing/feedtap_fixtures.h"
#include "testing/program_under_test.h"
#include "testing/sandbox.h"
#include "testing/sandbox_gtest.h"
#include "testing/skip_or_fail.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace {

using namespace std::chrono_literals;
using testing_fakes::ChildProcess;
using testing_fakes::display_targets;
using testing_fakes::feed_text;
using testing_fakes::file_content;
using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;
using testing_fakes::ServerOptions;
using testing_fakes::targets;
using testing_fakes::TempDir;

const char* const IP_PROMPT = "Wpisz IP ledomata: ";
const char* const URL_PROMPT =
    "Wpisz URL do pliku text.json (np. http://localhost:8000/led/text.json): ";
const char* const BANNER = "Rozpoczynam nasłuchiwanie nowej wiadomości... (Ctrl+C aby przerwać)\n";
// A file the program wrote: its lines end with the system's line ending.
std::optional<std::string> written(std::optional<std::string> text) {
  if (!text) return text;
  return testing_fakes::native_line_ends(*text);
}

// Generous: polls come every 3 s, and the machine is shared.
constexpr auto POLL_WAIT = 15s;

Reply json(const std::string& body, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = body;
  reply.content_type = "application/json";
  return reply;
}

Reply redirect(const std::string& location) {
  Reply reply;
  reply.status = 302;
  reply.headers = {{"Location", location}};
  return reply;
}

// A feed that plays a script of replies, one per request, repeating the last.
class Feed {
 public:
  explicit Feed(std::vector<Reply> script, ServerOptions options = {})
      : script_(std::move(script)),
        server_([this](const Request&) { return next(); }, std::move(options)) {}

  // Starts a new script at its first reply.
  void play(std::vector<Reply> script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
    next_ = 0;
  }
  Server& server() { return server_; }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://" + server_.authority() + "/text.json";
  }

 private:
  Reply next() {
    std::lock_guard<std::mutex> lock(mutex_);
    const Reply reply = script_.at(std::min(next_, script_.size() - 1));
    ++next_;
    return reply;
  }

  std::mutex mutex_;
  std::vector<Reply> script_;
  size_t next_ = 0;
  Server server_;  // last, so it stops before the script goes
};

// A display that takes every text.
Server display() {
  return Server([](const Request&) {
    Reply reply;
    reply.body = "OK";
    return reply;
  });
}

std::unique_ptr<ChildProcess> start_feedtap(const TempDir& dir, const std::string& input,
                                            std::vector<std::string> prefix_args = {},
                                            testing_fakes::Environment env = {},
                                            const std::vector<std::string>& args = {}) {
  // LEDBRIDGE_FEEDTAP names another build to test, such as a packaged one.
  auto child = testing_fakes::start_under_test(
      testing_fakes::program_under_test("LEDBRIDGE_FEEDTAP", FEEDTAP_BINARY), dir.path(),
      prefix_args, std::move(env), args);
  if (!input.empty()) child->write_stdin(input);
  return child;
}

// Starts feedtap polling feed_url and sending to display_address (stored in
// config.txt), and waits for its start banner.
std::unique_ptr<ChildProcess> start_polling(const TempDir& dir, const std::string& feed_url,
                                            const std::string& display_address) {
  dir.write_file("config.txt", display_address + "\n");
  auto child = start_feedtap(dir, feed_url + "\n");
  EXPECT_TRUE(child->wait_for_output(BANNER, 10s)) << child->stdout_text();
  return child;
}

// The text of a "Wysłano: " line is recorded just after the line is written;
// the next poll shows that the cycle, and so the write, is over.
void wait_for_next_poll(Feed& feed) {
  const size_t polled = feed.server().request_count();
  ASSERT_TRUE(feed.server().wait_for_requests(polled + 1, POLL_WAIT));
}

std::string sending_to(const std::string& address) {
  return "Wiadomości będą wysyłane do " + address + " (HTTP GET //&MSG=.../&)\n";
}

std::string polling_output(const std::string& address, const std::string& lines) {
  return std::string(URL_PROMPT) + sending_to(address) + BANNER + lines;
}

// --- Start-up --------------------------------------------------------------

TEST(FeedtapStartupTest, DialogueAndConfigFile) {
  struct Case {
    std::string name;
    std::optional<std::string> config;  // nullopt: no config.txt
    std::string input;                  // then end of input
    std::string expected_output;
    std::optional<std::string> expected_config;
  };
  const std::string url_refused = std::string(URL_PROMPT) + "Nie podano URL!\n";
  const std::string ip_refused = std::string(IP_PROMPT) + "Nie podano IP ESP32!\n";
  // Input that ends at a prompt ends its line: a log reads one line each.
  const std::string url_refused_at_end = std::string(URL_PROMPT) + "\nNie podano URL!\n";
  const std::string ip_refused_at_end = std::string(IP_PROMPT) + "\nNie podano IP ESP32!\n";
  const std::string chat_link = "https://www.youtube.com/watch?v=abc";
  const std::string address_refused = std::string(BAD_DISPLAY_ADDRESS) + "\n";
  const std::vector<Case> cases = {
      {"asks, stores trimmed", std::nullopt, " \t 192.168.1.50:80\u00A0\n\n",
       IP_PROMPT + url_refused, "192.168.1.50:80\n"},
      {"empty address", std::nullopt, "\n", ip_refused, std::nullopt},
      {"end of input at address", std::nullopt, "", ip_refused_at_end, std::nullopt},
      {"blank address", std::nullopt, "  \t\n", ip_refused, std::nullopt},
      {"empty file", "", "\n", ip_refused, ""},
      {"stored address", "10.0.0.7\n", "", url_refused_at_end, "10.0.0.7\n"},
      {"stored without line break", "10.0.0.7", "  \n", url_refused, "10.0.0.7"},
      // Stored values are read as the operator meant them.
      {"blank line is no address", "   \n", "\n", ip_refused, "   \n"},
      {"byte-order mark and spaces", "\xEF\xBB\xBF 10.0.0.7 \r\n", "", url_refused_at_end,
       "\xEF\xBB\xBF 10.0.0.7 \r\n"},
      {"typed with scheme and slash", std::nullopt, "http://192.168.1.50/\n\n",
       IP_PROMPT + url_refused, "192.168.1.50\n"},
      {"typed as a scheme alone", std::nullopt, "http://\n", ip_refused, std::nullopt},
      // Feed URLs that could never be read are refused at the prompt.
      {"ftp feed", "10.0.0.7\n", "ftp://127.0.0.1/text.json\n",
       std::string(URL_PROMPT) +
           "Nieprawidłowy URL: obsługiwane są adresy http://, https:// i file:// oraz "
           "ścieżki do plików\n",
       "10.0.0.7\n"},
      {"file of another computer", "10.0.0.7\n", "file://serwer/text.json\n",
       std::string(URL_PROMPT) +
           "Nieprawidłowy URL: plik musi leżeć na tym komputerze (file:///ścieżka)\n",
       "10.0.0.7\n"},
      {"unparsable feed", "10.0.0.7\n", "http://[::1/text.json\n",
       std::string(URL_PROMPT) + "Nieprawidłowy URL: Bad IPv6 address\n", "10.0.0.7\n"},
      {"feed with a space", "10.0.0.7\n", "http://exa mple.com/text.json\n",
       std::string(URL_PROMPT) + "Nieprawidłowy URL: Bad hostname\n", "10.0.0.7\n"},
      {"streamtap file", chat_link + "\r\n10.0.0.9\r\n", "", url_refused_at_end,
       chat_link + "\r\n10.0.0.9\r\n"},
      {"empty first of two", "\n10.0.0.9\n", "", ip_refused_at_end, "\n10.0.0.9\n"},
      {"empty first line only", "\n", "", ip_refused_at_end, "\n"},
      {"empty second line", chat_link + "\n\nextra\n", "10.0.0.8\n\n", IP_PROMPT + url_refused,
       "10.0.0.8\n"},
      // Addresses that could never name a display: refused unstored when
      // typed, and asked for again when stored.
      {"typed with a path", std::nullopt, "127.0.0.1:18000/led/text.json\n",
       IP_PROMPT + address_refused, std::nullopt},
      {"typed with a letter in the port", std::nullopt, "127.0.0.1:8o80\n",
       IP_PROMPT + address_refused, std::nullopt},
      {"typed with a comma", "\n", "127.0.0.1,18080\n", IP_PROMPT + address_refused, "\n"},
      {"stored without its colon", "http//host\n", "10.0.0.8\n\n", IP_PROMPT + url_refused,
       "10.0.0.8\n"},
      {"stored that could never work, none typed: named as it is skipped", "127.0.0.1:8o80\n", "\n",
       std::string(IP_PROMPT) +
           "Zapisany w config.txt adres ledomata „127.0.0.1:8o80” jest nieprawidłowy, więc go "
           "pominięto.\nNie podano IP ESP32!\n",
       "127.0.0.1:8o80\n"},
      // Several displays, separated by commas: stored as one line.
      {"several, each once", std::nullopt,
       " 192.168.1.50 ,http://127.0.0.1:8080/, 192.168.1.50,\n\n", IP_PROMPT + url_refused,
       "192.168.1.50, 127.0.0.1:8080\n"},
      {"one of several bad", std::nullopt, "192.168.1.50, 127.0.0.1:8o80\n",
       std::string(IP_PROMPT) +
           "Nieprawidłowy adres ledomata: „127.0.0.1:8o80”. Podaj nazwę hosta, adres IPv4 "
           "albo adres IPv6 w nawiasach [ ], z portem 1–65535 po dwukropku lub bez (np. "
           "192.168.1.50, 192.168.1.50:8080, ledomat.local, [fe80::1]:80).\n",
       std::nullopt},
      {"too many", std::nullopt, "a,b,c,d,e,f,g,h,i\n",
       std::string(IP_PROMPT) +
           "Za dużo adresów ledomatów: najwyżej 8, oddzielonych przecinkami.\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("feedtap-test");
    if (c.config) dir.write_file("config.txt", *c.config);
    auto child = start_feedtap(dir, c.input);
    child->close_stdin();
    const auto status = child->wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0)) << to_string(*status);
    EXPECT_EQ(child->stdout_text(), c.expected_output);
    EXPECT_EQ(child->stderr_text(), "");
    EXPECT_TRUE(!UNDER_WINE || child->lines_end_in_crlf());
    EXPECT_EQ(file_content(dir.file("config.txt")),
              c.expected_config == c.config ? c.config : written(c.expected_config));
    EXPECT_EQ(file_content(dir.file("last_message.txt")), std::nullopt);
    EXPECT_EQ(file_content(dir.file("feed.txt")), std::nullopt);
  }
}

// The feed typed is stored in feed.txt and offered in brackets at the next
// start, where Enter, or input that ends there (a service, a scheduled task),
// takes it. Without a stored feed the prompt has no brackets.
TEST(FeedtapStartupTest, TheFeedIsStoredAndOfferedNextTime) {
  struct Case {
    std::string name;
    std::optional<std::string> feed_file;  // nullopt: no feed.txt
    std::string input;                     // then end of input
    std::string prompt;                    // the feed prompt as shown, with its answer's end
    bool starts;                           // else refused with `refusal`
    std::string refusal;
    std::optional<std::string> feed_after;
  };
  const std::string prompt =
      "Wpisz URL do pliku text.json (np. http://localhost:8000/led/text.json)";
  const std::string offered = prompt + " [./brak.json]: ";
  const std::string ftp_refused =
      "Nieprawidłowy URL: obsługiwane są adresy http://, https:// i file:// oraz ścieżki do "
      "plików\n";
  const std::vector<Case> cases = {
      {"typed, stored", std::nullopt, "./brak.json\n", URL_PROMPT, true, "",
       written("./brak.json\n")},
      {"offered, taken with Enter", "./brak.json\n", "\n", offered, true, "", "./brak.json\n"},
      {"offered, taken at the end of input", "./brak.json\n", "", offered + "\n", true, "",
       "./brak.json\n"},
      {"offered, another typed", "./stary.json\n", " ./brak.json \n",
       prompt + " [./stary.json]: ", true, "", written("./brak.json\n")},
      {"edited by hand", "\xEF\xBB\xBF ./brak.json \r\nnotatka\r\n", "", offered + "\n", true, "",
       "\xEF\xBB\xBF ./brak.json \r\nnotatka\r\n"},
      {"a feed refused is not stored", "./brak.json\n", "ftp://127.0.0.1/text.json\n", offered,
       false, ftp_refused, "./brak.json\n"},
      {"a stored feed refused", "ftp://127.0.0.1/text.json\n", "",
       prompt + " [ftp://127.0.0.1/text.json]: \n", false, ftp_refused,
       "ftp://127.0.0.1/text.json\n"},
      {"nothing stored, end of input", "\n", "", URL_PROMPT + std::string("\n"), false,
       "Nie podano URL!\n", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("feedtap-test");
    dir.write_file("config.txt", "10.0.0.7\n");
    if (c.feed_file) dir.write_file("feed.txt", *c.feed_file);
    auto child = start_feedtap(dir, c.input);
    child->close_stdin();
    if (c.starts) {
      ASSERT_TRUE(child->wait_for_output(BANNER, 10s)) << child->stdout_text();
      child->interrupt();
      ASSERT_TRUE(child->wait(10s).has_value());
      EXPECT_EQ(child->stdout_text(), c.prompt + sending_to("10.0.0.7") + BANNER);
      const std::string error = child->stderr_text();
      EXPECT_TRUE(error.empty() ||
                  error == "Nie można odczytać wiadomości: brak pliku ./brak.json\n")
          << error;
    } else {
      const auto status = child->wait(10s);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->exited_with(0)) << to_string(*status);
      EXPECT_EQ(child->stdout_text(), c.prompt + c.refusal);
      EXPECT_EQ(child->stderr_text(), "");
    }
    EXPECT_EQ(file_content(dir.file("feed.txt")), c.feed_after);
    EXPECT_EQ(file_content(dir.file("config.txt")), "10.0.0.7\n");
  }
}

// The address in use is the one feedtap names before it starts listening.
TEST(FeedtapStartupTest, TheAddressComesFromTheRightLineAndIsShown) {
  struct Case {
    std::string name;
    std::string config;
    std::string input;  // before the feed's path
    std::string address;
    std::string config_after;
  };
  const std::vector<Case> cases = {
      {"address then an empty line", "10.0.0.7\n\n", "", "10.0.0.7", "10.0.0.7\n\n"},
      {"address then a note", "10.0.0.7\nledomat w salonie\n", "", "10.0.0.7",
       "10.0.0.7\nledomat w salonie\n"},
      {"streamtap's file", "https://www.youtube.com/watch?v=abc\n10.0.0.9\n", "", "10.0.0.9",
       "https://www.youtube.com/watch?v=abc\n10.0.0.9\n"},
      {"streamtap's file, short link", "https://youtu.be/dQw4w9WgXcQ\r\n[::1]:8080\r\n", "",
       "[::1]:8080", "https://youtu.be/dQw4w9WgXcQ\r\n[::1]:8080\r\n"},
      {"streamtap's file, a channel link", "@kanal\n10.0.0.9\n", "", "10.0.0.9",
       "@kanal\n10.0.0.9\n"},
      {"streamtap's file with a link it refused", "https://example.com/nie-czat\n10.0.0.9\n", "",
       "10.0.0.9", "https://example.com/nie-czat\n10.0.0.9\n"},
      {"no chat link above", "http://10.0.0.7/\nhttps://www.youtube.com/watch?v=abc\n", "",
       "10.0.0.7", "http://10.0.0.7/\nhttps://www.youtube.com/watch?v=abc\n"},
      {"stored address that could never work", "127.0.0.1:18000/led/text.json\n", "led.lan:8080\n",
       "led.lan:8080", "led.lan:8080\n"},
      {"no chat link is this long", "https://youtu.be/" + std::string(100000, 'a') + "\n10.0.0.9\n",
       "led.lan\n", "led.lan", "led.lan\n"},
      {"several stored", "10.0.0.7,http://led.lan/\n", "", "10.0.0.7, led.lan",
       "10.0.0.7,http://led.lan/\n"},
      {"several typed for a stored one that could never work", "10.0.0.7, 10.0.0.7:0\n",
       "10.0.0.7, led.lan\n", "10.0.0.7, led.lan", "10.0.0.7, led.lan\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("feedtap-test");
    dir.write_file("config.txt", c.config);
    auto child = start_feedtap(dir, c.input + "./brak.json\n");
    ASSERT_TRUE(child->wait_for_output(BANNER, 10s)) << child->stdout_text();
    child->interrupt();
    ASSERT_TRUE(child->wait(10s).has_value());
    const std::string asked = c.input.empty() ? "" : IP_PROMPT;
    EXPECT_EQ(child->stdout_text(), asked + polling_output(c.address, ""));
    EXPECT_EQ(file_content(dir.file("config.txt")),
              c.input.empty() ? c.config : *written(c.config_after));
  }
}

// One copy per folder: a second feedtap started beside a running one says so
// and ends at once, with no prompt and no file written; streamtap beside it
// runs as ever; and a copy that was killed holds nothing back.
TEST(FeedtapStartupTest, ASecondCopyInTheSameFolderIsRefused) {
  TempDir dir("feedtap-test");
  dir.write_file("config.txt", "10.0.0.7\n");
  auto first = start_feedtap(dir, "");
  ASSERT_TRUE(first->wait_for_output(URL_PROMPT, 10s)) << first->stdout_text();

  auto second = start_feedtap(dir, "./brak.json\n");
  second->close_stdin();
  const auto refused = second->wait(10s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->exited_with(1)) << to_string(*refused);
  EXPECT_EQ(second->stdout_text(), "");
  const std::string error = second->stderr_text();
  EXPECT_TRUE(text::starts_with(error, "Błąd: feedtap już działa w tym folderze (")) << error;
  EXPECT_TRUE(text::ends_with(error, "); drugi nie zostanie uruchomiony.\n")) << error;
  EXPECT_EQ(file_content(dir.file("feed.txt")), std::nullopt);

  auto streamtap = testing_fakes::start_under_test(
      testing_fakes::program_under_test("LEDBRIDGE_STREAMTAP", STREAMTAP_BINARY), dir.path());
  streamtap->close_stdin();
  const auto beside = streamtap->wait(10s);
  ASSERT_TRUE(beside.has_value());
  EXPECT_TRUE(beside->exited_with(0)) << to_string(*beside) << streamtap->stderr_text();
  EXPECT_EQ(streamtap->stdout_text(), "Wpisz adres czatu []: \nNie podano linku do czatu!\n");

  first->kill();
  ASSERT_TRUE(first->wait(10s).has_value());
  auto third = start_feedtap(dir, "./brak.json\n");
  third->close_stdin();
  ASSERT_TRUE(third->wait_for_output(BANNER, 10s)) << third->stdout_text() << third->stderr_text();
  third->interrupt();
  ASSERT_TRUE(third->wait(10s).has_value());
  EXPECT_EQ(third->stderr_text().find("Błąd"), std::string::npos) << third->stderr_text();
}

// A folder that others can write to, or that cannot hold the lock (here: one
// the user may only read), is used all the same, and told once.
// POSIX permissions: Windows folders are not judged.
#if !UNDER_WINE_BUILD
TEST(FeedtapStartupTest, AFolderItCannotTrustOrLockIsToldOnce) {
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("running the program as another user needs root");
  if (access("/usr/bin/setpriv", X_OK) != 0) SKIP_OR_FAIL_IN_CI("needs setpriv as root");
  struct Case {
    std::string name;
    mode_t folder_mode;
    std::vector<std::string> wrapper;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"others may write",
       01777,
       {},
       "Uwaga: do tego folderu mogą zapisywać inni użytkownicy; ich pliki zostaną odrzucone.\n"},
      {"no lock file can be made",
       0755,
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
       "Uwaga: nie można sprawdzić, czy w tym folderze działa już feedtap (feedtap.lock: "
       "Permission denied).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("feedtap-test");
    dir.write_file("config.txt", "10.0.0.7\n");
    dir.write_file("feed.txt", "./brak.json\n");
    ASSERT_EQ(chmod(dir.path().c_str(), c.folder_mode), 0);
    auto child = start_feedtap(dir, "", c.wrapper);
    child->close_stdin();
    ASSERT_TRUE(child->wait_for_output(BANNER, 10s))
        << child->stdout_text() << child->stderr_text();
    child->interrupt();
    ASSERT_TRUE(child->wait(10s).has_value());
    const std::string error = child->stderr_text();
    EXPECT_TRUE(text::starts_with(error, c.told)) << error;
    EXPECT_EQ(error.find("Uwaga", 1), std::string::npos) << error;
  }
}
#endif

// --help, -h and /? show the usage and end at once, whatever else the command
// line holds: no prompt, and no file read (a directory in a stored file's
// place would end a normal start) or written. Other arguments are ignored.
TEST(FeedtapStartupTest, HelpShowsTheUsageAndTouchesNoFile) {
  TempDir dir("feedtap-test");
  ASSERT_EQ(mkdir(dir.file("config.txt").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("last_message.txt").c_str(), 0755), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"/?"}, {"text.json", "-h"}}) {
    SCOPED_TRACE(args.back());
    auto child = start_feedtap(dir, "10.0.0.9\n./text.json\n", {}, {}, args);
    child->close_stdin();
    const auto status = child->wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0)) << to_string(*status);
    const std::string out = child->stdout_text();
    EXPECT_TRUE(text::starts_with(out, "feedtap – ")) << out;
    for (const char* part : {"\nUżycie: feedtap [--help]\n", "\"message\"", "config.txt",
                             "last_message.txt", "README.txt", "README.md"}) {
      EXPECT_NE(out.find(part), std::string::npos) << part << " in\n" << out;
    }
    EXPECT_EQ(out.find("Wpisz"), std::string::npos);
    EXPECT_EQ(child->stderr_text(), "");
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"config.txt", "last_message.txt"}));

  TempDir empty("feedtap-test");
  auto child = start_feedtap(empty, "\n", {}, {}, {"--verbose", "-x"});
  child->close_stdin();
  ASSERT_TRUE(child->wait(10s).has_value());
  EXPECT_EQ(child->stdout_text(), std::string(IP_PROMPT) + "Nie podano IP ESP32!\n");
}

TEST(FeedtapStartupTest, UnreadableFilesEndWithOneErrorLine) {
  struct Case {
    std::string name;
    std::string file;
    std::string content;  // "/": make it a directory
    std::string special;  // "fifo", or a device to link to; content unused
  };
  std::vector<Case> cases = {
      {"config not UTF-8", "config.txt", "\xB1\xEA 10.0.0.1\n", ""},
      {"config is a directory", "config.txt", "/", ""},
      {"last message not UTF-8", "last_message.txt", "za\xBF\xF3\xB3\xE6", ""},
      {"last message is a directory", "last_message.txt", "/", ""},
      {"last message over 1 MB", "last_message.txt", std::string(1024 * 1024 + 1, 'a'), ""},
      {"feed not UTF-8", "feed.txt", "./za\xBF\xF3\xB3\xE6.json\n", ""},
  };
  if (!UNDER_WINE) {  // no FIFOs or devices on Windows
    cases.push_back({"config is a FIFO", "config.txt", "", "fifo"});
    cases.push_back({"config is a link to a device", "config.txt", "", "/dev/zero"});
    cases.push_back({"last message is a FIFO", "last_message.txt", "", "fifo"});
    // Planted in a shared folder, it would show another user's private file
    // as the stored address.
    if (geteuid() == 0) {
      cases.push_back({"config is another user's link", "config.txt", "", "foreign"});
      cases.push_back({"last message is another user's link", "last_message.txt", "", "foreign"});
    }
  }
  // Planted in a folder others can write to, it would send the texts to
  // their display, or their feed to the sign. Windows (Wine) compares the
  // owner too.
  if (geteuid() == 0) {
    cases.push_back({"config is another user's file", "config.txt", "10.0.0.2\n", "foreign file"});
    cases.push_back(
        {"feed is another user's file", "feed.txt", "http://10.0.0.2/\n", "foreign file"});
    cases.push_back(
        {"last message is another user's file", "last_message.txt", "stary", "foreign file"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("feedtap-test");
    if (c.file != "config.txt") dir.write_file("config.txt", "10.0.0.1\n");
    if (c.special == "fifo") {
      ASSERT_EQ(mkfifo(dir.file(c.file).c_str(), 0600), 0);
    } else if (c.special == "foreign") {
      const std::string secret = dir.write_file("secret", "10.0.0.2\n");
      ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
      ASSERT_EQ(symlink(secret.c_str(), dir.file(c.file).c_str()), 0);
      ASSERT_EQ(lchown(dir.file(c.file).c_str(), 65534, 65534), 0);
    } else if (c.special == "foreign file") {
      ASSERT_EQ(chown(dir.write_file(c.file, c.content).c_str(), 65534, 65534), 0);
    } else if (!c.special.empty()) {
      ASSERT_EQ(symlink(c.special.c_str(), dir.file(c.file).c_str()), 0);
    } else if (c.content == "/") {
      ASSERT_EQ(mkdir(dir.file(c.file).c_str(), 0755), 0);
    } else {
      dir.write_file(c.file, c.content);
    }
    auto child = start_feedtap(dir, "http://127.0.0.1:9/text.json\n");
    const auto status = child->wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(1)) << to_string(*status);
    EXPECT_EQ(child->stdout_text(), "");
    const std::string error = child->stderr_text();
    EXPECT_EQ(error.rfind("Błąd: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.file), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
  }
}

// Wine runs only as its prefix's owner (root here), who reads any file.
#if !UNDER_WINE_BUILD
TEST(FeedtapStartupTest, ConfigWithoutReadPermissionEndsWithOneErrorLine) {
  TempDir dir("feedtap-test");
  const std::string config = dir.write_file("config.txt", "10.0.0.1\n");
  ASSERT_EQ(chmod(config.c_str(), 0), 0);
  std::vector<std::string> wrapper;
  if (geteuid() == 0) {
    // Root reads any file: run the program as nobody, who may only enter the
    // directory.
    if (access("/usr/bin/setpriv", X_OK) != 0) SKIP_OR_FAIL_IN_CI("needs setpriv as root");
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    // Nobody could not create the lock file here, and would say so.
    ASSERT_EQ(chmod(dir.write_file("feedtap.lock", "").c_str(), 0666), 0);
    wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  auto child = start_feedtap(dir, "", wrapper);
  child->close_stdin();
  const auto status = child->wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(1)) << to_string(*status) << child->stderr_text();
  EXPECT_EQ(child->stdout_text(), "");
  const std::string error = child->stderr_text();
  EXPECT_EQ(error.rfind("Błąd: ", 0), 0u) << error;
  EXPECT_NE(error.find("config.txt"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
}
#endif

// --- Polling ---------------------------------------------------------------
// The cycle rules are proven in simulated time beside the poller; these runs
// show what only the program shows: the real pace, the console, the start.

TEST(FeedtapPollerTest, ChangedTextIsSentOnceAndRecorded) {
  TempDir dir("feedtap-test");
  Server screen = display();
  Feed feed({feed_text("  Zażółć gęślą  "), feed_text("Zażółć gęślą"),
             feed_text("\\tZażółć gęślą\\n\u00A0"), feed_text("Jaźń 2")});
  auto child = start_polling(dir, feed.url(), screen.authority());

  ASSERT_TRUE(child->wait_for_output("Wysłano: Zażółć gęślą\n", POLL_WAIT));
  wait_for_next_poll(feed);
  // Exactly the text, with nothing after it.
  EXPECT_EQ(file_content(dir.file("last_message.txt")), "Zażółć gęślą");

  ASSERT_TRUE(child->wait_for_output("Wysłano: Jaźń 2\n", 3 * POLL_WAIT));
  wait_for_next_poll(feed);
  EXPECT_EQ(child->stdout_text(),
            polling_output(screen.authority(), "Wysłano: Zażółć gęślą\nWysłano: Jaźń 2\n"));
  EXPECT_EQ(targets(screen), display_targets({"Zażółć gęślą", "Jaźń 2"}));
  EXPECT_EQ(file_content(dir.file("last_message.txt")), "Jaźń 2");

  // One GET of the feed per cycle, each on its own connection, with the
  // pause between them.
  const std::vector<Request> polls = feed.server().requests();
  ASSERT_GE(polls.size(), 4u);
  EXPECT_EQ(feed.server().connection_count(), polls.size());
  for (size_t i = 0; i < polls.size(); ++i) {
    EXPECT_EQ(polls[i].method, "GET");
    EXPECT_EQ(polls[i].target, "/text.json");
    if (i > 0) {
      EXPECT_GE(polls[i].received - polls[i - 1].received, 2900ms) << i;
    }
  }
  EXPECT_EQ(child->stderr_text(), "");
}

TEST(FeedtapPollerTest, PollsEveryThreeSeconds) {
  // A text already sent: each cycle is the poll alone, nothing written.
  TempDir dir("feedtap-test");
  dir.write_file("last_message.txt", "Bez zmian");
  Server screen = display();
  Feed feed({feed_text("Bez zmian")});
  auto child = start_polling(dir, feed.url(), screen.authority());

  constexpr size_t POLLS = 6;
  ASSERT_TRUE(feed.server().wait_for_requests(POLLS, POLLS * POLL_WAIT));
  const std::vector<Request> polls = feed.server().requests();
  for (size_t i = 1; i < POLLS; ++i) {
    EXPECT_GE(polls[i].received - polls[i - 1].received, 2900ms) << i;
  }
  // Load may stretch a cycle, not every one of them by half the pause; a
  // longer pause (5 s, 10 s) fails here.
  EXPECT_LE(polls[POLLS - 1].received - polls[0].received, (POLLS - 1) * 4500ms);
  EXPECT_EQ(screen.request_count(), 0u);
}

TEST(FeedtapPollerTest, TwoLineConfigSendsToTheSecondLine) {
  TempDir dir("feedtap-test");
  Server screen = display();
  Feed feed({feed_text("Hej")});
  const std::string config = "https://www.youtube.com/watch?v=abc\n" + screen.authority() + "\n";
  dir.write_file("config.txt", config);
  auto child = start_feedtap(dir, feed.url() + "\n");

  ASSERT_TRUE(child->wait_for_output("Wysłano: Hej\n", POLL_WAIT)) << child->stdout_text();
  EXPECT_EQ(child->stdout_text(), polling_output(screen.authority(), "Wysłano: Hej\n"));
  EXPECT_EQ(targets(screen), display_targets({"Hej"}));
  EXPECT_EQ(file_content(dir.file("config.txt")), config);
}

// On Linux the poller's tables in simulated time prove this; under Wine it
// shows that Windows' own error numbers tell a refused display from one that
// took the text.
#if UNDER_WINE_BUILD
TEST(FeedtapPollerTest, FailedSendIsTriedAgainUntilTheDisplayTakesIt) {
  TempDir dir("feedtap-test");
  int port = 0;
  {
    Server gone = display();
    port = gone.port();
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Feed feed({feed_text("Pierwszy")});
  auto child = start_polling(dir, feed.url(), address);

  ASSERT_TRUE(child->wait_for_output("Błąd wysyłki: ", POLL_WAIT)) << child->stdout_text();
  // Two polls more: the send after the first has failed again by the second.
  wait_for_next_poll(feed);
  wait_for_next_poll(feed);
  EXPECT_EQ(file_content(dir.file("last_message.txt")), std::nullopt)
      << "a text the display never took is not recorded as sent";

  // The display comes back: the same text goes out at the next poll.
  ServerOptions same_port;
  same_port.port = port;
  Server screen([](const Request&) { return Reply(); }, same_port);
  ASSERT_TRUE(child->wait_for_output("Wysłano: Pierwszy\n", 2 * POLL_WAIT));
  wait_for_next_poll(feed);
  EXPECT_EQ(file_content(dir.file("last_message.txt")), "Pierwszy");
  feed.play({feed_text("Drugi")});
  ASSERT_TRUE(child->wait_for_output("Wysłano: Drugi\n", 2 * POLL_WAIT));
  wait_for_next_poll(feed);

  const std::string output = child->stdout_text();
  const std::string prefix = polling_output(address, "Błąd wysyłki: ");
  ASSERT_EQ(output.rfind(prefix, 0), 0u) << output;
  const size_t failures_end = output.find("Wysłano: ");
  ASSERT_NE(failures_end, std::string::npos);
  EXPECT_GT(failures_end, prefix.size() + 1) << "the failure has a description";
  EXPECT_EQ(output.find('\n', prefix.size()), failures_end - 1)
      << "the same failure again is not said again";
  EXPECT_EQ(output.substr(failures_end), "Wysłano: Pierwszy\nWysłano: Drugi\n");
  EXPECT_EQ(targets(screen), display_targets({"Pierwszy", "Drugi"}));
  EXPECT_EQ(file_content(dir.file("last_message.txt")), "Drugi");
  EXPECT_EQ(child->stderr_text(), "");
}
#endif

TEST(FeedtapPollerTest, StoredAddressAndFeedUrlAreReadAsTheOperatorMeantThem) {
  TempDir dir("feedtap-test");
  Server screen = display();
  Feed feed({feed_text("Bez schematu \\u001b[2J\\u202eabc")});
  dir.write_file("config.txt", "\xEF\xBB\xBF  http://" + screen.authority() + "/ \r\n");
  // No scheme: taken as http://, as a browser does.
  const std::string url = "127.0.0.1:" + std::to_string(feed.server().port()) + "/text.json";
  auto child = start_feedtap(dir, url + "\n");

  // Control characters reach the display, the file and the console's reader
  // only as the display and the file need them: raw there, escaped here.
  const std::string text =
      "Bez schematu \x1b[2J\u202e"
      "abc";
  ASSERT_TRUE(child->wait_for_output("Wysłano: Bez schematu \\x1b[2J\\u202eabc\n", POLL_WAIT))
      << child->stdout_text();
  wait_for_next_poll(feed);
  EXPECT_EQ(targets(screen), display_targets({text}));
  EXPECT_EQ(file_content(dir.file("last_message.txt")), text);
}

TEST(FeedtapPollerTest, UnwritableLastMessageEndsWithOneErrorLine) {
  TempDir dir("feedtap-test");
  Server screen = display();
  Feed feed({feed_text("")});
  auto child = start_polling(dir, feed.url(), screen.authority());
  ASSERT_EQ(mkdir(dir.file("last_message.txt").c_str(), 0755), 0);
  feed.play({feed_text("Tekst")});

  const auto status = child->wait(3 * POLL_WAIT);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(1)) << to_string(*status);
  EXPECT_EQ(child->stdout_text(), polling_output(screen.authority(), "Wysłano: Tekst\n"));
  const std::string error = child->stderr_text();
  EXPECT_EQ(error.rfind("Błąd: ", 0), 0u) << error;
  EXPECT_NE(error.find("last_message.txt"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
}

// The display is on the local network: proxy variables set for the web never
// take its text, while the feed still goes through the proxy they name.
TEST(FeedtapPollerTest, TheDisplayIsReachedDirectlyWhateverTheProxyVariables) {
  for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    SCOPED_TRACE(variable);
    TempDir dir("feedtap-test");
    Server screen = display();
    Server proxy([](const Request&) { return feed_text("przez proxy"); });
    dir.write_file("config.txt", screen.authority() + "\n");
    // A feed host no one could resolve: only the proxy can reach it.
    auto child = start_feedtap(
        dir, "http://feed.invalid/text.json\n", {},
        {{variable, "http://" + proxy.authority()}, {"no_proxy", ""}, {"NO_PROXY", ""}});
    ASSERT_TRUE(child->wait_for_output("Wysłano: przez proxy\n", POLL_WAIT))
        << child->stdout_text() << child->stderr_text();
    EXPECT_EQ(targets(screen), display_targets({"przez proxy"}));
    for (const std::string& target : targets(proxy)) {
      EXPECT_EQ(target, "http://feed.invalid/text.json");
    }
  }
}

TEST(FeedtapPollerTest, AFeedThatRefusesIsToldInPolish) {
  TempDir dir("feedtap-test");
  int port;
  {
    Server gone([](const Request&) { return Reply(); });
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/text.json";
  auto child = start_polling(dir, url, "127.0.0.1:9");
  const std::string line = "Nie można odczytać wiadomości: połączenie z " + url +
                           " odrzucone (Failed to connect to 127.0.0.1 port " +
                           std::to_string(port);
  EXPECT_TRUE(child->wait_for_stderr(line, POLL_WAIT)) << child->stderr_text();
}

// As enter_sandbox, returning nullopt outside it; inside, "localhost" is
// loopback, the namespace trusts a test CA made in `certs_dir`, and the
// options serve TLS with a certificate of that CA.
std::optional<ServerOptions> enter_tls_sandbox(const TempDir& certs_dir) {
  if (!testing_fakes::enter_sandbox()) return std::nullopt;
  const testing_fakes::TestCertificates certs =
      testing_fakes::make_test_certificates(certs_dir.path());
  testing_fakes::setup_sandbox("127.0.0.1 localhost\n", certs.ca_cert);
  if (UNDER_WINE) testing_fakes::isolate_wineserver(WINE_PREFIX);
  ServerOptions tls;
  tls.cert_file = certs.server_cert;
  tls.key_file = certs.server_key;
  return tls;
}

// Within the feed's host only; a redirect elsewhere fails every poll (see
// FailedPollsAreRepeatedWithOneErrorLine).
TEST(FeedtapPollerTest, RedirectWithinTheHostIsFollowed) {
  TempDir dir("feedtap-test");
  Server screen = display();
  Feed feed({redirect("/inny.json"), feed_text("Przekierowany")});
  auto child = start_polling(dir, feed.url(), screen.authority());

  ASSERT_TRUE(child->wait_for_output("Wysłano: Przekierowany\n", POLL_WAIT))
      << child->stdout_text();
  const std::vector<std::string> seen = targets(feed.server());
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2),
            (std::vector<std::string>{"/text.json", "/inny.json"}));
}

// A web server moving its readers to TLS on its own host is followed.
TEST(FeedtapSandboxTest, RedirectToHttpsOnTheSameHostIsFollowed) {
  TempDir certs_dir("feedtap-certs");
  std::optional<ServerOptions> tls = enter_tls_sandbox(certs_dir);
  if (!tls) return;
  tls->port = 443;
  Feed secure({feed_text("Przez TLS")}, *tls);
  Feed plain({redirect("https://localhost/text.json")});
  Server screen = display();
  TempDir dir("feedtap-test");
  const std::string url =
      "http://localhost:" + std::to_string(plain.server().port()) + "/text.json";
  auto child = start_polling(dir, url, screen.authority());

  ASSERT_TRUE(child->wait_for_output("Wysłano: Przez TLS\n", POLL_WAIT))
      << child->stdout_text() << child->stderr_text();
}

// A file on this computer is a feed as a web server's answer is; a Windows
// path names a file that is missing on Linux, and a poll of a missing file
// fails like any other.
TEST(FeedtapPollerTest, FileIsReadAsTheFeed) {
  Server screen = display();
  TempDir dir("feedtap-test");
  ASSERT_EQ(mkdir(dir.file("moje pliki").c_str(), 0755), 0);
  dir.write_file("moje pliki/text.json", "\xEF\xBB\xBF{\"message\": \"Z pliku\"}\r\n");
  auto child = start_polling(dir, "moje pliki/text.json", screen.authority());
  TempDir other_dir("feedtap-test");
  const std::string windows_path = "C:\\Users\\Streamer\\Desktop\\text.json";
  auto missing = start_polling(other_dir, windows_path, screen.authority());

  ASSERT_TRUE(child->wait_for_output("Wysłano: Z pliku\n", POLL_WAIT)) << child->stdout_text();
  EXPECT_EQ(targets(screen), display_targets({"Z pliku"}));
  ASSERT_TRUE(missing->wait_for_stderr("\n", POLL_WAIT));
  EXPECT_EQ(missing->stderr_text(),
            "Nie można odczytać wiadomości: brak pliku " + windows_path + "\n");
  EXPECT_EQ(missing->stdout_text(), polling_output(screen.authority(), ""));
}

// Every feed here fails each poll: the program says why once on the error
// stream, sends nothing, records nothing, and keeps polling. The runs go side
// by side to save time.
TEST(FeedtapPollerTest, FailedPollsAreRepeatedWithOneErrorLine) {
  TempDir certs_dir("feedtap-certs");
  const testing_fakes::TestCertificates certs =
      testing_fakes::make_test_certificates(certs_dir.path());
  ServerOptions untrusted;
  untrusted.cert_file = certs.untrusted_cert;
  untrusted.key_file = certs.untrusted_key;
  const std::string message = "{\"message\": \"Nie wysyłać\"}";
  // What other schemes would reach: a feed file on disk, and a listener that
  // counts any connection made to it as an FTP server.
  const std::string feed_file = certs_dir.write_file("text.json", message);
  Server decoy([](const Request&) { return Reply(); });
  const std::string ftp_url = "ftp://" + decoy.authority() + "/text.json";

  struct Run {
    std::string name;
    std::unique_ptr<Feed> feed;
    std::string url;
    std::string why;  // what the one error line says, after its prefix
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<ChildProcess> child;
  };
  std::vector<Run> runs;
  auto add = [&](std::string name, Reply reply, ServerOptions options = {}) {
    Run run;
    run.name = std::move(name);
    const bool tls = !options.cert_file.empty();
    run.feed = std::make_unique<Feed>(std::vector<Reply>{std::move(reply)}, options);
    run.url = run.feed->url(tls ? "https" : "http");
    runs.push_back(std::move(run));
    return &runs.back();
  };
  const std::string not_a_feed = "odpowiedź nie jest obiektem JSON z tekstem „message”";
  add("status 404", json(message, 404))->why = "HTTP 404";
  add("status 201", json(message, 201))->why = "HTTP 201";
  add("invalid JSON", json("{\"message\": \"Nie wysyłać\""))->why = not_a_feed;
  add("array", json("[" + message + "]"))->why = not_a_feed;
  add("message not a string", json("{\"message\": 7}"))->why = not_a_feed;
  add("message misspelled", json("{\"mesage\": \"Nie wysyłać\"}"))->why = not_a_feed;
  add("not UTF-8", json("{\"message\": \"Nie wysy\xB3\x61\xE6\"}"))->why = not_a_feed;
  add("larger than any feed", json("{\"message\": \"" + std::string(1100000, 'a') + "\"}"))->why =
      "Response body exceeds the limit of 1048576 bytes";
  add("redirect to ftp", redirect(ftp_url));
  const std::string elsewhere = "http://" + decoy.authority() + "/text.json";
  Run* away = add("redirect to another host", redirect(elsewhere));
  away->why = "przekierowanie z " + away->url +
              " na inny serwer odrzucone (Redirect to another host refused: " + elsewhere + ")";
  add("redirect to file", redirect("file://" + feed_file));
  // Wine limitation: its Schannel checks no certificate (Windows does).
  if (!UNDER_WINE) add("untrusted certificate", json(message), untrusted);

  Server screen = display();
  for (Run& run : runs) {
    run.dir = std::make_unique<TempDir>("feedtap-test");
    run.dir->write_file("config.txt", screen.authority() + "\n");
    run.child = start_feedtap(*run.dir, run.url + "\n");
  }
  for (Run& run : runs) {
    SCOPED_TRACE(run.name);
    const Server& server = run.feed->server();
    const auto deadline = std::chrono::steady_clock::now() + 3 * POLL_WAIT;
    while (server.connection_count() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(server.connection_count(), 3u);
  }
  for (Run& run : runs) {
    SCOPED_TRACE(run.name);
    EXPECT_FALSE(run.child->wait(0ms).has_value()) << "still polling";
    EXPECT_EQ(run.child->stdout_text(), polling_output(screen.authority(), ""));
    // One line says why, however many polls fail.
    const std::string error = run.child->stderr_text();
    EXPECT_EQ(error.rfind("Nie można odczytać wiadomości: ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
    if (!run.why.empty()) {
      EXPECT_EQ(error, "Nie można odczytać wiadomości: " + run.why + "\n");
    }
    EXPECT_EQ(file_content(run.dir->file("last_message.txt")), std::nullopt);
  }
  EXPECT_EQ(screen.request_count(), 0u);
  EXPECT_EQ(decoy.connection_count(), 0u);
}

// Wine limitation: its Schannel trusts any certificate, so under Wine this
// shows only that https feeds work.
TEST(FeedtapSandboxTest, TrustedCertificateIsAccepted) {
  TempDir certs_dir("feedtap-certs");
  const std::optional<ServerOptions> tls = enter_tls_sandbox(certs_dir);
  if (!tls) return;
  Feed feed({feed_text("Bezpiecznie")}, *tls);
  Server screen = display();
  TempDir dir("feedtap-test");
  const std::string url =
      "https://localhost:" + std::to_string(feed.server().port()) + "/text.json";
  auto child = start_polling(dir, url, screen.authority());

  ASSERT_TRUE(child->wait_for_output("Wysłano: Bezpiecznie\n", POLL_WAIT)) << child->stdout_text();
  wait_for_next_poll(feed);
  EXPECT_EQ(file_content(dir.file("last_message.txt")), "Bezpiecznie");
}

// At a terminal (under Wine: a console, read with ReadConsoleW and written
// with WriteConsoleW), Polish typed at a prompt is read and Polish lines come
// out whole.
TEST(FeedtapStartupTest, PolishAtAConsole) {
  if (access("/usr/bin/script", X_OK) != 0) SKIP_OR_FAIL_IN_CI("needs script (bsdutils)");
  TempDir dir("feedtap-test");
  std::string command = testing_fakes::program_under_test("LEDBRIDGE_FEEDTAP", FEEDTAP_BINARY);
  if (UNDER_WINE) command = "/usr/bin/wine '" + command + "'";
  // script gives the program a terminal of its own, its console under Wine.
  ChildProcess child("/usr/bin/script", {"-qfec", command, "/dev/null"}, dir.path(),
                     {{"WINEPREFIX", WINE_PREFIX}, {"WINEDEBUG", "-all"}, {"TERM", "dumb"}});
  // Wine puts the terminal in raw mode only once its console read has begun;
  // keys typed before would reach it as a line feed, not as Enter.
  const auto type = [&](const std::string& keys) {
    if (UNDER_WINE) std::this_thread::sleep_for(1s);
    child.write_stdin(keys);
  };
  ASSERT_TRUE(child.wait_for_output("ledomata:", 20s)) << child.stdout_text();
  type("zażółć.lan\r");
  ASSERT_TRUE(child.wait_for_output("Nieprawidłowy adres ledomata! Podaj nazwę hosta", 10s))
      << child.stdout_text();
  // Wine limitation: no Windows shell shares the console there, so the
  // program thinks itself double-clicked and asks for Enter.
  if (UNDER_WINE) {
    ASSERT_TRUE(child.wait_for_output("Naciśnij Enter", 10s)) << child.stdout_text();
    type("\r");
  }
  const auto status = child.wait(20s);
  ASSERT_TRUE(status.has_value()) << child.stdout_text();
  EXPECT_TRUE(status->exited_with(0)) << to_string(*status);
  EXPECT_EQ(file_content(dir.file("config.txt")), std::nullopt);
}

TEST(FeedtapStartupTest, InterruptAtAPromptEndsTheProgram) {
  TempDir dir("feedtap-test");
  auto child = start_feedtap(dir, "");
  ASSERT_TRUE(child->wait_for_output(IP_PROMPT, 10s)) << child->stdout_text();
  child->interrupt();
  const auto status = child->wait(10s);
  ASSERT_TRUE(status.has_value()) << "a cut answer must not pass for an empty one";
  // Wine limitation: the exit status of a Ctrl+C is checked on Linux only.
  if (!UNDER_WINE) {
    EXPECT_TRUE(status->killed_by(SIGINT)) << to_string(*status);
  }
  EXPECT_EQ(child->stdout_text(), IP_PROMPT);
  EXPECT_EQ(file_content(dir.file("config.txt")), std::nullopt);
}

TEST(FeedtapPollerTest, InterruptEndsTheProgram) {
  TempDir dir("feedtap-test");
  Server screen = display();
  Feed feed({feed_text("Przed przerwaniem")});
  auto child = start_polling(dir, feed.url(), screen.authority());
  ASSERT_TRUE(child->wait_for_output("Wysłano: Przed przerwaniem\n", POLL_WAIT));
  wait_for_next_poll(feed);
  ASSERT_FALSE(child->wait(0ms).has_value());

  child->interrupt();
  const auto status = child->wait(10s);
  ASSERT_TRUE(status.has_value());
  // Wine limitation: Windows ends the program with 0xC000013A, which Wine
  // shows to Linux as 0 or 58; only that it ended is checked there.
  if (!UNDER_WINE) {
    EXPECT_TRUE(status->killed_by(SIGINT)) << to_string(*status);
  }
  EXPECT_EQ(file_content(dir.file("last_message.txt")), "Przed przerwaniem");
}

}  // namespace
