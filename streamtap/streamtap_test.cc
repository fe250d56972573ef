// The real streamtap binary, driven through its console, with real files and,
// inside a private network namespace, a fake YouTube on www.youtube.com:443
// (TLS from a test CA) and a fake display. Built a second time with
// WINE_PREFIX (the Wine prefix to use), the same cases drive streamtap.exe under Wine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shared/display.h"
#include "shared/text.h"
#include "testing/child_process.h"
#include "testing/program_under_test.h"
#include "testing/fake_http_server.h"
#include "testing/fake_youtube.h"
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
    "studio.youtube.com/video/ID/livestreaming (lub /edit) albo samo 11-znakowe ID filmu; "
    "albo link do kanału: youtube.com/@nazwa (także z /live, /streams), samo @nazwa, "
    "youtube.com/channel/UC..., youtube.com/c/NAZWA, youtube.com/user/NAZWA lub "
    "studio.youtube.com/channel/UC....\n";

// A file the program wrote: its lines end with the system's line ending.
std::string written(const std::string& text) { return testing_fakes::native_line_ends(text); }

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

#define BAD_ADDRESS                                                                       \
  "Nieprawidłowy adres ledomata! Podaj nazwę hosta, adres IPv4 albo adres IPv6 w nawiasach " \
  "[ ], z portem 1–65535 po dwukropku lub bez (np. 192.168.1.50, 192.168.1.50:8080, "       \
  "ledomat.local, [fe80::1]:80)."

TEST_F(StreamtapTest, RefusalsAndTheConfigFileTheyLeave) {
  struct Case {
    const char* config;  // nullptr: no file
    const char* input;
    std::string output;
    const char* config_after;
  };
  const Case cases[] = {
      // First run: empty brackets; no answer at all is refused.
      {nullptr, "\n", "Wpisz adres czatu []: Nie podano linku do czatu!\n", "<missing>"},
      {nullptr, "", "Wpisz adres czatu []: Nie podano linku do czatu!\n", "<missing>"},
      {nullptr, " \t\u3000\n", "Wpisz adres czatu []: Nie podano linku do czatu!\n", "<missing>"},
      {nullptr, "https://www.youtube.com/watch?v=abc\n\n",
       "Wpisz adres czatu []: Wpisz IP ledomata []: Nie podano IP ESP32!\n", "<missing>"},
      // A refused address leaves an existing file untouched.
      {"one line only\n", "https://www.youtube.com/watch?v=abc\n",
       "Wpisz adres czatu []: Wpisz IP ledomata []: Nie podano IP ESP32!\n",
       "one line only\n"},
      // A link without a video ID is refused after it has been stored, the
      // address without the "http://" and "/" that would make every send fail.
      {nullptr, "https://www.youtube.com/channel/UCabc\n http://192.168.1.50/ \n",
       "Wpisz adres czatu []: Wpisz IP ledomata []: " + LINK_REFUSED,
       "https://www.youtube.com/channel/UCabc\n192.168.1.50\n"},
      {nullptr, "dQw4w9WgXc\n10.0.0.2:8080\n",
       "Wpisz adres czatu []: Wpisz IP ledomata []: " + LINK_REFUSED,
       "dQw4w9WgXc\n10.0.0.2:8080\n"},
      {nullptr, "https://www.youtube.com/watch?V=abc\n10.0.0.2\n",
       "Wpisz adres czatu []: Wpisz IP ledomata []: " + LINK_REFUSED,
       "https://www.youtube.com/watch?V=abc\n10.0.0.2\n"},
      // Enter and spaces-only answers take the stored values, read as the
      // operator meant them (a Notepad byte-order mark, spaces, "http://"),
      // and the file is written anew with them.
      {"\xEF\xBB\xBF https://youtu.be/ \r\n http://10.0.0.9/ \r\nignored\n", "   \n\t\n",
       "Wpisz adres czatu [https://youtu.be/]: Wpisz IP ledomata [10.0.0.9]: " +
           LINK_REFUSED,
       "https://youtu.be/\n10.0.0.9\n"},
      {"https://youtu.be/\n10.0.0.9\n", "",
       "Wpisz adres czatu [https://youtu.be/]: Wpisz IP ledomata [10.0.0.9]: " +
           LINK_REFUSED,
       "https://youtu.be/\n10.0.0.9\n"},
      // A new answer replaces only its own value.
      {"https://youtu.be/\n10.0.0.9\n", "\n10.0.0.10\n",
       "Wpisz adres czatu [https://youtu.be/]: Wpisz IP ledomata [10.0.0.9]: " +
           LINK_REFUSED,
       "https://youtu.be/\n10.0.0.10\n"},
      // Bytes typed in another encoding are stored as U+FFFD, so the next
      // start reads the file.
      {nullptr, "https://youtu.be/\xff\xfe\n10.0.0.9\n",
       "Wpisz adres czatu []: Wpisz IP ledomata []: " + LINK_REFUSED,
       "https://youtu.be/\uFFFD\uFFFD\n10.0.0.9\n"},
      {"https://youtu.be/\uFFFD\uFFFD\n10.0.0.9\n", "\n\n",
       "Wpisz adres czatu [https://youtu.be/\uFFFD\uFFFD]: Wpisz IP ledomata [10.0.0.9]: " +
           LINK_REFUSED,
       "https://youtu.be/\uFFFD\uFFFD\n10.0.0.9\n"},
      // An address that could never name a display is refused unstored, and
      // one stored is no default.
      {"https://youtu.be/\n10.0.0.9\n", "\n127.0.0.1:18000/led/text.json\n",
       "Wpisz adres czatu [https://youtu.be/]: Wpisz IP ledomata [10.0.0.9]: " BAD_ADDRESS "\n",
       "https://youtu.be/\n10.0.0.9\n"},
      {nullptr, "https://www.youtube.com/watch?v=abc\n127.0.0.1,18080\n",
       "Wpisz adres czatu []: Wpisz IP ledomata []: " BAD_ADDRESS "\n", "<missing>"},
      {"https://youtu.be/\nhttp//host\n", "\n",
       "Wpisz adres czatu [https://youtu.be/]: Wpisz IP ledomata []: Zapisany w config.txt "
       "adres ledomata „http//host” jest nieprawidłowy, więc go pominięto.\n"
       "Nie podano IP ESP32!\n",
       "https://youtu.be/\nhttp//host\n"},
      {"https://youtu.be/\n127.0.0.1:8o80\n", "\n10.0.0.10\n",
       "Wpisz adres czatu [https://youtu.be/]: Wpisz IP ledomata []: " +
           LINK_REFUSED,
       "https://youtu.be/\n10.0.0.10\n"},
      // A stored link with control characters is shown escaped.
      {"\x1b]0;x\x07\n10.0.0.9\n", "",
       "Wpisz adres czatu [\\x1b]0;x\\x07]: Wpisz IP ledomata [10.0.0.9]: " +
           LINK_REFUSED,
       "\x1b]0;x\x07\n10.0.0.9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::remove(dir_.file("config.txt").c_str());
    if (c.config) dir_.write_file("config.txt", c.config);
    EXPECT_TRUE(run(c.input).exited_with(0));
    EXPECT_EQ(out_, c.output);
    EXPECT_EQ(err_, "");
    // A file left alone keeps its bytes; one written has the system's line ends.
    EXPECT_TRUE(config() == c.config_after || config() == written(c.config_after))
        << config();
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
      testing_fakes::program_under_test("LEDBRIDGE_STREAMTAP", STREAMTAP_BINARY), dir_.path(),
      {}, {}, {"--verbose", "-x"});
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

// A reader that went away is a failure like any other: one line on the error
// stream and status 1, not a silent death by signal.
TEST_F(StreamtapTest, StandardOutputClosedByItsReaderEndsWithOneErrorLine) {
  if (UNDER_WINE) GTEST_SKIP() << "a closed pipe raises no signal on Windows";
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
    child->write_stdin("https://www.youtube.com/watch?v=" + video_id + "\n" +
                       display.authority() + "\n");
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
  child.write_stdin("https://www.youtube.com/watch?v=abcDEF_-123&t=42s\n" +
                    display.authority() + "\n");
  ASSERT_TRUE(testing_fakes::wait_until_reading_chat(child, *youtube, 10s));

  const std::vector<std::string> messages = {
      "hello everyone", "TXT: first ", "Txt:not a command", "TEKST:zażółć 🧐",
      " TXT:not either", "TXT:", "text:a: b #1 100%", "TXT:ok\x1b[2J\u202ex/&MSG=y"};
  for (const std::string& m : messages) youtube->post(m);
  ASSERT_TRUE(display.wait_for_requests(5, 15s)) << child.stdout_text() << child.stderr_text();
  youtube->end_chat();

  const std::optional<ExitStatus> status = child.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0)) << to_string(*status) << child.stderr_text();
  EXPECT_EQ(child.stdout_text(),
            "Wpisz adres czatu []: Wpisz IP ledomata []: "
            "Monitoring czatu dla video ID: abcDEF_-123\n"
            "Wiadomości będą wysyłane do " + display.authority() +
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
  EXPECT_FALSE(run("https://www.youtube.com/live_chat?is_popout=1&v=ended1\n127.0.0.1:9\n")
                   .exited_with(0));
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

// One answer brings a command of every kind; the rules decide, the first
// accepted text goes out at once, the others wait their hold and leave after
// the chat has ended.
TEST_F(StreamtapSandboxTest, RulesDecideAndTheQueueDrainsAtTheEnd) {
  if (!enter_sandbox()) return;
  dir_.write_file("rules.txt",
                  "\xEF\xBB\xBF# who may write, and what\n"
                  "allow = members, paid\n"
                  "block = brzyd*\n"
                  "block_viewer = @Troll\n"
                  "max_length = 20\n"
                  "cooldown = 600\n"
                  "hold = 4\n"
                  "queue = 2\n");
  auto youtube = start_youtube("rules1");
  Server display([](const Request&) { return Reply(); });
  const std::unique_ptr<ChildProcess> child = start_relaying(*youtube, display, "rules1");

  using Author = FakeYouTube::Author;
  Author anna{"@anna", "UCannaaaaaaaaaaaaaaaaaaa"}, jan{"@jan", "UCjanjanjanjanjanjanjanj"},
      troll{"@troll", "UCtrolltrolltrolltrollxx"}, ola{"@ola", "UColaolaolaolaolaolaolaa"},
      mod{"@mod", "UCmodmodmodmodmodmodmodm"}, owner{"@kanał", "UCownerownerownerownerxx"};
  anna.member = troll.member = ola.member = true;
  mod.moderator = true;
  owner.owner = true;
  youtube->hold_back(true);
  youtube->post(anna, "TXT:pierwszy");
  youtube->post(jan, "TXT:hej");
  youtube->post(jan, "TXT:za kasę", /*paid=*/true);
  youtube->post(troll, "TXT:x");
  youtube->post(ola, "TXT:BRZYDKIE słowo");
  youtube->post(ola, "TXT:dwadzieścia jeden zna");
  youtube->post(anna, "TXT:drugi");
  youtube->post(mod, "TXT: brzydki od moda");
  youtube->post(owner, "TXT:od właściciela");
  youtube->post(jan, "brzydkie zwykłe");
  youtube->hold_back(false);
  ASSERT_TRUE(display.wait_for_requests(1, 15s)) << child->stdout_text() << child->stderr_text();
  ASSERT_TRUE(child->wait_for_output("od właściciela", 10s)) << child->stdout_text();
  end_chat(*youtube, *child);

  // The cooldown left is rounded up to whole seconds.
  const std::regex left("odczekaj ([0-9]+) s");
  std::smatch seconds;
  const std::string out = child->stdout_text();
  ASSERT_TRUE(std::regex_search(out, seconds, left)) << out;
  EXPECT_GT(std::stoi(seconds[1]), 590);
  EXPECT_LE(std::stoi(seconds[1]), 600);
  EXPECT_EQ(std::regex_replace(out, left, "odczekaj 600 s"),
            announced("rules1", display) +
                "Zasady: piszą: członkowie, moderatorzy i właściciel oraz każdy z Super "
                "Chatem; odstęp dla widza: 600 s; zakazane słowa: 1; zablokowani widzowie: 1; "
                "limit długości: 20 znaków; czas na ledomacie: 4 s; kolejka: do 2 tekstów\n"
                "Wysłano: pierwszy (@anna)\n"
                "Pominięto: hej (@jan: tylko członkowie lub Super Chat)\n"
                "Pominięto: x (@troll: zablokowany widz)\n"
                "Pominięto: BRZYDKIE słowo (@ola: zakazane słowo)\n"
                "Pominięto: dwadzieścia jeden zna (@ola: za długi)\n"
                "Pominięto: drugi (@anna: odczekaj 600 s)\n"
                "Pominięto: od właściciela (@kanał: kolejka pełna)\n"
                "Czat transmisji rules1 się zakończył.\n"
                "Wysłano: za kasę (@jan)\n"
                "Wysłano: brzydki od moda (@mod)\n");
  EXPECT_EQ(child->stderr_text(), "");
  const std::vector<Request> requests = display.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, display_target("brzydki od moda"));
  // Each text stayed its hold (a lower bound: no load can shorten it).
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].received - requests[i - 1].received, 3900ms) << i;
  }
}


// Replaces rules.txt whole, as an editor that saves by renaming does: a
// program reading it between a truncation and a write would see no rules.
void replace_rules(const testing_fakes::TempDir& dir, const std::string& content) {
  dir.write_file("rules.txt.new", content);
  ASSERT_EQ(std::rename(dir.file("rules.txt.new").c_str(), dir.file("rules.txt").c_str()), 0);
}

TEST_F(StreamtapSandboxTest, RulesReadAgainWhenTheFileChanges) {
  if (!enter_sandbox()) return;
  auto youtube = start_youtube("rules2");
  Server display([](const Request&) { return Reply(); });
  const std::unique_ptr<ChildProcess> started = start_relaying(*youtube, display, "rules2");
  ChildProcess& child = *started;
  auto relayed = [&](const std::string& command, const std::string& line) {
    youtube->post(command);
    EXPECT_TRUE(child.wait_for_output(line, 15s)) << child.stdout_text() << child.stderr_text();
  };

  relayed("TXT:zupa", "Wysłano: zupa\n");
  replace_rules(dir_, "block = zupa\n");
  ASSERT_TRUE(child.wait_for_output("Zasady: ", 15s)) << child.stdout_text();
  relayed("TXT:zupa", "Pominięto: zupa (viewer: zakazane słowo)\n");
  replace_rules(dir_, "block = zupa\nblock = kasza\nqueue = -1\n");
  ASSERT_TRUE(child.wait_for_stderr("\n", 15s));
  relayed("TXT:kasza", "Wysłano: kasza (viewer)\n");  // the rules in force stayed
  relayed("TXT:kasza, zupa ", "Pominięto: kasza, zupa (viewer: zakazane słowo)\n");
  std::remove(dir_.file("rules.txt").c_str());
  ASSERT_TRUE(child.wait_for_output("Zasady: brak", 15s)) << child.stdout_text();
  relayed("TXT:zupa!", "Wysłano: zupa!\n");
  end_chat(*youtube, child);

  EXPECT_EQ(child.stdout_text(),
            announced("rules2", display) +
                "Wysłano: zupa\n"
                "Zasady: piszą: wszyscy; odstęp dla widza: brak; zakazane słowa: 1; zablokowani "
                "widzowie: 0; limit długości: brak; czas na ledomacie: brak; kolejka: do 10 "
                "tekstów\n"
                "Pominięto: zupa (viewer: zakazane słowo)\n"
                "Wysłano: kasza (viewer)\n"
                "Pominięto: kasza, zupa (viewer: zakazane słowo)\n"
                "Zasady: brak pliku rules.txt, więc piszą wszyscy, bez ograniczeń\n"
                "Wysłano: zupa!\n"
                "Czat transmisji rules2 się zakończył.\n");
  EXPECT_EQ(child.stderr_text(),
            "Błąd: rules.txt, wiersz 3: zła wartość „-1” ustawienia „queue”: oczekiwano liczby "
            "tekstów od 1 do 1000\n");
}

// YouTube's own moderation with a rules file in force: a deleted or hidden
// waiting text is dropped, a removed text on the sign makes way at once (the
// hold of 600 s would keep it there far beyond this test).
TEST_F(StreamtapSandboxTest, RemovalsReachTheQueueAndTheSign) {
  if (!enter_sandbox()) return;
  dir_.write_file("rules.txt", "hold = 600\nblock = zakazane\n");
  auto youtube = start_youtube("rules3");
  Server display([](const Request&) { return Reply(); });
  const std::unique_ptr<ChildProcess> started = start_relaying(*youtube, display, "rules3");
  ChildProcess& child = *started;
  auto shows = [&](const std::string& line) {
    EXPECT_TRUE(child.wait_for_output(line, 15s)) << child.stdout_text() << child.stderr_text();
  };
  const FakeYouTube::Author x{"@x", "UCxxxxxxxxxxxxxxxxxxxxxx"}, y{"@y", "UCyyyyyyyyyyyyyyyyyyyyyy"},
      z{"@z", "UCzzzzzzzzzzzzzzzzzzzzzz"};

  const std::string insult = youtube->post(x, "TXT:obelga");
  shows("Wysłano: obelga (@x)\n");
  youtube->hold_back(true);
  const std::string next = youtube->post(y, "TXT:następny");
  youtube->post(z, "TXT:trzeci");
  youtube->post(z, "TXT:czwarty");
  youtube->delete_message(insult);
  youtube->hide_author(z.channel_id);
  youtube->hold_back(false);
  shows("(@z: widz ukryty przez moderatora)\n");
  youtube->delete_message(next);  // on the sign, nothing waits
  shows("Wysłano: \n");
  youtube->post(y, "TXT:piąty");
  shows("Wysłano: piąty (@y)\n");
  youtube->hold_back(true);  // a text and its removal in one answer
  youtube->delete_message(youtube->post(y, "TXT:szósty"), /*mark=*/true);
  youtube->hold_back(false);
  shows("Pominięto: szósty");
  youtube->delete_message(youtube->post(y, "TXT:zakazane"));  // refused anyway
  youtube->delete_message("never-seen");
  youtube->delete_message(insult);  // shown long ago
  const std::string seventh = youtube->post(x, "TXT:siódmy");
  youtube->delete_message(seventh);
  shows("Pominięto: siódmy");
  end_chat(*youtube, child);

  EXPECT_EQ(child.stdout_text(),
            announced("rules3", display) +
                "Zasady: piszą: wszyscy; odstęp dla widza: brak; zakazane słowa: 1; zablokowani "
                "widzowie: 0; limit długości: brak; czas na ledomacie: 600 s; kolejka: do 10 "
                "tekstów\n"
                "Wysłano: obelga (@x)\n"
                "Wysłano: następny (@y)\n"
                "Pominięto: trzeci (@z: widz ukryty przez moderatora)\n"
                "Pominięto: czwarty (@z: widz ukryty przez moderatora)\n"
                "Wysłano: \n"
                "Wysłano: piąty (@y)\n"
                "Pominięto: szósty (@y: usunięte przez moderatora)\n"
                "Pominięto: zakazane (@y: zakazane słowo)\n"
                "Pominięto: siódmy (@x: usunięte przez moderatora)\n"
                "Czat transmisji rules3 się zakończył.\n");
  EXPECT_EQ(child.stderr_text(), "");
  const std::vector<Request> requests = display.requests();
  const std::vector<std::string> payloads = {"obelga", "następny", "", "piąty"};
  ASSERT_EQ(requests.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(requests[i].target, display_target(payloads[i]));
  }
}

TEST_F(StreamtapSandboxTest, WithoutRulesRemovalsChangeNothing) {
  if (!enter_sandbox()) return;
  auto youtube = start_youtube("rules4");
  Server display([](const Request&) { return Reply(); });
  const std::unique_ptr<ChildProcess> child = start_relaying(*youtube, display, "rules4");
  const FakeYouTube::Author x{"@x", "UCxxxxxxxxxxxxxxxxxxxxxx"};
  youtube->delete_message(youtube->post(x, "TXT:jeden"));
  youtube->hide_author(x.channel_id);
  youtube->post(x, "TXT:dwa");
  ASSERT_TRUE(child->wait_for_output("Wysłano: dwa\n", 15s)) << child->stdout_text();
  end_chat(*youtube, *child);
  EXPECT_EQ(child->stdout_text(),
            announced("rules4", display) +
                "Wysłano: jeden\nWysłano: dwa\nCzat transmisji rules4 się zakończył.\n");
  EXPECT_EQ(display.requests().size(), 2u);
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
  if (!UNDER_WINE) EXPECT_TRUE(status->killed_by(SIGINT)) << to_string(*status);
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
  const std::string banner = "Wpisz adres czatu []: Wpisz IP ledomata []: Śledzenie kanału @kanal: "
                             "czat każdej jego transmisji na żywo, jedna po drugiej.\n"
                             "Wiadomości będą wysyłane do " + display.authority() +
                             " (HTTP GET //&MSG=.../&)\n";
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
  EXPECT_EQ(config(), written("https://www.youtube.com/@kanal/live\n" + display.authority() + "\n"));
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
                "]: Śledzenie kanału @Łukasz_gra: czat każdej jego transmisji na żywo, jedna po "
                "drugiej.\nWiadomości będą wysyłane do " + display.authority() +
                " (HTTP GET //&MSG=.../&)\n"
                "Kanał @Łukasz_gra nadaje na żywo: „Transmisja stream00001” (video ID: "
                "stream00001).\nMonitoring czatu dla video ID: stream00001\n"
                "Wysłano: znowu my\n");
  EXPECT_EQ(config(), written("@Łukasz_gra\n" + display.authority() + "\n"));
}

}  // namespace
