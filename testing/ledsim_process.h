// A ledsim started for a test on a free loopback port, and what it printed
// after its start lines: the display for tests of ledsim and of the bridges.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"

namespace testing_fakes {

// A running ledsim on a free loopback port.
struct Ledsim {
  std::unique_ptr<ChildProcess> process;
  std::string authority;  // "127.0.0.1:PORT": the display address

  static const std::regex& preview_line() {
    static const std::regex line("Podgląd panelu: http://([^/]+)/\n");
    return line;
  }

  // Everything it printed after its two start lines.
  std::string lines() const {
    const std::string out = process->stdout_text();
    std::smatch match;
    if (!std::regex_search(out, match, preview_line())) return "<no start lines>";
    return out.substr(static_cast<size_t>(match.position(0) + match.length(0)));
  }
  // Waits until it has printed `line` (and a line break) after its start lines.
  bool wait_for_line(const std::string& line) const {
    for (int i = 0; i < 300; ++i) {
      if (lines().find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// Starts the ledsim at `binary` with `args`. `stack_kb`: the stack every
// thread gets (0: the system's), as small as ledsim.exe's 2 MB on Windows to
// show what would overflow it there. `listen`: where it listens, as
// "--listen" takes it (the authority of an earlier one: a sign back).
inline Ledsim start_ledsim(const std::string& binary, std::vector<std::string> args = {},
                           int stack_kb = 0, const std::string& listen = "127.0.0.1:0") {
  using namespace std::chrono_literals;
  args.insert(args.begin(), {"--listen", listen});
  Ledsim ledsim;
  if (stack_kb > 0) {
    args.insert(args.begin(), {"-c", "ulimit -s " + std::to_string(stack_kb) +
                                         " && exec \"$0\" \"$@\"", binary});
    ledsim.process = std::make_unique<ChildProcess>("/bin/sh", args);
  } else {
    ledsim.process = std::make_unique<ChildProcess>(binary, args);
  }
  EXPECT_TRUE(ledsim.process->wait_for_output("Podgląd panelu: ", 10s))
      << ledsim.process->stderr_text();
  EXPECT_TRUE(ledsim.process->wait_for_output("/\n", 10s));
  std::smatch match;
  const std::string out = ledsim.process->stdout_text();
  if (std::regex_search(out, match, Ledsim::preview_line())) ledsim.authority = match[1];
  return ledsim;
}

}  // namespace testing_fakes
