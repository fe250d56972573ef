// Runs a program under test with its three standard streams on pipes, so a
// test can type into it, read what it prints and see how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/unique_fd.h"

namespace testing_fakes {

// How a child ended: an exit code or the signal that killed it.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // exit code, or signal number when signaled
  bool exited_with(int c) const { return !signaled && code == c; }
  bool killed_by(int sig) const { return signaled && code == sig; }
};
// "exit 3" or "signal 2 (Interrupt)", for test messages.
std::string to_string(const ExitStatus& status);

using Environment = std::vector<std::pair<std::string, std::string>>;

// What the child's standard input is: a pipe, or a terminal (the slave side
// of a pseudo-terminal, without echo), for a program that reads commands
// only from a terminal. Either way write_stdin types into it.
enum class Stdin { kPipe, kTerminal };

// Thread-safe; stdout and stderr are collected in the background from start.
class ChildProcess {
 public:
  // Starts program (a path; not searched in PATH) with args as argv[1...],
  // in working_dir (empty: the caller's), with env set on top of the caller's
  // environment, every signal at its default disposition and none blocked.
  // Throws std::runtime_error if it cannot be started.
  explicit ChildProcess(const std::string& program, std::vector<std::string> args = {},
                        const std::string& working_dir = "", const Environment& env = {},
                        Stdin stdin_kind = Stdin::kPipe);
  // Kills (SIGKILL) and reaps the child if it is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of text to the child's stdin; throws std::runtime_error if
  // stdin is closed or the child no longer reads it.
  void write_stdin(const std::string& text);
  // Sends end-of-file to the child (a terminal: hangs it up); further
  // writes throw.
  void close_stdin();
  // For a terminal on stdin: blocks until the child has taken it out of line
  // mode, as Wine's console does at its first read (dropping whatever was
  // typed before), or the time-out passes; returns whether it has.
  bool wait_for_raw_terminal(std::chrono::milliseconds timeout);

  // For a Windows program: from now on the output is shown (by the text
  // getters and the waits) with each CR LF as LF.
  void show_crlf_as_lf();
  // Whether every line break in the output so far is a CR LF.
  bool lines_end_in_crlf() const;

  // Output collected so far.
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Blocks until stdout (or stderr) contains needle or the time-out passes;
  // returns whether it does. Returns early, false, when the stream ends
  // without it.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) const;
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) const;

  // Waits for the child to end, then (briefly) for its output to drain.
  // Returns its status, or nullopt if it is still running at the time-out.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  // Sends SIGINT, as Ctrl+C would; does nothing once the child is reaped.
  void interrupt();
  // Sends SIGKILL; does nothing once the child is reaped.
  void kill();

 private:
  struct Stream {
    std::string text;
    bool ended = false;
  };
  void read_loop(int fd, Stream* stream);
  std::string view_locked(const Stream& stream) const;  // needs mutex_
  void stop_readers();
  bool wait_for(const Stream& stream, const std::string& needle,
                std::chrono::milliseconds timeout) const;
  bool reap_locked(bool block);  // needs mutex_
  void signal_locked(int sig);

  pid_t pid_ = -1;
  std::mutex stdin_mutex_;  // writes and close_stdin may come from any thread
  UniqueFd stdin_fd_;
  UniqueFd stdout_fd_;
  UniqueFd stderr_fd_;
  UniqueFd wake_fd_;  // eventfd that makes the readers give up
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Stream out_;
  Stream err_;
  std::optional<ExitStatus> status_;
  bool crlf_as_lf_ = false;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace testing_fakes
