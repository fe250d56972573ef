// How the end-to-end tests start the program they test: the Linux build as it
// is, or, in a test build that defines WINE_PREFIX (the Wine prefix to use),
// the Windows .exe under Wine, whose lines end in CR LF.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

// UNDER_WINE_BUILD is for #if around a case that only one of the two builds
// can run, so that the other does not list it as skipped.
#ifdef WINE_PREFIX
#define UNDER_WINE_BUILD 1
#else
#define UNDER_WINE_BUILD 0
#define WINE_PREFIX ""
#endif
constexpr bool UNDER_WINE = UNDER_WINE_BUILD;

namespace testing_fakes {

// The program to test: the build named by the environment variable
// `override_name` when it is set (a packaged one, say), else `built`.
inline std::string program_under_test(const char* override_name, const char* built) {
  const char* other = std::getenv(override_name);
  return other && *other ? other : built;
}

// Starts `program` with `args` in `working_dir` with `env` on top of ours:
// under Wine in a Wine build, with its CR LF shown as LF; otherwise through
// `wrapper` (a command and its arguments, such as setpriv) when one is given.
// Its standard input is a pipe, or a terminal as `stdin_kind` says.
inline std::unique_ptr<ChildProcess> start_under_test(const std::string& program,
                                                      const std::string& working_dir,
                                                      const std::vector<std::string>& wrapper = {},
                                                      Environment env = {},
                                                      const std::vector<std::string>& args = {},
                                                      Stdin stdin_kind = Stdin::kPipe) {
  if (UNDER_WINE) {
    env.push_back({"WINEPREFIX", WINE_PREFIX});
    env.push_back({"WINEDEBUG", "-all"});
    std::vector<std::string> wine_args{program};
    wine_args.insert(wine_args.end(), args.begin(), args.end());
    auto child =
        std::make_unique<ChildProcess>("/usr/bin/wine", wine_args, working_dir, env, stdin_kind);
    child->show_crlf_as_lf();
    return child;
  }
  if (wrapper.empty()) {
    return std::make_unique<ChildProcess>(program, args, working_dir, env, stdin_kind);
  }
  std::vector<std::string> command(wrapper.begin() + 1, wrapper.end());
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(wrapper.front(), command, working_dir, env, stdin_kind);
}

// `text` with each line break as the tested program's system writes it.
inline std::string native_line_ends(const std::string& text) {
  if (!UNDER_WINE) return text;
  std::string native;
  for (const char c : text) native += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return native;
}

}  // namespace testing_fakes
