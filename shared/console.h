// Console dialogue: prompts answered with one trimmed line, and output lines
// that are flushed at once so that piped logs see them as they happen. Lines
// often carry text that viewers or a feed wrote, so every prompt and line is
// written through text::escape_for_console: no outside text can move the
// cursor, recolour or retitle the terminal, or split a line of the log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace console {

// Writes `prompt` without a line break, flushes, and reads one line from
// standard input. Returns it without its line break, with every byte that is
// not valid UTF-8 as U+FFFD, and trimmed of white space. The end of input
// (a service, a scheduled task, </dev/null) counts as an empty answer, and
// the prompt's line is then ended, so that a log shows one line each.
std::string read_trimmed_line(std::string_view prompt);

// Writes `line` and the system's line ending to standard output at once.
void write_line(std::string_view line);

// Writes `line` and the system's line ending to the error stream.
void write_error(std::string_view line);

// The body of a program's main: sets up the console, runs `program` and
// returns its status. A failure it throws is written as one "Błąd: " line on
// the error stream and ends the program with status 1. A program alone on its
// console window waits for Enter before it returns (platform::hold_window_open).
int run_program(const std::function<int()>& program);

// As run_program, for a program with a usage text: when any argument is
// --help, -h or /?, writes `usage` and where the full description is, line by
// line, and returns 0 without running `program`, so no file is read or
// written. Other arguments are ignored.
int run_program(int argc, const char* const* argv, std::string_view usage,
                const std::function<int()>& program);

}  // namespace console
