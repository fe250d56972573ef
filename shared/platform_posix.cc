#include "shared/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace platform {
namespace {

[[noreturn]] void fail(const std::string& path, int error) {
  throw std::runtime_error("Nie można zapisać pliku " + path + ": " +
                           std::strerror(error));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error that close may be the first to see.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// The temporary file being written, for a stop to remove.
std::atomic<const char*> temporary_path{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "read by a signal handler");

// Removes the temporary file unless it has taken the target's place.
struct TemporaryFile {
  std::string path;
  bool placed = false;
  explicit TemporaryFile(std::string p) : path(std::move(p)) {
    temporary_path = path.c_str();
  }
  ~TemporaryFile() {
    temporary_path = nullptr;
    if (!placed) ::unlink(path.c_str());
  }
};

// The target is whole at any moment; a stop only tidies away a half-written
// temporary file, then ends the process by the signal as it would have.
void on_stop(int sig) {
  if (const char* path = temporary_path.load()) ::unlink(path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

const char* line_ending() { return "\n"; }

void setup_console() {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old_action;
    // A stop ignored from the start (nohup) stays ignored.
    if (sigaction(sig, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_IGN) continue;
    struct sigaction action{};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

void write_output(std::string_view text) {
  std::cout << text << std::flush;
  if (!std::cout) throw std::runtime_error(std::string("Nie można pisać na standardowe wyjście: ") +
                                           std::strerror(errno));
}

void write_error(std::string_view text) {
  std::cerr << text << std::flush;
}

bool read_line(std::string* line) {
  return static_cast<bool>(std::getline(std::cin, *line));
}

void hold_window_open() {}

bool is_connection_reset(long os_error) { return os_error == ECONNRESET; }

void replace_file(const std::string& path, const std::string& content) {
  // A link (say last_message.txt pointing into a streaming program's folder)
  // must go on pointing at the file that gets the text, so the file it names
  // is the one replaced, keeping its permissions.
  std::string target = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  struct stat existing;
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // Named by process, so that the two programs sharing config.txt in one
  // directory never write into the same temporary file.
  TemporaryFile temp(target + "." + std::to_string(::getpid()) + ".tmp");
  Descriptor fd(::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail(path, errno);
  if (exists && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) fail(path, errno);
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(path, errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) fail(path, errno);
  if (::rename(temp.path.c_str(), target.c_str()) != 0) fail(path, errno);
  temp.placed = true;
}

std::optional<std::string> read_regular_file(const std::string& path, size_t max_bytes) {
  // Not blocking: opening a FIFO would otherwise wait for a writer.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::runtime_error("plik " + path + ": " + std::strerror(errno));
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) {
    throw std::runtime_error("plik " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(path + " nie jest zwykłym plikiem");
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("plik " + path + ": " + std::strerror(errno));
    if (n == 0) return content;
    if (static_cast<size_t>(n) > max_bytes - content.size()) {
      throw std::runtime_error("plik " + path + " ma więcej niż " + std::to_string(max_bytes) +
                               " bajtów");
    }
    content.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace platform
