#include "shared/text_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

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
  EXPECT_EQ(read_bytes(path("f.txt")), "one\n\n two \n");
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

TEST_F(TextFileTest, CtrlCDuringAWriteWaitsUntilTheFileIsWhole) {
  const std::string file = path("last_message.txt");
  write_bytes(file, "the earlier text, longer than the new one");
  // Ctrl+C that arrives while a write is under way ends the program only once
  // the file holds the new text whole.
  EXPECT_EXIT(
      {
        platform::InterruptShield write_in_progress;
        std::raise(SIGINT);
        text_file::write(file, "nowy tekst");
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EQ(read_bytes(file), "nowy tekst");
}

}  // namespace
