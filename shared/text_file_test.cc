#include "shared/text_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "shared/platform.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class TextFileTest : public ::testing::Test {
 protected:
  testing_fakes::TempDir dir_;
  std::string path(const char* name) const { return dir_.file(name); }
};

TEST_F(TextFileTest, MissingFileIsNoContent) {
  EXPECT_EQ(text_file::read(path("absent.txt")), std::nullopt);
  EXPECT_TRUE(text_file::read_lines(path("absent.txt")).empty());
}

TEST_F(TextFileTest, WriteTruncatesAndReadsBackExactly) {
  write_bytes(path("f.txt"), "a much longer earlier content\n");
  text_file::write(path("f.txt"), "zażółć\r\n🧐");
  EXPECT_EQ(read_bytes(path("f.txt")), "zażółć\r\n🧐");
  EXPECT_EQ(text_file::read(path("f.txt")), "zażółć\r\n🧐");
}

TEST_F(TextFileTest, WriteLinesEndsEveryLine) {
  text_file::write_lines(path("f.txt"), {"one", "", " two "});
#ifdef _WIN32
  EXPECT_EQ(read_bytes(path("f.txt")), "one\r\n\r\n two \r\n");
#else
  EXPECT_EQ(read_bytes(path("f.txt")), "one\n\n two \n");
#endif
  EXPECT_EQ(text_file::read_lines(path("f.txt")),
            (std::vector<std::string>{"one", "", " two "}));
}

TEST_F(TextFileTest, ByteOrderMarkIsSkippedAtTheStartOnlyAndNeverWritten) {
  write_bytes(path("f.txt"), "\xEF\xBB\xBF" "192.168.1.50\r\n");
  EXPECT_EQ(text_file::read_lines(path("f.txt")), std::vector<std::string>{"192.168.1.50"});
  write_bytes(path("g.txt"), "\xEF\xBB\xBF");
  EXPECT_EQ(text_file::read(path("g.txt")), "");
  write_bytes(path("h.txt"), "a\xEF\xBB\xBF");
  EXPECT_EQ(text_file::read(path("h.txt")), "a\xEF\xBB\xBF");
  text_file::write_lines(path("f.txt"), {"x"});
  EXPECT_EQ(read_bytes(path("f.txt")).substr(0, 1), "x");
}

TEST_F(TextFileTest, UnreadableOrUnwritableThrows) {
  write_bytes(path("latin2.txt"), "za\xBF\xF3\xB3\xE6\n");  // ISO 8859-2
  EXPECT_THROW(text_file::read(path("latin2.txt")), std::runtime_error);
  fs::create_directory(path("dir.txt"));  // unreadable even for root
  EXPECT_THROW(text_file::read(path("dir.txt")), std::runtime_error);
  EXPECT_THROW(text_file::write(path("dir.txt"), "x"), std::runtime_error);
  EXPECT_THROW(text_file::write(path("no/such/dir.txt"), "x"), std::runtime_error);
}

TEST_F(TextFileTest, AReaderHoldingTheFileOpenDoesNotStopAWrite) {
  // As a streaming program's text source keeps last_message.txt open.
  const std::string file = path("last_message.txt");
  write_bytes(file, "stary tekst");
  std::ifstream reader(file, std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  text_file::write(file, "nowy tekst");
  EXPECT_EQ(read_bytes(file), "nowy tekst");
  text_file::write(file, "jeszcze nowszy tekst");
  EXPECT_EQ(read_bytes(file), "jeszcze nowszy tekst");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

#ifndef _WIN32
// A file linked from elsewhere, say into a streaming program's folder, stays
// linked and keeps its permissions; the text reaches the file it points at.
TEST_F(TextFileTest, ALinkedFileStaysLinkedAndKeepsItsPermissions) {
  fs::create_directory(path("obs"));
  const std::string real = path("obs/text.txt");
  write_bytes(real, "stary");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string link = path("last_message.txt");
  fs::create_symlink(real, link);
  text_file::write(link, "nowy tekst");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_bytes(real), "nowy tekst");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Any stop, even the one no program can catch, at any moment of a write,
// leaves the file holding one whole text, never a cut one.
TEST_F(TextFileTest, AWriterKilledAtAnyMomentLeavesTheFileWhole) {
  const std::string file = path("last_message.txt");
  const std::string long_text(64 * 1024, 'a');
  const std::string short_text = "krótki";
  write_bytes(file, short_text);
  for (int round = 0; round < 40; ++round) {
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      platform::setup_console();
      for (int i = 0;; ++i) text_file::write(file, i % 2 ? short_text : long_text);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + round * 97));
    const int sig = round % 2 ? SIGKILL : SIGINT;
    ASSERT_EQ(kill(writer, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    const std::string content = read_bytes(file);
    ASSERT_TRUE(content == long_text || content == short_text)
        << "round " << round << ": " << content.size() << " bytes";
    // Ctrl+C also takes away the half-written temporary file; SIGKILL cannot.
    if (sig == SIGINT) {
      EXPECT_FALSE(fs::exists(file + "." + std::to_string(writer) + ".tmp")) << round;
    }
  }
}
#endif

}  // namespace
