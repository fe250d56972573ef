/*
 * Checks how feed_source turns an operator's answer into a web address or a file path, and which
 * answers it refuses. Both tests walk a table of typed texts and compare exact results: the kind
 * and location in one, the whole refusal line in the other. The scratch folder is part of the
 * input, since a bare name counts as a file only when something exists under it. What is created
 * before a loop therefore decides some of its cases.
 */
#include "feedtap/feed_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/sim_env.h"
#include "testing/temp_dir.h"

namespace {

using Kind = FeedSource::Kind;

// A scratch folder standing for the working directory, where relative names
// live.
class InTempDir {
 public:
  InTempDir() : dir_("feed-source-test"), env_(dir_.path()) {}
  const testing_fakes::TempDir& dir() const { return dir_; }
  const Env& env() const { return env_; }

 private:
  // Declared before env_, because members are initialised in declaration order and env_ is built
  // from dir_.path(). Destruction runs the other way, so the folder outlives the environment that
  // refers to it.
  testing_fakes::TempDir dir_;
  testing_fakes::SimEnv env_;
};

TEST(FeedSourceTest, ReadsUrlsAndPathsAsTheOperatorMeantThem) {
  InTempDir scratch;
  scratch.dir().write_file("text.json", "{}");
  // The folder is a case of its own: something_at takes a runtime_error while reading as a sign
  // that something is there, so "led" still counts as a file source.
  ASSERT_EQ(mkdir(scratch.dir().file("led").c_str(), 0755), 0);
  scratch.dir().write_file("led/text.json", "{}");

  struct Case {
    // Must be trimmed and not empty, as feed_source requires: looks_like_path reads typed[0]
    // without checking the length.
    std::string typed;
    Kind kind;
    std::string location;
  };
  const std::vector<Case> cases = {
      // Web addresses, encoded as a browser sends them.
      {"http://127.0.0.1:8000/led/text.json", Kind::kUrl, "http://127.0.0.1:8000/led/text.json"},
      {"HTTPS://example.com/text.json", Kind::kUrl, "https://example.com/text.json"},
      {"http://host/moje pliki/text.json", Kind::kUrl, "http://host/moje%20pliki/text.json"},
      {"http://host/żółw.json?imię=Łucja Ń", Kind::kUrl,
       "http://host/%c5%bc%c3%b3%c5%82w.json?imi%c4%99=%c5%81ucja+%c5%83"},
      {"http://host/a%20b c.json?x=1&y=%C5%81", Kind::kUrl,
       "http://host/a%20b%20c.json?x=1&y=%C5%81"},
      // A fragment is never sent, whatever it holds.
      {"http://host/text.json#góra dół", Kind::kUrl, "http://host/text.json"},
      {"host/a b.json?x=1#y#z", Kind::kUrl, "http://host/a%20b.json?x=1"},
      {"http://host:8000#", Kind::kUrl, "http://host:8000/"},
      // Without a scheme: http, as a browser takes it.
      {"localhost:8000/led/text.json", Kind::kUrl, "http://localhost:8000/led/text.json"},
      {"example.com/moje pliki/text.json", Kind::kUrl,
       "http://example.com/moje%20pliki/text.json"},
      {"a:8080/text.json", Kind::kUrl, "http://a:8080/text.json"},
      {"missing.json", Kind::kUrl, "http://missing.json/"},
      // file:// URLs of this computer.
      {"file:///home/streamer/moje%20pliki/text.json", Kind::kFile,
       "/home/streamer/moje pliki/text.json"},
      {"FILE://localhost/tmp/text.json?x=1#y", Kind::kFile, "/tmp/text.json"},
      {"file:///C:/Users/Streamer/Desktop/text.json", Kind::kFile,
       "C:/Users/Streamer/Desktop/text.json"},
      {"file:///C:/Users/Pawe%C5%82/text.json", Kind::kFile, "C:/Users/Paweł/text.json"},
      // Paths: Windows forms, POSIX forms, and names of files that exist.
      {"C:\\Users\\Streamer\\Desktop\\text.json", Kind::kFile,
       "C:\\Users\\Streamer\\Desktop\\text.json"},
      {"c:/Users/Streamer/Desktop/text.json", Kind::kFile, "c:/Users/Streamer/Desktop/text.json"},
      {"D:text.json", Kind::kFile, "D:text.json"},
      {"\\\\serwer\\udział\\text.json", Kind::kFile, "\\\\serwer\\udział\\text.json"},
      {"Pulpit\\text.json", Kind::kFile, "Pulpit\\text.json"},
      {"..\\text.json", Kind::kFile, "..\\text.json"},
      {"/home/streamer/moje pliki/text.json", Kind::kFile, "/home/streamer/moje pliki/text.json"},
      {"./nowy.json", Kind::kFile, "./nowy.json"},
      {"../led/text.json", Kind::kFile, "../led/text.json"},
      {"text.json", Kind::kFile, "text.json"},
      {"led/text.json", Kind::kFile, "led/text.json"},
      {"led", Kind::kFile, "led"},
      // Quoted, as "Copy as path" and a dropped file give it.
      {"\"C:\\Users\\Streamer\\Moje pliki\\text.json\"", Kind::kFile,
       "C:\\Users\\Streamer\\Moje pliki\\text.json"},
      {"'/home/streamer/moje pliki/text.json'", Kind::kFile,
       "/home/streamer/moje pliki/text.json"},
      {"\"http://host/a b.json\"", Kind::kUrl, "http://host/a%20b.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Catching the refusal here turns it into a failure of this one case, so the rest of the table
    // still runs.
    try {
      const FeedSource source = feed_source(c.typed, scratch.env());
      EXPECT_EQ(source.kind, c.kind);
      EXPECT_EQ(source.location, c.location);
    } catch (const BadFeedSource& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(FeedSourceTest, RefusesWhatCouldNeverBeRead) {
  // Left empty, so that "localhost:80a/text.json" matches no file and reaches the URL parser,
  // whose message is expected.
  InTempDir scratch;
  const std::string schemes =
      "Nieprawidłowy URL: obsługiwane są adresy http://, https:// i file:// oraz ścieżki do "
      "plików";
  // The NUL cases meet different checks: "%00" becomes a NUL only after decoding, while the last
  // text holds a raw one. That text needs its explicit length of 8, as a plain literal would end
  // at the NUL and leave "a". The quoted space is trimmed to nothing once its quotes go, and is
  // refused before any scheme is looked for.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://127.0.0.1/text.json", schemes},
      {"gopher://host/", schemes},
      {"http://exa mple.com/text.json", "Nieprawidłowy URL: Bad hostname"},
      {"http://[::1/text.json", "Nieprawidłowy URL: Bad IPv6 address"},
      {"localhost:80a/text.json", "Nieprawidłowy URL: Port number was not a decimal number "
                                  "between 0 and 65535"},
      {"http://host/a\tb", "Nieprawidłowy URL: Bad path"},
      {"file://serwer/udział/text.json",
       "Nieprawidłowy URL: plik musi leżeć na tym komputerze (file:///ścieżka)"},
      {"file://", "Nieprawidłowy URL: brak ścieżki"},
      {"\" \"", "Nieprawidłowy URL: brak ścieżki"},
      {"file:///a%00b.json", "Nieprawidłowy URL: znak NUL w ścieżce"},
      {std::string("a\0b.json", 8), "Nieprawidłowy URL: znak NUL"},
  };
  for (const auto& [typed, line] : cases) {
    SCOPED_TRACE(typed);
    try {
      const FeedSource source = feed_source(typed, scratch.env());
      // Reached only if nothing was thrown; the location shows how the text was misread.
      ADD_FAILURE() << "taken as " << source.location;
    } catch (const BadFeedSource& e) {
      // Compares contents, not pointers, since line is a std::string.
      EXPECT_EQ(e.what(), line);
    }
  }
}

}  // namespace
