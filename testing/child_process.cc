/*
 * Starts a child process and follows it from the test's side. The constructor spawns the child and
 * starts two threads that run read_loop, one each for stdout and stderr, appending to the stored
 * text. That text, the exit status and the CR LF setting are guarded by mutex_, and changed_ wakes
 * the waiting methods when output or status arrives. Stdin has its own mutex, so a write stuck on
 * a full pipe does not stop output from being collected. Teardown must end the child before
 * joining the readers.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testing_fakes {
namespace {

// The default argument is evaluated at each call, so it picks up the caller's errno. The
// posix_spawn functions return their error instead of setting errno, so their callers pass it in.
[[noreturn]] void fail_errno(const std::string& what, int error = errno) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

// Both ends are close-on-exec, so the child keeps only the copies made for its standard streams.
// Had it inherited the write end of its own stdin, it would never see end-of-file there.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail_errno("pipe2");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

// Ties the init and destroy calls to a scope, so a throw midway still frees the actions. Copying
// is barred because two owners would destroy them twice.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() {
    if (int e = posix_spawn_file_actions_init(&actions)) {
      fail_errno("posix_spawn_file_actions_init", e);
    }
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    if (int e = posix_spawnattr_init(&attr)) fail_errno("posix_spawnattr_init", e);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

std::vector<std::string> merged_environment(const Environment& additions) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const auto& [name, value] : additions) {
      // Comparing one character past the name takes in the "=", so setting PATH does not drop an
      // inherited PATHEXT.
      if (text.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    }
    if (!replaced) env.push_back(text);
  }
  for (const auto& [name, value] : additions) env.push_back(name + "=" + value);
  return env;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into the given
// strings, which must outlive the result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

std::string to_string(const ExitStatus& status) {
  if (!status.signaled) return "exit " + std::to_string(status.code);
  return "signal " + std::to_string(status.code) + " (" + strsignal(status.code) + ")";
}

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args,
                           const std::string& working_dir, const Environment& env,
                           Stdin stdin_kind) {
  // The child's ends stay in these locals and close when the constructor returns. If the parent
  // kept the output write ends open, the readers would not see end-of-file after the child exits.
  Pipe in, out, err;
  if (stdin_kind == Stdin::kTerminal) {
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // The slave side can be opened only after grantpt and unlockpt have succeeded on the master.
    if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
      fail_errno("posix_openpt");
    }
    // O_NOCTTY keeps this terminal from becoming the test process's controlling terminal.
    UniqueFd slave(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios modes;
    if (!slave.valid() || tcgetattr(slave.get(), &modes) != 0) fail_errno("pseudo-terminal");
    // Typed lines are not echoed back, so nothing need read them.
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(slave.get(), TCSANOW, &modes) != 0) fail_errno("tcsetattr");
    // The terminal's two sides take the places of the pipe's ends, so the code below treats both
    // kinds of stdin alike.
    in.read_end = std::move(slave);
    in.write_end = std::move(master);
  }
  // Made before the spawn, so a failure here leaves no child to clean up.
  wake_fd_.reset(eventfd(0, EFD_CLOEXEC));
  if (!wake_fd_.valid()) fail_errno("eventfd");

  SpawnActions actions;
  // The copies made by dup2 are not close-on-exec, so descriptors 0, 1 and 2 survive into the
  // program.
  posix_spawn_file_actions_adddup2(&actions.actions, in.read_end.get(), 0);
  posix_spawn_file_actions_adddup2(&actions.actions, out.write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.actions, err.write_end.get(), 2);
  if (!working_dir.empty()) {
    // Runs in the child before the program is executed, so a relative program path is resolved
    // from working_dir.
    posix_spawn_file_actions_addchdir_np(&actions.actions, working_dir.c_str());
  }
  // A test runner may block or ignore signals (SIGPIPE, SIGINT); the program
  // under test must see them as it would from a shell.
  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  // Without these flags the two signal sets above would be ignored.
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = merged_environment(env);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);
  if (int e = posix_spawn(&pid_, program.c_str(), &actions.actions, &attr.attr, argv.data(),
                          envp.data())) {
    // The directory is named too, because a failed change of directory is reported through the
    // same error.
    fail_errno("cannot start " + program + (working_dir.empty() ? "" : " in " + working_dir), e);
  }
  stdin_fd_ = std::move(in.write_end);
  stdout_fd_ = std::move(out.read_end);
  stderr_fd_ = std::move(err.read_end);
  // If a thread cannot start, the destructor will not run for this half-built object, so the child
  // is killed and reaped here. A reader already started must also be joined, since destroying a
  // joinable std::thread terminates the process.
  try {
    out_reader_ = std::thread(&ChildProcess::read_loop, this, stdout_fd_.get(), &out_);
    err_reader_ = std::thread(&ChildProcess::read_loop, this, stderr_fd_.get(), &err_);
  } catch (...) {
    ::kill(pid_, SIGKILL);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reap_locked(true);
    }
    stop_readers();
    throw;
  }
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      // An exception leaving a destructor would terminate the test program, so a failed reap is
      // only printed.
      try {
        reap_locked(true);
      } catch (const std::exception& e) {
        fprintf(stderr, "ChildProcess: %s\n", e.what());
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(stdin_mutex_);
    stdin_fd_.reset();
  }
  // Called with mutex_ released: a reader takes it to mark its stream ended, so joining while
  // holding it would deadlock.
  stop_readers();
}

void ChildProcess::stop_readers() {
  const uint64_t one = 1;
  // The eventfd is never read, so its count stays above zero and this one write wakes both
  // readers.
  if (write(wake_fd_.get(), &one, sizeof one) != sizeof one) {
    fprintf(stderr, "ChildProcess: cannot wake readers: %s\n", strerror(errno));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::read_loop(int fd, Stream* stream) {
  char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the output descriptor, so a stop request wins and unread output is abandoned.
    // This also frees a reader whose pipe is still held open by a grandchild.
    if (fds[1].revents) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end-of-file, which comes once all copies of the write end are closed, not just the
    // child's own.
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    stream->text.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Set on each way out of the loop, so nobody keeps waiting for a stream that will not grow.
  stream->ended = true;
  changed_.notify_all();
}

void ChildProcess::write_stdin(const std::string& text) {
  std::lock_guard<std::mutex> lock(stdin_mutex_);
  if (!stdin_fd_.valid()) throw std::runtime_error("child stdin is closed");
  // A child that stopped reading would kill the test with SIGPIPE; block it
  // for this thread and take back any SIGPIPE this write raised.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // Remembers a SIGPIPE that was already pending, so that it is not swallowed below as if this
  // write had raised it.
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  int error = 0;
  // A write may take only part of the text: if 65536 of 100000 bytes go through, the next call
  // starts there with 34464 left.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(stdin_fd_.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (error == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    // The zero time-out takes the signal without waiting. It must happen while SIGPIPE is still
    // blocked, or restoring the mask would deliver it.
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // Thrown only after the thread's mask is restored, with the saved error because later calls may
  // have changed errno.
  if (error) fail_errno("cannot write to child stdin", error);
}

bool ChildProcess::wait_for_raw_terminal(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      // Held for one check at a time and released before the sleep, so other threads can write or
      // close stdin meanwhile.
      std::lock_guard<std::mutex> lock(stdin_mutex_);
      termios modes;
      // The master side reports the modes the child set on its side.
      if (!stdin_fd_.valid() || tcgetattr(stdin_fd_.get(), &modes) != 0) return false;
      if (!(modes.c_lflag & ICANON)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ChildProcess::close_stdin() {
  // Waits for a write in progress to finish. The empty descriptor left behind is what makes later
  // writes throw.
  std::lock_guard<std::mutex> lock(stdin_mutex_);
  stdin_fd_.reset();
}

void ChildProcess::show_crlf_as_lf() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The stored text keeps its CRs and only the view changes, so output collected earlier is
  // converted too and lines_end_in_crlf still sees the original bytes.
  crlf_as_lf_ = true;
}

bool ChildProcess::lines_end_in_crlf() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Stream* stream : {&out_, &err_}) {
    const std::string& text = stream->text;
    for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
      // The test for i == 0 avoids reading before the text. In "a\r\nb\n" the first LF follows a
      // CR but the second follows b, giving false; output with no line break gives true.
      if (i == 0 || text[i - 1] != '\r') return false;
    }
  }
  return true;
}

std::string ChildProcess::view_locked(const Stream& stream) const {
  if (!crlf_as_lf_) return stream.text;
  std::string text;
  text.reserve(stream.text.size());
  for (size_t i = 0; i < stream.text.size(); ++i) {
    // Drops a CR only when an LF follows it. A CR at the end of the text stays visible until the
    // next piece brings its LF.
    if (stream.text[i] == '\r' && i + 1 < stream.text.size() && stream.text[i + 1] == '\n') {
      continue;
    }
    text += stream.text[i];
  }
  return text;
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return view_locked(out_);
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return view_locked(err_);
}

bool ChildProcess::wait_for(const Stream& stream, const std::string& needle,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    // The view is searched from its start each time, so text that arrived before the call counts
    // and a needle split between two reads is still found.
    return stream.ended || view_locked(stream).find(needle) != std::string::npos;
  });
  // Searched again because the wait may have ended through the time-out or the stream's end, and
  // the last piece may hold the needle.
  return view_locked(stream).find(needle) != std::string::npos;
}

bool ChildProcess::wait_for_output(const std::string& needle,
                                   std::chrono::milliseconds timeout) const {
  return wait_for(out_, needle, timeout);
}

bool ChildProcess::wait_for_stderr(const std::string& needle,
                                   std::chrono::milliseconds timeout) const {
  return wait_for(err_, needle, timeout);
}

bool ChildProcess::reap_locked(bool block) {
  // A child can be collected only once, so the first result is kept and later calls answer from
  // it.
  if (status_) return true;
  for (;;) {
    int raw = 0;
    // A blocking call holds mutex_ until the child ends, so it is used only after SIGKILL.
    // Otherwise WNOHANG returns 0 while the child runs.
    const pid_t r = waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      fail_errno("waitpid(" + std::to_string(pid_) + ")");
    }
    ExitStatus status;
    if (WIFSIGNALED(raw)) {
      status.signaled = true;
      status.code = WTERMSIG(raw);
    } else {
      status.code = WEXITSTATUS(raw);
    }
    status_ = status;
    changed_.notify_all();
    return true;
  }
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  // Polling keeps SIGCHLD handling out of the test process.
  while (!reap_locked(false)) {
    // Checked after the reap attempt, so a zero time-out still notices a child that has already
    // ended.
    if (Clock::now() >= deadline) return std::nullopt;
    // Releases mutex_ during the pause, letting the readers store output and other threads send
    // signals.
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  // Output still in the pipes belongs to this run; a grandchild holding them
  // open must not stall the test for long.
  const auto drain_until = std::max(deadline, Clock::now() + std::chrono::seconds(1));
  // The status is returned even if a stream has not ended by then; the output may then be
  // incomplete.
  changed_.wait_until(lock, drain_until, [&] { return out_.ended && err_.ended; });
  return status_;
}

// Needs mutex_, which keeps another thread from reaping the child between the status test and the
// signal.
void ChildProcess::signal_locked(int sig) {
  // Only before reaping is the pid certainly still ours.
  if (!status_ && ::kill(pid_, sig) != 0 && errno != ESRCH) {
    fail_errno("kill(" + std::to_string(pid_) + ")");
  }
}

void ChildProcess::interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  signal_locked(SIGINT);
}

// Only sends the signal; a later wait collects the status. This member hides the system call of
// the same name, hence the :: before kill elsewhere in the class.
void ChildProcess::kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  signal_locked(SIGKILL);
}

}  // namespace testing_fakes
