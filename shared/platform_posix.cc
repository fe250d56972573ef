#include "shared/platform.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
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
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) {
    return Socket();
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  for (const addrinfo* a = found; a; a = a->ai_next) {
    Socket listener(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             a->ai_protocol));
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
    *bound_port = ntohs(bound.ss_family == AF_INET6
                            ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                            : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    return listener;
  }
  return Socket();
}

Socket accept_connection(const Socket& listener) {
  return Socket(::accept4(static_cast<int>(listener.handle()), nullptr, nullptr,
                          SOCK_CLOEXEC | SOCK_NONBLOCK));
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

long receive_some(const Socket& socket, char* data, size_t size) {
  const ssize_t n = ::recv(static_cast<int>(socket.handle()), data, size, 0);
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

long send_some(const Socket& socket, const char* data, size_t size) {
  const ssize_t n = ::send(static_cast<int>(socket.handle()), data, size, MSG_NOSIGNAL);
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

bool reset_on_close(const Socket& socket) {
  linger no_linger{};
  no_linger.l_onoff = 1;
  no_linger.l_linger = 0;
  return setsockopt(static_cast<int>(socket.handle()), SOL_SOCKET, SO_LINGER, &no_linger,
                    sizeof no_linger) == 0;
}

}  // namespace platform
