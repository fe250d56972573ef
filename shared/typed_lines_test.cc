#include "shared/typed_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "shared/platform.h"
#endif

namespace {

TEST(TypedLinesTest, LongLinesAreCutAtACharacterAndAFloodIsBounded) {
  TypedLines lines;
  // "ż" is two bytes: a cut at the limit would fall inside the last one.
  std::string long_line(TypedLines::MAX_LINE_BYTES - 1, 'a');
  long_line += "żżż";
  lines.push(long_line);
  EXPECT_EQ(lines.take(), std::string(TypedLines::MAX_LINE_BYTES - 1, 'a'));
  for (size_t i = 0; i < TypedLines::MAX_WAITING + 5; ++i) lines.push(std::to_string(i));
  size_t taken = 0;
  while (std::optional<std::string> line = lines.take()) EXPECT_EQ(*line, std::to_string(taken++));
  EXPECT_EQ(taken, TypedLines::MAX_WAITING);
}

TEST(TypedLinesTest, AWaitEndsWithALineFromAnotherThreadAndNextEndsWhenClosed) {
  TypedLines lines;
  EXPECT_FALSE(lines.wait_until(TypedLines::Clock::now()));
  // A deadline no load can reach: only the line can end this wait.
  std::thread typist([&lines] { lines.push("/stan"); });
  EXPECT_TRUE(lines.wait_until(TypedLines::Clock::now() + std::chrono::hours(1)));
  typist.join();
  EXPECT_EQ(lines.take(), "/stan");
  std::thread closer([&lines] { lines.close(); });
  EXPECT_EQ(lines.next(), std::nullopt);
  closer.join();
  EXPECT_TRUE(lines.closed());
}

#ifndef _WIN32
// The console reader against a real terminal: standard input becomes the
// slave side of a pseudo-terminal for the rest of this process.
TEST(TypedLinesTest, ATerminalIsReadAndNothingElseIs) {
  const int saved_stdin = ::dup(STDIN_FILENO);
  const int null_device = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_device, 0);
  ::dup2(null_device, STDIN_FILENO);
  ::close(null_device);
  EXPECT_FALSE(platform::read_typed_lines(std::make_shared<TypedLines>()));

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ::dup2(slave, STDIN_FILENO);
  ::close(slave);
  auto lines = std::make_shared<TypedLines>();
  ASSERT_TRUE(platform::read_typed_lines(lines));
  EXPECT_FALSE(platform::read_typed_lines(std::make_shared<TypedLines>()));

  const std::string typed = "/pauza\nzażółć gęślą jaźń\nkoniec\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_EQ(lines->next(), "/pauza");
  EXPECT_EQ(lines->next(), "zażółć gęślą jaźń");
  EXPECT_EQ(lines->next(), "koniec");
  // The terminal hung up: the reading ends, and says so by closing.
  ::close(master);
  EXPECT_EQ(lines->next(), std::nullopt);
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
}
#endif

}  // namespace
