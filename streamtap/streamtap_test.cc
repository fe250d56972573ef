// The real streamtap binary, driven through its console, with real files and,
// inside a private network namespace, a fake YouTube on www.youtube.com:443
// (TLS from a test CA) and a fake display. Built a second time with
// WINE_PREFIX (the Wine prefix to use), the same cases drive streamtap.exe under Wine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/display.h"
#include "shared/text.h"
#include "testing/child_process.h"
#include "testing/fake_http_server.h"
#include "testing/fake_youtube.h"
#include "testing/program_under_test.h"
#include "testing/sandbox.h"
#include "testing/sandbox_gtest.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/youtube_sandbox.h"

namespace {

using namespace std::chrono_literals;
using testing_fakes::ChildProcess;
using testing_fakes::ExitStatus;
using testing_fakes::FakeYouTube;
using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;
using testing_fakes::TempDir;

// Starts streamtap (under Wine: streamtap.exe) in working_dir.
// LEDBRIDGE_STREAMTAP names another build to test, such as a packaged one.
std::unique_ptr<ChildProcess> start_streamtap(const std::string& working_dir) {
  return testing_fakes::start_under_test(
      testing_fakes::program_under_test("LEDBRIDGE_STREAMTAP", STREAMTAP_BINARY), working_dir);
}

// A refused link, and the forms that would have been accepted.
const std::string LINK_REFUSED =
    "Nieprawidłowy link do czatu!\n"
    "Podaj link w jednej z postaci: youtube.com/watch?v=ID, youtu.be/ID, youtube.com/live/ID, "
    "youtube.com/shorts/ID, youtube.com/embed/ID, "
    "studio.youtube.com/video/ID/livestreaming (lub /edit) albo samo 11-znakowe ID filmu; "
    "albo link do kanału: youtube.com/@nazwa (także z /live, /streams, /featured, /videos), "
    "samo @nazwa, youtube.com/channel/UC..., youtube.com/c/NAZWA, youtube.com/user/NAZWA lub "
    "studio.youtube.com/channel/UC...\n";

// A file the program wrote: its lines end with the system's line ending.
std::string written(const std::string& text) {
  return testing_fakes::native_line_ends(text);
}

// The bytes of the file at `path`, or "<missing>".
std::string read_bytes(const std::string& path) {
  return testing_fakes::file_content(path).value_or("<missing>");
}

class StreamtapTest : public ::testing::Test {
 protected:
  // Runs streamtap with `input` on stdin (then end of input) to its end.
  ExitStatus run(const std::string& input) {
    const std::unique_ptr<ChildProcess> child = start_streamtap(dir_.path());
    child->write_stdin(input);
    child->close_stdin();
    const std::optional<ExitStatus> status = child->wait(20s);
    EXPECT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(!UNDER_WINE || child->lines_end_in_crlf());
    out_ = child->stdout_text();
    err_ = child->stderr_text();
    return status.value_or(ExitStatus{true, 9});
  }

  std::string config() const { return read_bytes(dir_.file("config.txt")); }

  TempDir dir_;
  std::string out_;
  std::string err_;
};

#define BAD_ADDRESS                                                                            \
  "Nieprawidłowy adres ledomata! Podaj nazwę hosta, adres IPv4 albo adres IPv6 w nawiasach " \
  "[ ], z portem 1–65535 po dwukropku lub bez (np. 192.168.1.50, 192.168.1.50:8080, "        \
  "ledomat.local, [fe80::1]:80)."

TEST_F(StreamtapTest, RefusalsAndTheConfigFileTheyLeave) {
  struct Case {
    const char* config;  // nullptr: no file
    const char* input;
    std::string output;
    const char* config_after;
  };
  const Case cases[] = {
      // First run: empty brackets; no answer at all is refused. Input that
      // ends at a prompt ends its line, so that a log reads one line each.
      {nullptr, "\n", "Wpisz adres czatu []: Nie podano linku do czatu!\n", "<missing>"},
      {nullptr, "", "Wpisz adres czatu []: \nNie podano linku do czatu!\n", "<missing>"},
      {nullptr, " \t\u3000\n", "Wpisz adres czatu []: Nie podano linku do czatu!\n", "<missing>"},
      {nullptr, "https://www.youtube.com/watch?v=abc\n\n",
       "Wpisz adres czatu []: Wpisz IP ledomata []: Nie podano IP ESP32!\n", "<missing>"},
      // A refused address leaves an existing file untouched.
      {"one line only\n", "https://www.youtube.com/watch?v=abc\n",
       "Wpisz adres czatu []: Wpisz IP ledomata []: \nNie podano IP ESP32!\n", "one line only\n"},
      // A link is checked before anything is stored or asked for: a refused
      // one, typed or stored, costs one prompt and leaves config.txt as it was.
      {nullptr, "https://www.youtube.com/channel/UCabc\n http://192.168.1.50/ \n",
       "Wpisz adres czatu []: " + LINK_REFUSED, "<missing>"},
      {nullptr, "dQw4w9WgXc\n10.0.0.2:8080\n", "Wpisz adres czatu []: " + LINK_REFUSED,
       "<missing>"},
      {nullptr, "https://www.youtube.com/watch?V=abc\n10.0.0.2\n",
       "Wpisz adres czatu []: " + LINK_REFUSED, "<missing>"},
      // A typo (the "@" forgotten) never replaces the good link stored.
      {"@grzes_gra\n10.0.0.9\n", "youtube.com/grzes_gra\n10.0.0.10\n",
       "Wpisz adres czatu [@grzes_gra]: " + LINK_REFUSED, "@grzes_gra\n10.0.0.9\n"},
      {"@grzes_gra\n", "youtube.com/grzes_gra\n10.0.0.10\n",
       "Wpisz adres czatu []: " + LINK_REFUSED, "@grzes_gra\n"},
      {"https://youtu.be/\r\n10.0.0.9\r\n", "\n10.0.0.10\n",
       "Wpisz adres czatu [https://youtu.be/]: " + LINK_REFUSED,
       "https://youtu.be/\r\n10.0.0.9\r\n"},
      // A stored link with control characters is shown escaped.
      {"\x1b]0;x\x07\n10.0.0.9\n", "", "Wpisz adres czatu [\\x1b]0;x\\x07]: \n" + LINK_REFUSED,
       "\x1b]0;x\x07\n10.0.0.9\n"},
      // An address that could never name a display is refused unstored, and
      // one stored is no default.
      {"https://youtu.be/dQw4w9WgXcQ\n10.0.0.9\n", "\n127.0.0.1:18000/led/text.json\n",
       "Wpisz adres czatu [https://youtu.be/dQw4w9WgXcQ]: Wpisz IP ledomata "
       "[10.0.0.9]: " BAD_ADDRESS "\n",
       "https://youtu.be/dQw4w9WgXcQ\n10.0.0.9\n"},
      {nullptr, "https://www.youtube.com/watch?v=abc\n127.0.0.1,18080\n",
       "Wpisz adres czatu []: Wpisz IP ledomata []: " BAD_ADDRESS "\n", "<missing>"},
      {"https://youtu.be/dQw4w9WgXcQ\nhttp//host\n", "\n",
       "Wpisz adres czatu [https://youtu.be/dQw4w9WgXcQ]: Wpisz IP ledomata []: \nZapisany w "
       "config.txt adres ledomata „http//host” jest nieprawidłowy, więc go pominięto.\n"
       "Nie podano IP ESP32!\n",
       "https://youtu.be/dQw4w9WgXcQ\nhttp//host\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::remove(dir_.file("config.txt").c_str());
    if (c.config) dir_.write_file("config.txt", c.config);
    EXPECT_TRUE(run(c.input).exited_with(0));
    EXPECT_EQ(out_, c.output);
    EXPECT_EQ(err_, "");
    // A file left alone keeps its bytes; one written has the system's line ends.
    EXPECT_TRUE(config() == c.config_after || config() == written(c.config_after)) << config();
  }
}

// --help, -h and /? show the usage and end at once, whatever else the command
// line holds: no prompt, and no file read (a directory in config.txt's and
// rules.txt's place would end a normal start) or written.
TEST_F(StreamtapTest, HelpShowsTheUsageAndTouchesNoFile) {
  ASSERT_EQ(mkdir(dir_.file("config.txt").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.file("rules.txt").c_str(), 0755), 0);
  const std::string program =
      testing_fakes::program_under_test("LEDBRIDGE_STREAMTAP", STREAMTAP_BINARY);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"/?"}, {"dQw4w9WgXcQ", "--help"}}) {
    SCOPED_TRACE(args.back());
    const auto child = testing_fakes::start_under_test(program, dir_.path(), {}, {}, args);
    child->write_stdin("https://youtu.be/dQw4w9WgXcQ\n10.0.0.9\n");
    child->close_stdin();
    const std::optional<ExitStatus> status = child->wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0));
    const std::string out = child->stdout_text();
    EXPECT_TRUE(text::starts_with(out, "streamtap – ")) << out;
    for (const char* part : {"\nUżycie: streamtap [--help]\n", "TXT:", "config.txt", "rules.txt",
                             "README.txt", "README.md"}) {
      EXPECT_NE(out.find(part), std::string::npos) << part << " in\n" << out;
    }
    EXPECT_EQ(out.find("Wpisz"), std::string::npos);
    EXPECT_EQ(child->stderr_text(), "");
    EXPECT_TRUE(!UNDER_WINE || child->lines_end_in_crlf());
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"config.txt", "rules.txt"}));
}

TEST_F(StreamtapTest, OtherArgumentsAreIgnored) {
  const auto child = testing_fakes::start_under_test(
      testing_fakes::program_under_test("LEDBRIDGE_STREAMTAP", STREAMTAP_BINARY), dir_.path(), {},
      {}, {"--verbose", "-x"});
  child->write_stdin("\n");
  child->close_stdin();
  const std::optional<ExitStatus> status = child->wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0));
  EXPECT_EQ(child->stdout_text(), "Wpisz adres czatu []: Nie podano linku do czatu!\n");
}

TEST_F(StreamtapTest, UnreadableConfigEndsWithAnError) {
  dir_.write_file("config.txt", "https://youtu.be/\xFF\n10.0.0.9\n");
  const ExitStatus status = run("\n\n");
  EXPECT_FALSE(status.signaled);
  EXPECT_NE(status.code, 0);
  EXPECT_EQ(out_, "");
  EXPECT_NE(err_.find("config.txt"), std::string::npos) << err_;
  EXPECT_EQ(err_.find('\n'), err_.size() - 1) << "one line: " << err_;
}

// Planted in a folder others can write to, another user's config.txt would
// send the chat's texts to their display.
TEST_F(StreamtapTest, AnotherUsersConfigEndsWithAnError) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string config = dir_.write_file("config.txt", "@kanal\n10.6.6.6\n");
  ASSERT_EQ(chown(config.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(run("\n\n").exited_with(1));
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "Błąd: Nie można odczytać pliku config.txt: to plik innego użytkownika\n");
}

// One copy per folder: a second streamtap started beside a running one says
// so and ends at once, with no prompt and no file written; a copy that was
// killed holds nothing back.
TEST_F(StreamtapTest, ASecondCopyInTheSameFolderIsRefused) {
  const std::string stored = "https://youtu.be/\n10.0.0.9\n";
  dir_.write_file("config.txt", stored);
  const std::unique_ptr<ChildProcess> first = start_streamtap(dir_.path());
  ASSERT_TRUE(first->wait_for_output("Wpisz adres czatu [https://youtu.be/]: ", 20s))
      << first->stdout_text();

  EXPECT_TRUE(run("@inny\n10.0.0.10\n").exited_with(1));
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(text::starts_with(err_, "Błąd: streamtap już działa w tym folderze (")) << err_;
  EXPECT_TRUE(text::ends_with(err_, "); drugi nie zostanie uruchomiony.\n")) << err_;
  EXPECT_EQ(config(), stored);

  first->kill();
  ASSERT_TRUE(first->wait(20s).has_value());
  EXPECT_TRUE(run("").exited_with(0));
  EXPECT_EQ(out_, "Wpisz adres czatu [https://youtu.be/]: \n" + LINK_REFUSED);
  EXPECT_EQ(err_, "");
}

// A reader that went away is a failure like any other: one line on the error
// stream and status 1, not a silent death by signal.
// A closed pipe raises no signal on Windows: a case for the Linux build.
#if !UNDER_WINE_BUILD
TEST_F(StreamtapTest, StandardOutputClosedByItsReaderEndsWithOneErrorLine) {
  const std::string input = dir_.write_file("input.txt", "https://youtu.be/\n10.0.0.9\n");
  const std::string error = dir_.file("error.txt");
  const std::string program =
      testing_fakes::program_under_test("LEDBRIDGE_STREAMTAP", STREAMTAP_BINARY);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);  // the reader is gone before the first prompt
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    const int in = open(input.c_str(), O_RDONLY);
    const int err = open(error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || err < 0 || chdir(dir_.path().c_str()) != 0 || dup2(in, 0) < 0 ||
        dup2(out[1], 1) < 0 || dup2(err, 2) < 0) {
      _exit(120);
    }
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  close(out[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status)));
  const std::string written_error = read_bytes(error);
  EXPECT_EQ(written_error.rfind("Błąd: ", 0), 0u) << written_error;
  EXPECT_EQ(written_error.find('\n'), written_error.size() - 1) << written_error;
}
#endif

// Runs the named test again inside the sandbox, or, inside it, sets up
// www.youtube.com on loopback with a trusted test CA and returns true.
class StreamtapSandboxTest : public StreamtapTest {
 protected:
  bool enter_sandbox() {
    std::optional<testing_fakes::TestCertificates> certs =
        testing_fakes::enter_youtube_sandbox(dir_.path());
    if (!certs) return false;
    certs_ = *certs;
    if (UNDER_WINE) testing_fakes::isolate_wineserver(WINE_PREFIX);
    return true;
  }

  std::unique_ptr<FakeYouTube> start_youtube(const std::string& video_id) {
    return testing_fakes::start_fake_youtube(video_id, certs_);
  }

  // Starts streamtap on `youtube`'s chat and `display`, and returns once the
  // reader has polled past the chat's history.
  std::unique_ptr<ChildProcess> start_relaying(const FakeYouTube& youtube, const Server& display,
                                               const std::string& video_id) {
    std::unique_ptr<ChildProcess> child = start_streamtap(dir_.path());
    child->write_stdin("https://www.youtube.com/watch?v=" + video_id + "\n" + display.authority() +
                       "\n");
    EXPECT_TRUE(testing_fakes::wait_until_reading_chat(*child, youtube, 10s));
    return child;
  }

  // Ends the chat and waits for the program to end with status 0.
  void end_chat(FakeYouTube& youtube, ChildProcess& child) {
    youtube.end_chat();
    const std::optional<ExitStatus> status = child.wait(60s);
    ASSERT_TRUE(status.has_value()) << child.stdout_text();
    EXPECT_TRUE(status->exited_with(0)) << to_string(*status) << child.stderr_text();
  }

  static std::string announced(const std::string& video_id, const Server& display) {
    return "Wpisz adres czatu []: Wpisz IP ledomata []: Monitoring czatu dla video ID: " +
           video_id + "\nWiadomości będą wysyłane do " + display.authority() +
           " (HTTP GET //&MSG=.../&)\n";
  }

  testing_fakes::TestCertificates certs_;
};

TEST_F(StreamtapSandboxTest, RelaysCommandsInOrderUntilTheChatEnds) {
  if (!enter_sandbox()) return;
  auto youtube = start_youtube("abcDEF_-123");
  Server display([](const Request&) { return Reply(); });
  youtube->post("TXT:from before the start");

  const std::unique_ptr<ChildProcess> started = start_streamtap(dir_.path());
  ChildProcess& child = *started;
  child.write_stdin("https://www.youtube.com/watch?v=abcDEF_-123&t=42s\n" + display.authority() +
                    "\n");
  ASSERT_TRUE(testing_fakes::wait_until_reading_chat(child, *youtube, 10s));

  const std::vector<std::string> messages = {
      "hello everyone",  "TXT: first ", "Txt:not a command", "TEKST:zażółć 🧐",
      " TXT:not either", "TXT:",        "text:a: b #1 100%", "TXT:ok\x1b[2J\u202ex/&MSG=y"};
  for (const std::string& m : messages) youtube->post(m);
  ASSERT_TRUE(display.wait_for_requests(5, 15s)) << child.stdout_text() << child.stderr_text();
  youtube->end_chat();

  const std::optional<ExitStatus> status = child.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0)) << to_string(*status) << child.stderr_text();
  EXPECT_EQ(child.stdout_text(),
            "Wpisz adres czatu []: Wpisz IP ledomata []: "
            "Monitoring czatu dla video ID: abcDEF_-123\n"
            "Wiadomości będą wysyłane do " +
                display.authority() +
                " (HTTP GET //&MSG=.../&)\n"
                "Wysłano: first\n"
                "Wysłano: zażółć 🧐\n"
                "Wysłano: \n"
                "Wysłano: a: b #1 100%\n"
                "Wysłano: ok\\x1b[2J\\u202ex/&MSG=y\n"
                "Czat transmisji abcDEF_-123 się zakończył.\n");
  EXPECT_EQ(child.stderr_text(), "");
  const std::vector<Request> requests = display.requests();
  const std::vector<std::string> payloads = {"first", "zażółć 🧐", "", "a: b #1 100%",
                                             "ok\x1b[2J\u202ex/&MSG=y"};
  ASSERT_EQ(requests.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(requests[i].target, display_target(payloads[i]));
  }
  EXPECT_EQ(config(), written("https://www.youtube.com/watch?v=abcDEF_-123&t=42s\n" +
                              display.authority() + "\n"));
}

TEST_F(StreamtapSandboxTest, VideoIdFromTheFirstVParameterAndAnUnknownVideo) {
  if (!enter_sandbox()) return;
  // "dev=1" holds the first "v=": the ID is "1", which this YouTube does not know.
  auto youtube = start_youtube("realID");
  EXPECT_FALSE(run("https://www.youtube.com/watch?dev=1&v=realID\n127.0.0.1:9\n").exited_with(0));
  EXPECT_EQ(out_,
            "Wpisz adres czatu []: Wpisz IP ledomata []: "
            "Monitoring czatu dla video ID: 1\n"
            "Wiadomości będą wysyłane do 127.0.0.1:9 (HTTP GET //&MSG=.../&)\n");
  EXPECT_FALSE(err_.empty());
  EXPECT_EQ(err_.find('\n'), err_.size() - 1) << "one line: " << err_;
  const std::vector<Request> requests = youtube->server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target.rfind("/live_chat?v=1&", 0), 0u) << requests[0].target;
}

// A link of any length is read without a crash, typed and then as the stored
// default at the next start.
TEST_F(StreamtapSandboxTest, AHugeLinkWorksTypedAndStored) {
  if (!enter_sandbox()) return;
  auto youtube = start_youtube("jfKfPfyJRdk");
  youtube->end_chat();
  const std::string link = "https://youtu.be/jfKfPfyJRdk?si=" + std::string(100 * 1000, 'a');
  for (const std::string& input : {link + "\n127.0.0.1:9\n", std::string("\n\n")}) {
    const ExitStatus status = run(input);
    EXPECT_FALSE(status.signaled) << to_string(status);
    EXPECT_NE(out_.find("Monitoring czatu dla video ID: jfKfPfyJRdk\n"), std::string::npos)
        << out_.substr(0, 200) << err_;
    EXPECT_EQ(config(), written(link + "\n127.0.0.1:9\n"));
  }
}

TEST_F(StreamtapSandboxTest, EndedStreamIsReportedNotRelayed) {
  if (!enter_sandbox()) return;
  auto youtube = start_youtube("ended1");
  youtube->end_chat();
  EXPECT_FALSE(
      run("https://www.youtube.com/live_chat?is_popout=1&v=ended1\n127.0.0.1:9\n").exited_with(0));
  EXPECT_NE(out_.find("Monitoring czatu dla video ID: ended1\n"), std::string::npos);
  EXPECT_FALSE(err_.empty());
}

TEST_F(StreamtapSandboxTest, BadRulesFileEndsTheProgramBeforeTheChatIsOpened) {
  if (!enter_sandbox()) return;
  auto youtube = start_youtube("rules0");
  const std::pair<const char*, const char*> cases[] = {
      {"hold = 5\nqueue = many\n",
       "Błąd: rules.txt, wiersz 2: zła wartość „many” ustawienia „queue”"},
      {"# who may write\r\nallow = members\r\ncolour = red\r\n",
       "Błąd: rules.txt, wiersz 3: nieznane ustawienie „colour”"},
      {"block = \xFF\n", "rules.txt"},
  };
  for (const auto& [file, error] : cases) {
    SCOPED_TRACE(file);
    std::remove(dir_.file("config.txt").c_str());
    dir_.write_file("rules.txt", file);
    const ExitStatus status = run("https://www.youtube.com/watch?v=rules0\n127.0.0.1:9\n");
    EXPECT_FALSE(status.signaled);
    EXPECT_NE(status.code, 0);
    EXPECT_EQ(out_, "Wpisz adres czatu []: Wpisz IP ledomata []: ");
    EXPECT_NE(err_.find("rules.txt"), std::string::npos) << err_;
    EXPECT_EQ(err_.find('\n'), err_.size() - 1) << "one line: " << err_;
  }
  EXPECT_EQ(youtube->server().requests().size(), 0u);
}

// What an accepted start stores: typed answers as the operator meant them,
// stored values taken with Enter, each new answer replacing only its own
// value. A bad rules.txt ends each run once the file is written.
TEST_F(StreamtapSandboxTest, AcceptedAnswersAreStoredAsMeant) {
  if (!enter_sandbox()) return;
  dir_.write_file("rules.txt", "queue = many\n");
  struct Case {
    const char* config;  // nullptr: no file
    const char* input;
    std::string prompts;
    const char* config_after;
  };
  const Case cases[] = {
      // The address without the "http://" and "/" that would make every send fail.
      {nullptr,
       "https://www.youtube.com/channel/UCabcdefghijklmnopqrstuv\n http://192.168.1.50/ \n",
       "Wpisz adres czatu []: Wpisz IP ledomata []: ",
       "https://www.youtube.com/channel/UCabcdefghijklmnopqrstuv\n192.168.1.50\n"},
      // Enter and spaces-only answers take the stored values, read as the
      // operator meant them (a Notepad byte-order mark, spaces, "http://"),
      // and the file is written anew with them.
      {"\xEF\xBB\xBF https://youtu.be/dQw4w9WgXcQ \r\n http://10.0.0.9/ \r\nignored\n", "   \n\t\n",
       "Wpisz adres czatu [https://youtu.be/dQw4w9WgXcQ]: Wpisz IP ledomata [10.0.0.9]: ",
       "https://youtu.be/dQw4w9WgXcQ\n10.0.0.9\n"},
      {"https://youtu.be/dQw4w9WgXcQ\n10.0.0.9\n", "\n10.0.0.10\n",
       "Wpisz adres czatu [https://youtu.be/dQw4w9WgXcQ]: Wpisz IP ledomata [10.0.0.9]: ",
       "https://youtu.be/dQw4w9WgXcQ\n10.0.0.10\n"},
      // Started with no one at the console (a service, a scheduled task):
      // the input ends at each prompt, and the stored values are taken.
      {"https://youtu.be/dQw4w9WgXcQ\n10.0.0.9\n", "",
       "Wpisz adres czatu [https://youtu.be/dQw4w9WgXcQ]: \nWpisz IP ledomata [10.0.0.9]: \n",
       "https://youtu.be/dQw4w9WgXcQ\n10.0.0.9\n"},
      // Bytes typed in another encoding are stored as U+FFFD, so the next
      // start reads the file.
      {nullptr, "https://youtu.be/dQw4w9WgXcQ?si=\xff\xfe\n10.0.0.9\n",
       "Wpisz adres czatu []: Wpisz IP ledomata []: ",
       "https://youtu.be/dQw4w9WgXcQ?si=\uFFFD\uFFFD\n10.0.0.9\n"},
      {"https://youtu.be/dQw4w9WgXcQ?si=\uFFFD\uFFFD\n10.0.0.9\n", "\n\n",
       "Wpisz adres czatu [https://youtu.be/dQw4w9WgXcQ?si=\uFFFD\uFFFD]: Wpisz IP ledomata "
       "[10.0.0.9]: ",
       "https://youtu.be/dQw4w9WgXcQ?si=\uFFFD\uFFFD\n10.0.0.9\n"},
      // A stored address that could never name a display is no default.
      {"https://youtu.be/dQw4w9WgXcQ\n127.0.0.1:8o80\n", "\n10.0.0.10\n",
       "Wpisz adres czatu [https://youtu.be/dQw4w9WgXcQ]: Wpisz IP ledomata []: ",
       "https://youtu.be/dQw4w9WgXcQ\n10.0.0.10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::remove(dir_.file("config.txt").c_str());
    if (c.config) dir_.write_file("config.txt", c.config);
    EXPECT_FALSE(run(c.input).exited_with(0));
    EXPECT_EQ(out_, c.prompts);
    EXPECT_EQ(err_.rfind("Błąd: rules.txt, wiersz 1: ", 0), 0u) << err_;
    EXPECT_EQ(config(), written(c.config_after));
  }
}

// Replaces rules.txt whole, as an editor that saves by renaming does: a
// program reading it between a truncation and a write would see no rules.
void replace_rules(const testing_fakes::TempDir& dir, const std::string& content) {
  dir.write_file("rules.txt.new", content);
  ASSERT_EQ(std::rename(dir.file("rules.txt.new").c_str(), dir.file("rules.txt").c_str()), 0);
}

// The rules file in the working folder, as the operator edits it: read at the
// start (a byte-order mark and all), its hold kept in real time, then read
// again when an editor replaces it, refused when bad, and missed when gone.
TEST_F(StreamtapSandboxTest, RulesFileIsReadAtTheStartAndWhenItChanges) {
  if (!enter_sandbox()) return;
  dir_.write_file("rules.txt", "\xEF\xBB\xBF# jak długo tekst zostaje\nhold = 2\n");
  auto youtube = start_youtube("rules2");
  Server display([](const Request&) { return Reply(); });
  const std::unique_ptr<ChildProcess> started = start_relaying(*youtube, display, "rules2");
  ChildProcess& child = *started;
  auto relayed = [&](const std::string& command, const std::string& line) {
    youtube->post(command);
    EXPECT_TRUE(child.wait_for_output(line, 15s)) << child.stdout_text() << child.stderr_text();
  };

  youtube->hold_back(true);
  youtube->post("TXT:zupa");
  youtube->post("TXT:kasza");
  youtube->hold_back(false);
  ASSERT_TRUE(child.wait_for_output("Wysłano: kasza (viewer)\n", 15s)) << child.stdout_text();
  replace_rules(dir_, "block = zupa\n");
  ASSERT_TRUE(child.wait_for_output("zakazane słowa: 1", 15s)) << child.stdout_text();
  relayed("TXT:zupa", "Pominięto: zupa (viewer: zakazane słowo)\n");
  replace_rules(dir_, "block = zupa\nblock = kasza\nqueue = -1\n");
  ASSERT_TRUE(child.wait_for_stderr("\n", 15s));
  relayed("TXT:kasza", "Wysłano: kasza (viewer)\n");  // the rules in force stayed
  std::remove(dir_.file("rules.txt").c_str());
  ASSERT_TRUE(child.wait_for_output("Zasady: brak", 15s)) << child.stdout_text();
  relayed("TXT:zupa!", "Wysłano: zupa!\n");
  end_chat(*youtube, child);

  EXPECT_EQ(child.stdout_text(),
            announced("rules2", display) +
                "Zasady: piszą: wszyscy; odstęp dla widza: brak; zakazane słowa: 0; zablokowani "
                "widzowie: 0; limit długości: brak; czas na ledomacie: 2 s; kolejka: do 10 "
                "tekstów\n"
                "Wysłano: zupa (viewer)\n"
                "Wysłano: kasza (viewer)\n"
                "Zasady: piszą: wszyscy; odstęp dla widza: brak; zakazane słowa: 1; zablokowani "
                "widzowie: 0; limit długości: brak; czas na ledomacie: brak; kolejka: do 10 "
                "tekstów\n"
                "Pominięto: zupa (viewer: zakazane słowo)\n"
                "Wysłano: kasza (viewer)\n"
                "Zasady: brak pliku rules.txt, więc piszą wszyscy, bez ograniczeń\n"
                "Wysłano: zupa!\n"
                "Czat transmisji rules2 się zakończył.\n");
  EXPECT_EQ(child.stderr_text(),
            "Błąd: rules.txt, wiersz 3: zła wartość „-1” ustawienia „queue”: oczekiwano liczby "
            "tekstów od 1 do 1000\n");
  // The second text stayed its hold behind the first (a lower bound: no load
  // can shorten it).
  const std::vector<Request> requests = display.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_GE(requests[1].received - requests[0].received, 1900ms);
}

// The operator types at the running streamtap's console (a terminal; under
// Wine, the console Wine makes of it): their own text in Polish letters, a
// pause that passes over a viewer's command, /stan, a resume and a clear.
TEST_F(StreamtapSandboxTest, ObeysTheOperatorsCommandsAtItsConsole) {
  if (!enter_sandbox()) return;
  auto youtube = start_youtube("oper1");
  Server display([](const Request&) { return Reply(); });
  const std::unique_ptr<ChildProcess> started = testing_fakes::start_under_test(
      testing_fakes::program_under_test("LEDBRIDGE_STREAMTAP", STREAMTAP_BINARY), dir_.path(), {},
      {}, {}, testing_fakes::Stdin::kTerminal);
  ChildProcess& child = *started;
  // Each line ends as the Enter key sends it: CR. Wine's console drops what
  // was typed before its first read, which takes the terminal out of line
  // mode: the first answer waits for that, as a person waits for the prompt.
  ASSERT_TRUE(child.wait_for_output("Wpisz adres czatu []: ", 20s)) << child.stderr_text();
  if (UNDER_WINE) {
    ASSERT_TRUE(child.wait_for_raw_terminal(20s)) << child.stdout_text();
  }
  child.write_stdin("https://www.youtube.com/watch?v=oper1\r" + display.authority() + "\r");
  ASSERT_TRUE(testing_fakes::wait_until_reading_chat(child, *youtube, 20s))
      << child.stdout_text() << child.stderr_text();
  auto shows = [&](const std::string& line) {
    EXPECT_TRUE(child.wait_for_output(line, 15s)) << child.stdout_text() << child.stderr_text();
  };

  child.write_stdin("Dzięki za suby! zażółć\r");
  shows("Wysłano: Dzięki za suby! zażółć (operator)\n");
  child.write_stdin("/pauza\r");
  shows("Wstrzymano teksty widzów");
  youtube->post("TXT:spam");
  shows("Pominięto: spam (");
  child.write_stdin("/stan\r");
  shows("Kolejka: pusta; teksty widzów: wstrzymane");
  child.write_stdin("/dalej\r/czysc\r");
  shows("Wysłano: „” (operator)\n");
  youtube->post("TXT:po przerwie");
  shows("Wysłano: po przerwie\n");
  end_chat(*youtube, child);

  const std::vector<Request> requests = display.requests();
  const std::vector<std::string> payloads = {"Dzięki za suby! zażółć", "", "po przerwie"};
  ASSERT_EQ(requests.size(), payloads.size()) << child.stdout_text();
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(requests[i].target, display_target(payloads[i]));
  }
  EXPECT_EQ(child.stderr_text(), "");
}

// The fake YouTube of a channel whose live page is at `channel_path`.
std::unique_ptr<FakeYouTube> start_channel(const std::string& channel_path,
                                           const testing_fakes::TestCertificates& certs) {
  FakeYouTube::Options options;
  options.video_id = "stream00001";
  options.channel_path = channel_path;
  options.server.port = 443;
  options.server.cert_file = certs.server_cert;
  options.server.key_file = certs.server_key;
  return std::make_unique<FakeYouTube>(options);
}

// Ends a run that follows a channel, as the operator does: Ctrl+C.
void interrupt_and_wait(ChildProcess& child) {
  child.interrupt();
  const std::optional<ExitStatus> status = child.wait(20s);
  ASSERT_TRUE(status.has_value()) << child.stdout_text();
  // Wine shows Windows' Ctrl+C status to Linux as 0 or 58: checked on Linux.
  if (!UNDER_WINE) {
    EXPECT_TRUE(status->killed_by(SIGINT)) << to_string(*status);
  }
}

TEST_F(StreamtapSandboxTest, ChannelLinkWaitsForTheStreamThenRelays) {
  if (!enter_sandbox()) return;
  auto youtube = start_channel("/@kanal", certs_);
  // A waiting room whose chat is not open yet; the start planned at 2026-12-18 19:00 UTC.
  youtube->set_stream(FakeYouTube::Stream::kUpcoming, 1797620400);
  youtube->set_page(FakeYouTube::Page::kNotOpen);
  Server display([](const Request&) { return Reply(); });

  const std::unique_ptr<ChildProcess> child = start_streamtap(dir_.path());
  child->write_stdin("https://www.youtube.com/@kanal/live\n" + display.authority() + "\n");
  ASSERT_TRUE(child->wait_for_output("czat otworzę, gdy tylko będzie dostępny.\n", 20s))
      << child->stdout_text() << child->stderr_text();
  // Once the chat page has been found closed, the chat opens.
  for (int i = 0; i < 200 && youtube->page_count() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(youtube->page_count(), 1u);
  youtube->set_page(FakeYouTube::Page::kLive);
  // The next look is about a minute after the first.
  ASSERT_TRUE(child->wait_for_output("Monitoring czatu dla video ID: stream00001\n", 120s))
      << child->stdout_text() << child->stderr_text();
  ASSERT_TRUE(testing_fakes::wait_until_reading_chat(*child, *youtube, 20s));
  youtube->post("TXT:czekaliśmy");
  ASSERT_TRUE(display.wait_for_requests(1, 20s)) << child->stdout_text();
  ASSERT_TRUE(child->wait_for_output("Wysłano: czekaliśmy\n", 20s)) << child->stdout_text();
  interrupt_and_wait(*child);

  const std::string out = child->stdout_text();
  const std::string banner =
      "Wpisz adres czatu []: Wpisz IP ledomata []: Śledzę kanał @kanal: "
      "czytam czat każdej jego transmisji na żywo, jednej po drugiej.\n"
      "Wiadomości będą wysyłane do " +
      display.authority() + " (HTTP GET //&MSG=.../&)\n";
  ASSERT_EQ(out.substr(0, banner.size()), banner);
  const std::string planned = out.substr(out.find("Kanał @kanal ma zaplanowaną transmisję"));
  // The planned start in the machine's own time zone.
  EXPECT_EQ(planned.substr(0, planned.find(", początek: ")),
            "Kanał @kanal ma zaplanowaną transmisję „Transmisja stream00001” "
            "(video ID: stream00001");
  EXPECT_EQ(planned.substr(planned.find("; czat")),
            "; czat otworzę, gdy tylko będzie dostępny.\n"
            "Monitoring czatu dla video ID: stream00001\n"
            "Wysłano: czekaliśmy\n");
  EXPECT_EQ(child->stderr_text(), "");
  EXPECT_EQ(display.requests()[0].target, display_target("czekaliśmy"));
  EXPECT_EQ(config(),
            written("https://www.youtube.com/@kanal/live\n" + display.authority() + "\n"));
}

TEST_F(StreamtapSandboxTest, StoredChannelLinkIsTakenWithEnter) {
  if (!enter_sandbox()) return;
  // A handle in Polish letters reaches YouTube percent-encoded.
  auto youtube = start_channel("/@%C5%81ukasz_gra", certs_);
  Server display([](const Request&) { return Reply(); });
  dir_.write_file("config.txt", "@Łukasz_gra\n" + display.authority() + "\n");

  const std::unique_ptr<ChildProcess> child = start_streamtap(dir_.path());
  child->write_stdin("\n\n");
  ASSERT_TRUE(testing_fakes::wait_until_reading_chat(*child, *youtube, 20s));
  youtube->post("TXT:znowu my");
  ASSERT_TRUE(child->wait_for_output("Wysłano: znowu my\n", 20s)) << child->stdout_text();
  interrupt_and_wait(*child);

  EXPECT_EQ(child->stdout_text(),
            "Wpisz adres czatu [@Łukasz_gra]: Wpisz IP ledomata [" + display.authority() +
                "]: Śledzę kanał @Łukasz_gra: czytam czat każdej jego transmisji na żywo, jednej "
                "po drugiej.\nWiadomości będą wysyłane do " +
                display.authority() +
                " (HTTP GET //&MSG=.../&)\n"
                "Kanał @Łukasz_gra nadaje na żywo: „Transmisja stream00001” (video ID: "
                "stream00001).\nMonitoring czatu dla video ID: stream00001\n"
                "Wysłano: znowu my\n");
  EXPECT_EQ(config(), written("@Łukasz_gra\n" + display.authority() + "\n"));
}

}  // namespace
