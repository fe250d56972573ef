#include "shared/text_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "shared/platform.h"
#include "testing/skip_or_fail.h"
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

TEST_F(TextFileTest, WhatCannotBeAStoredFileIsRefusedAtOnce) {
  const size_t MB = 1024 * 1024;
  write_bytes(path("full.txt"), std::string(MB, 'a'));
  EXPECT_EQ(text_file::read(path("full.txt"))->size(), MB);
  struct Case {
    std::string name;
    std::string reason;
  };
  std::vector<Case> cases = {{"big.txt", "plik jest większy niż 1 MB"},
                             {"dir.txt", "to nie jest zwykły plik"}};
  write_bytes(path("big.txt"), std::string(MB + 1, 'a'));
  fs::create_directory(path("dir.txt"));
#ifndef _WIN32
  // A FIFO would hold the open until a writer came; a device never ends.
  ASSERT_EQ(mkfifo(path("fifo.txt").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", path("zero.txt"));
  fs::create_symlink("/dev/null", path("null.txt"));
  cases.push_back({"fifo.txt", "to nie jest zwykły plik"});
  cases.push_back({"zero.txt", "to nie jest zwykły plik"});
  cases.push_back({"null.txt", "to nie jest zwykły plik"});
#endif
  for (const Case& c : cases) {
    try {
      text_file::read(path(c.name.c_str()));
      ADD_FAILURE() << c.name << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Nie można odczytać pliku " + path(c.name.c_str()) + ": " + c.reason);
    }
  }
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
  EXPECT_EQ(text_file::read(link), "nowy tekst");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// In a folder others can write to, nothing planted beside the file can take
// the text or its mode, and a link of someone else's is replaced, not followed.
TEST_F(TextFileTest, PlantedLinksCannotRedirectTheWrite) {
  fs::create_directory(path("outside"));
  const std::string victim = path("outside/secret");
  write_bytes(victim, "tajne");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  const std::string file = path("last_message.txt");
  write_bytes(file, "stary");
  fs::permissions(file, fs::perms::all);
  // Every name a writer might give its temporary copy, for this process and others.
  for (const std::string& name : {file + "." + std::to_string(getpid()) + ".tmp",
                                  file + ".tmp", file + "~", file + ".new"}) {
    fs::create_symlink(victim, name);
  }
  text_file::write(file, "nowy");
  EXPECT_EQ(read_bytes(file), "nowy");
  EXPECT_EQ(read_bytes(victim), "tajne");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 6);

  // A link into a FIFO (or a device) is no file to replace.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_symlink(path("fifo"), path("config.txt"));
  EXPECT_THROW(text_file::write(path("config.txt"), "x"), std::runtime_error);
  EXPECT_EQ(fs::status(path("fifo")).type(), fs::file_type::fifo);

  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("giving a link to another user needs root");
  const std::string foreign = path("foreign.txt");
  fs::create_symlink(victim, foreign);
  ASSERT_EQ(lchown(foreign.c_str(), 65534, 65534), 0);
  text_file::write(foreign, "nowy");
  EXPECT_EQ(read_bytes(victim), "tajne");
  EXPECT_FALSE(fs::is_symlink(foreign));
  EXPECT_EQ(read_bytes(foreign), "nowy");
}

// Reads go only where writes go: a link of anyone else's, even at the end of
// a chain of the user's own, would show another user's file as ours. A file
// of anyone else's, planted in a folder others can write to (config.txt
// naming their address, rules.txt silencing the viewers), is refused too.
TEST_F(TextFileTest, AReadFollowsOnlyTheLinksAWriteFollows) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const std::string secret = path("secret");
  write_bytes(secret, "tajne");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const std::string foreign = path("config.txt");
  fs::create_symlink(secret, foreign);
  ASSERT_EQ(lchown(foreign.c_str(), 65534, 65534), 0);
  const std::string own = path("own.txt");
  fs::create_symlink(foreign, own);
  const std::string planted = path("rules.txt");
  write_bytes(planted, "allow = owner\n");
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  const std::string own_link_to_planted = path("last_message.txt");
  fs::create_symlink(planted, own_link_to_planted);
  const std::string link = ": to łącze symboliczne innego użytkownika";
  const std::string file = ": to plik innego użytkownika";
  for (const auto& [name, reason] : {std::pair{foreign, link}, std::pair{own, link},
                                     std::pair{planted, file},
                                     std::pair{own_link_to_planted, file}}) {
    try {
      text_file::read(name);
      ADD_FAILURE() << name << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Nie można odczytać pliku " + name + reason);
    }
  }
  // The user's own is read.
  write_bytes(path("mine.txt"), "moje");
  EXPECT_EQ(text_file::read(path("mine.txt")), "moje");
}

// A file of someone else's in a shared folder gives its mode to nothing; the
// user's own file keeps its mode (see ALinkedFileStaysLinkedAndKeepsItsPermissions).
TEST_F(TextFileTest, AFileOfAnyoneElsesGivesWayWithoutItsMode) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string file = path("last_message.txt");
  write_bytes(file, "podrzucony");
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(file.c_str(), 06777), 0);
  const mode_t mask = umask(022);
  text_file::write(file, "nowy");
  umask(mask);
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(read_bytes(file), "nowy");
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
      for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path(), file) << round;
      }
    } else {
      for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path())) {
        if (entry.path() != file) fs::remove(entry.path());
      }
    }
  }
}
#endif

}  // namespace
