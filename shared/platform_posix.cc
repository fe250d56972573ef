#include "shared/platform.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "shared/file_failure.h"
#include "shared/platform_sockets.h"
#include "shared/typed_lines.h"

namespace platform {
namespace {

using file_failure::cannot_read;
using file_failure::cannot_write;
using file_failure::FOREIGN_FILE;
using file_failure::NOT_A_REGULAR_FILE;
using file_failure::too_large;
const char* const FOREIGN_LINK = "to łącze symboliczne innego użytkownika";

// Root can rewrite any file anyway, so a file of root's (one an
// administrator copied in for a service) is trusted too.
bool is_trusted_owner(uid_t owner) {
  return owner == ::geteuid() || owner == 0;
}

// The file that a write to `path` replaces. A link is followed only while it
// belongs to the user running the program: one planted by anyone else is
// replaced itself, so it cannot lead the text into a file of its choosing;
// *foreign tells that the walk stopped at such a link.
std::string write_target(const std::string& path, bool* foreign) {
  namespace fs = std::filesystem;
  fs::path current = path;
  *foreign = false;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
    if (info.st_uid != ::geteuid()) {
      *foreign = true;
      break;
    }
    std::error_code error;
    const fs::path next = fs::read_symlink(current, error);
    if (error) break;
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return current.string();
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
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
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
  explicit TemporaryFile(std::string p) : path(std::move(p)) { temporary_path = path.c_str(); }
  ~TemporaryFile() {
    temporary_path = nullptr;
    if (!placed) ::unlink(path.c_str());
  }
};

// Holds the stop signals back for its lifetime.
class StopsHeld {
 public:
  StopsHeld() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &old_);
  }
  ~StopsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  StopsHeld(const StopsHeld&) = delete;
  StopsHeld& operator=(const StopsHeld&) = delete;

 private:
  sigset_t old_;
};

// The target is whole at any moment; a stop only tidies away a half-written
// temporary file, then ends the process by the signal as it would have.
void on_stop(int sig) {
  if (const char* path = temporary_path.load()) ::unlink(path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

const char* line_ending() {
  return "\n";
}

void setup_console() {
  // A reader that went away (a closed pipe) makes the write fail, reported
  // as any other failure, instead of ending the program without a word.
  std::signal(SIGPIPE, SIG_IGN);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old_action;
    // A stop ignored from the start (nohup) stays ignored.
    if (sigaction(sig, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

void write_output(std::string_view text) {
  std::cout << text << std::flush;
  if (!std::cout)
    throw std::runtime_error(std::string("Nie można pisać na standardowe wyjście: ") +
                             std::strerror(errno));
}

void write_error(std::string_view text) {
  std::cerr << text << std::flush;
}

bool read_line(std::string* line) {
  return static_cast<bool>(std::getline(std::cin, *line));
}

namespace {

// The thread that reads typed lines, stopped through a pipe of its own and
// joined as the program ends.
class TypedLineReader {
 public:
  explicit TypedLineReader(std::shared_ptr<TypedLines> lines) : lines_(std::move(lines)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    // Stops go to the main thread, whose held stops (StopsHeld) must hold.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~TypedLineReader() {
    const char stop = 0;
    ssize_t ignored = ::write(stop_[1], &stop, 1);
    (void)ignored;
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  TypedLineReader(const TypedLineReader&) = delete;
  TypedLineReader& operator=(const TypedLineReader&) = delete;

 private:
  // Waits for input or the stop, `timeout_ms` at most (-1: no limit); false
  // once stopped.
  bool wait_input(int timeout_ms) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(fds, 2, timeout_ms) < 0) {
      if (errno != EINTR) return false;
    }
    return fds[1].revents == 0;
  }

  void run() {
    std::string line;
    bool cut = false;  // past MAX_LINE_BYTES: the rest of the line is dropped
    char buffer[4096];
    while (wait_input(-1)) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && errno == EIO && in_background()) {
        // SIGTTIN is ignored, so a read from the background fails: try again
        // later rather than stop the whole program.
        if (!wait_input(1000)) return;
        continue;
      }
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          lines_->push(std::move(line));
          line.clear();
          cut = false;
        } else if (!cut) {
          line += buffer[i];
          cut = line.size() > TypedLines::MAX_LINE_BYTES;
        }
      }
    }
    lines_->close();
  }

  static bool in_background() {
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    return foreground > 0 && foreground != ::getpgrp();
  }

  std::shared_ptr<TypedLines> lines_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

std::unique_ptr<TypedLineReader>& typed_line_reader() {
  static std::unique_ptr<TypedLineReader> reader;
  return reader;
}

}  // namespace

bool read_typed_lines(std::shared_ptr<TypedLines> lines) {
  if (!::isatty(STDIN_FILENO) || typed_line_reader()) return false;
  // A program sent to the background with Ctrl+Z and bg would otherwise be
  // stopped the moment it reads the terminal.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGTTIN, &ignore, nullptr);
  typed_line_reader() = std::make_unique<TypedLineReader>(std::move(lines));
  return true;
}

void hold_window_open() {}

std::optional<std::tm> local_time(long long unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  if (localtime_r(&t, &parts) == nullptr) return std::nullopt;
  return parts;
}

bool is_connection_reset(long os_error) {
  return os_error == ECONNRESET;
}
bool is_connection_refused(long os_error) {
  return os_error == ECONNREFUSED;
}
bool is_unreachable(long os_error) {
  return os_error == ENETUNREACH || os_error == EHOSTUNREACH;
}
bool is_timed_out(long os_error) {
  return os_error == ETIMEDOUT;
}

std::optional<std::string> read_file(const std::string& path, size_t max_bytes, Links links,
                                     unsigned* others_access) {
  // A planted link would show another user's file as ours, and a write
  // would then copy it where others can read it.
  std::string target = path;
  int no_link = 0;
  if (links == Links::kAsWrite) {
    bool foreign = false;
    target = write_target(path, &foreign);
    if (foreign) cannot_read(path, FOREIGN_LINK);
    no_link = O_NOFOLLOW;  // a link put there since is refused, not followed
  }
  // Without blocking: a FIFO put in the file's place must not hold the open.
  Descriptor fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_link));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    cannot_read(path, errno == ELOOP && no_link ? FOREIGN_LINK : std::strerror(errno));
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) cannot_read(path, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) cannot_read(path, NOT_A_REGULAR_FILE);
  // In a folder others can write to, their config.txt or rules.txt would
  // steer the program as if the user had written it.
  if (links == Links::kAsWrite && !is_trusted_owner(info.st_uid)) cannot_read(path, FOREIGN_FILE);
  if (others_access) {
    *others_access = info.st_uid == ::geteuid() ? (info.st_mode & OTHERS_ANY) : OTHERS_NONE;
  }
  if (static_cast<unsigned long long>(info.st_size) > max_bytes) {
    cannot_read(path, too_large(max_bytes));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) cannot_read(path, std::strerror(errno));
    if (n == 0) break;
    // It may have grown since fstat.
    if (static_cast<size_t>(n) > max_bytes - content.size())
      cannot_read(path, too_large(max_bytes));
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

void replace_file(const std::string& path, const std::string& content, unsigned others_access) {
  const mode_t hidden = OTHERS_ANY & ~others_access;
  bool foreign_link = false;
  const std::string target = write_target(path, &foreign_link);
  struct stat existing;
  const bool exists = ::lstat(target.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode);
  if (exists && !S_ISREG(existing.st_mode)) cannot_write(path, NOT_A_REGULAR_FILE);
  // Someone else's file planted in a shared folder must not hand its mode
  // (world-writable, set-user-ID) to ours.
  const bool keep_mode = exists && existing.st_uid == ::geteuid();
  // A new name no one can foresee, created here and now: a link or file
  // planted beside the target can neither take the text nor its mode.
  std::random_device random;
  Descriptor fd(-1);
  std::unique_ptr<TemporaryFile> temp;
  {
    StopsHeld held;  // until a stop knows what to tidy away
    std::string temp_path;
    for (int attempt = 0; fd.get() < 0; ++attempt) {
      char name[24];
      std::snprintf(name, sizeof name, ".%08x%08x.tmp", static_cast<unsigned>(random()),
                    static_cast<unsigned>(random()));
      temp_path = target + name;
      fd.reset(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      keep_mode ? 0600 : 0666 & ~hidden));
      if (fd.get() < 0 && (errno != EEXIST || attempt == 100))
        cannot_write(path, std::strerror(errno));
    }
    temp = std::make_unique<TemporaryFile>(temp_path);
  }
  if (keep_mode && ::fchmod(fd.get(), existing.st_mode & 07777 & ~hidden) != 0) {
    cannot_write(path, std::strerror(errno));
  }
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) cannot_write(path, std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) cannot_write(path, std::strerror(errno));
  if (::rename(temp->path.c_str(), target.c_str()) != 0) cannot_write(path, std::strerror(errno));
  temp->placed = true;
}

FolderClaim claim_folder(const std::string& lock_name, std::string* why) {
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(lock_name.c_str(), O_RDWR | O_CREAT | flags, 0644);
  // A read-only folder that already has the file can still lock it.
  if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
    const int create_error = errno;
    fd = ::open(lock_name.c_str(), O_RDONLY | flags);
    if (fd < 0 && errno == ENOENT) errno = create_error;
  }
  if (fd < 0) {
    *why = std::strerror(errno);
    return FolderClaim::kUnchecked;
  }
  Descriptor lock(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *why = NOT_A_REGULAR_FILE;
    return FolderClaim::kUnchecked;
  }
  // flock, not fcntl: its lock belongs to this descriptor alone, so no other
  // open and close of the file in this process can drop it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return FolderClaim::kTaken;
    *why = std::strerror(errno);
    return FolderClaim::kUnchecked;
  }
  // Held open for the rest of the process: the lock ends with it.
  static Descriptor held(-1);
  held.reset(lock.release());
  return FolderClaim::kClaimed;
}

bool folder_open_to_others() {
  struct stat info;
  if (::stat(".", &info) != 0) return false;
  // A group-writable folder of the user's own group is theirs alone on
  // systems with a group per user (Debian's); any other group is others.
  return (info.st_mode & S_IWOTH) || ((info.st_mode & S_IWGRP) && info.st_gid != ::getegid()) ||
         !is_trusted_owner(info.st_uid);
}

Socket::~Socket() {
  if (valid()) ::close(static_cast<int>(handle_));
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (valid()) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

Socket listen_tcp(const std::string& host, int port, int* bound_port) {
  const sockets::Addresses addresses = sockets::listening_addresses(host, port);
  for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
    Socket listener(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!listener.valid()) continue;
    const int fd = static_cast<int>(listener.handle());
    // Rebinding right after a restart is fine; sharing the port with a
    // running server is not, so no SO_REUSEPORT.
    const int yes = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) continue;
    *bound_port = sockets::port_of(bound);
    return listener;
  }
  return Socket();
}

Socket accept_connection(const Socket& listener, std::string* peer_address) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  Socket connection(::accept4(static_cast<int>(listener.handle()),
                              reinterpret_cast<sockaddr*>(&peer), &length,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
  *peer_address = connection.valid() ? sockets::numeric_host(peer, length) : std::string();
  return connection;
}

void wait_sockets(std::vector<SocketWait>& waits, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(waits.size());
  for (size_t i = 0; i < waits.size(); ++i) {
    fds[i].fd = static_cast<int>(waits[i].socket->handle());
    fds[i].events = waits[i].for_write ? POLLOUT : POLLIN;
  }
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  for (size_t i = 0; i < waits.size(); ++i) {
    waits[i].ready = n > 0 && fds[i].revents != 0;
  }
}

namespace {

bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

Transfer receive_some(const Socket& socket, char* data, size_t size) {
  const ssize_t n = ::recv(static_cast<int>(socket.handle()), data, size, 0);
  if (n > 0) return {Transfer::Status::kMoved, static_cast<size_t>(n)};
  if (n == 0) return {size == 0 ? Transfer::Status::kMoved : Transfer::Status::kEnded};
  return {would_block(errno) ? Transfer::Status::kNothingYet : Transfer::Status::kFailed};
}

Transfer send_some(const Socket& socket, const char* data, size_t size) {
  const ssize_t n = ::send(static_cast<int>(socket.handle()), data, size, MSG_NOSIGNAL);
  if (n >= 0) return {Transfer::Status::kMoved, static_cast<size_t>(n)};
  return {would_block(errno) ? Transfer::Status::kNothingYet : Transfer::Status::kFailed};
}

bool reset_on_close(const Socket& socket) {
  linger no_linger{};
  no_linger.l_onoff = 1;
  no_linger.l_linger = 0;
  return setsockopt(static_cast<int>(socket.handle()), SOL_SOCKET, SO_LINGER, &no_linger,
                    sizeof no_linger) == 0;
}

}  // namespace platform
