/*
 * Runs an HTTP/1.x server inside the test process, plain or over TLS, and lets a caller's handler
 * decide how requests are answered. The constructor binds, listens and starts an acceptor thread,
 * which polls the listener beside an eventfd and gives an accepted socket its own Worker thread.
 * That thread loops over requests: read and parse the head, read the body, record the request,
 * call the handler, act out the Reply. One mutex guards the counters, request log, open sockets,
 * worker list and stop flag, while one condition variable announces both new requests and
 * stopping. Teardown depends on its order: flag, acceptor, sockets, workers.
 */
#include "testing/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/test_ca.h"
#include "testing/unique_fd.h"

namespace testing_fakes {
namespace {

// A connection's thread, on a small stack: soaks open connections by the
// thousand, and AddressSanitizer clears the shadow of a thread's whole stack
// when it ends (1 MB for the default 8 MB stack, most of a soak's time).
class ConnectionThread {
 public:
  // The handler runs on this stack too, so deep recursion or large locals there have 1 MiB to live
  // in, of which read_some takes 16 KiB while it runs.
  static constexpr size_t STACK_BYTES = 1 << 20;

  // An object without a thread, so that a Worker can enter the list before its thread starts;
  // started_ is false and the destructor joins nothing.
  ConnectionThread() = default;
  // The body lives on the heap because the new thread keeps a raw pointer to it: moving this
  // object moves the unique_ptr, but the function stays at the same address.
  explicit ConnectionThread(std::function<void()> body)
      : body_(std::make_unique<std::function<void()>>(std::move(body))) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, STACK_BYTES);
    const int error = pthread_create(&id_, &attr, &ConnectionThread::run, body_.get());
    pthread_attr_destroy(&attr);
    // pthread_create returns its error code instead of setting errno. The thread exists only once
    // this line is passed.
    if (error != 0) throw std::runtime_error(std::string("pthread_create: ") + std::strerror(error));
    started_ = true;
  }
  ConnectionThread(ConnectionThread&&) = delete;
  // Takes over a thread that may already be running. The target must not hold a started thread,
  // since its id_ is overwritten without a join. Clearing other.started_ keeps the temporary's
  // destructor from joining the thread that now belongs here.
  ConnectionThread& operator=(ConnectionThread&& other) noexcept {
    id_ = other.id_;
    started_ = other.started_;
    body_ = std::move(other.body_);
    other.started_ = false;
    return *this;
  }
  // Joins instead of detaching: body_ is destroyed after this destructor's body, so the thread has
  // finished with it by then.
  ~ConnectionThread() {
    if (started_) join();
  }
  void join() {
    pthread_join(id_, nullptr);
    // Joining a pthread twice is undefined, so an explicit join must leave the destructor nothing
    // to do.
    started_ = false;
  }

 private:
  static void* run(void* body) {
    (*static_cast<std::function<void()>*>(body))();
    return nullptr;
  }

  pthread_t id_{};
  bool started_ = false;
  std::unique_ptr<std::function<void()>> body_;
};

// Limit for a head whose blank line has not arrived yet. It is tested between reads, so the buffer
// can pass it by up to one 16384-byte chunk.
constexpr size_t MAX_HEAD = 1 << 20;

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error("fake HTTP server: " + what + ": " +
                           std::strerror(errno));
}

[[noreturn]] void fail_ssl(const std::string& what) {
  throw std::runtime_error("fake HTTP server: " + what + ": " + openssl_errors());
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7F are where char is signed.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Strips the spaces and tabs HTTP allows around a field value: " a b " becomes "a b", and a value
// of blanks alone becomes empty.
std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// A status outside the list still gets a well-formed line, such as "HTTP/1.1 418 Status"; clients
// go by the number.
const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One accepted socket, plain or TLS. Reads and writes report failure by
// returning false: a client going away is normal for a test server.
class Connection {
 public:
  // Borrows fd. SSL_set_fd does not take ownership either, so freeing the SSL object leaves the
  // descriptor open for serve to close. A null tls means plain HTTP.
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (!tls) return;
    ssl_.reset(SSL_new(tls));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd) != 1) fail_ssl("SSL_new");
  }
  // Clients that reject the certificate end here; that is their business.
  bool handshake() {
    if (!ssl_) return true;
    const bool ok = SSL_accept(ssl_.get()) == 1;
    // OpenSSL keeps errors in a per-thread queue. Clearing it after a failure keeps stale entries
    // from being blamed on a later call in this thread.
    ERR_clear_error();
    return ok;
  }
  // Appends what arrives to buffer; false at end of stream or error.
  bool read_some(std::string* buffer) {
    char chunk[16384];
    // Loops only to repeat a recv that a signal interrupted; one successful read ends it, however
    // few bytes came.
    for (;;) {
      int n;
      if (ssl_) {
        n = SSL_read(ssl_.get(), chunk, sizeof chunk);
        if (n <= 0) {
          ERR_clear_error();
          return false;
        }
      } else {
        n = static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
      }
      buffer->append(chunk, static_cast<size_t>(n));
      return true;
    }
  }
  bool write_all(const std::string& data) {
    size_t done = 0;
    // Both calls may take less than they are offered: if 60 of 100 bytes go out, the next round
    // offers the remaining 40. Empty data succeeds without touching the socket.
    while (done < data.size()) {
      if (ssl_) {
        const int n = SSL_write(ssl_.get(), data.data() + done,
                                static_cast<int>(data.size() - done));
        if (n <= 0) {
          ERR_clear_error();
          return false;
        }
        done += static_cast<size_t>(n);
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE. SSL_write has no such flag,
        // which is why serve also blocks SIGPIPE.
        const ssize_t n = send(fd_, data.data() + done, data.size() - done,
                               MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
      }
    }
    return true;
  }
  // Sends FIN (after TLS close_notify) and reads until the peer closes, so
  // unread request bytes cannot turn close() into an RST.
  void close_gracefully(const std::function<bool()>& stopping) {
    if (ssl_) {
      // One call sends close_notify without waiting for the peer's; whatever the peer still sends
      // is thrown away as raw bytes below.
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    // Only the sending half is closed, so the loop can go on reading until the peer closes its own
    // half.
    shutdown(fd_, SHUT_WR);
    char sink[4096];
    // A silent peer holds the thread for about 100 rounds of 20 ms, or 2 seconds. Rounds that read
    // data count as well, so at most 100 times 4096 bytes are drained.
    for (int rounds = 0; rounds < 100 && !stopping(); ++rounds) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) < 0 && errno != EINTR) return;
      // Zero revents means a time-out or an interrupted poll. Either way the round is used up and
      // stopping() is asked again.
      if (p.revents == 0) continue;
      if (recv(fd_, sink, sizeof sink, 0) <= 0) return;
    }
  }
  // Only arms the reset: with lingering on and a time of zero, close() sends RST instead of FIN.
  // The RST goes out when serve closes the descriptor, so nothing should shut the connection down
  // gracefully in between.
  void reset() {
    const linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

 private:
  int fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// What serve_requests needs to know before it can read the body. Without a Content-Length header
// content_length stays 0 and the request has an empty body.
struct ParsedHead {
  Request request;
  bool keep_alive = false;
  size_t content_length = 0;
  bool expect_continue = false;
};

// Returns false if the head is not HTTP/1.x.
bool parse_head(const std::string& head, ParsedHead* out) {
  // The caller passes the head with the CRLF of its last line but without the blank line, so this
  // search finds a line end even when there are no header fields.
  size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  // Splitting at the first and last space keeps a target that itself contains spaces whole. A line
  // with a single space, such as "GET /", has no version and is refused.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  out->request.method = line.substr(0, sp1);
  out->request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  if (out->request.method.empty() || out->request.target.empty()) return false;

  size_t pos = line_end + 2;
  while (pos < head.size()) {
    line_end = head.find("\r\n", pos);
    if (line_end == std::string::npos) line_end = head.size();
    const std::string field = head.substr(pos, line_end - pos);
    pos = line_end + 2;
    if (field.empty()) break;
    const size_t colon = field.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string name = lower(field.substr(0, colon));
    const std::string value = trim(field.substr(colon + 1));
    auto& slot = out->request.headers[name];
    // Repeated fields are joined as HTTP lists: "a" and then "b" give "a, b". Two Content-Length
    // lines therefore become "5, 5", which the digit check below refuses.
    slot = slot.empty() ? value : slot + ", " + value;
  }
  const auto& headers = out->request.headers;
  const auto connection = headers.find("connection");
  const std::string connection_value =
      connection == headers.end() ? "" : lower(connection->second);
  // HTTP/1.1 connections persist unless the client says close; HTTP/1.0 ones end unless it says
  // keep-alive.
  out->keep_alive = version == "HTTP/1.1"
                        ? connection_value.find("close") == std::string::npos
                        : connection_value.find("keep-alive") != std::string::npos;
  const auto length = headers.find("content-length");
  if (length != headers.end()) {
    const std::string& digits = length->second;
    // Twelve digits allow at most 999999999999, which fits a 64-bit unsigned long, so std::stoul
    // meets neither a sign, a blank nor an overflow there.
    if (digits.empty() || digits.size() > 12 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    out->content_length = std::stoul(digits);
  }
  const auto expect = headers.find("expect");
  out->expect_continue =
      expect != headers.end() && lower(expect->second) == "100-continue";
  return true;
}

// Only the reply's own names are lowered for the comparison, so name must be passed in lower case.
bool has_header(const Reply& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers) {
    if (lower(key) == name) return true;
  }
  return false;
}

// Builds the head text alone. body_size is what gets announced, not what is sent: HEAD answers and
// kTruncate rely on the difference. keep_alive likewise only picks the header, and the caller does
// the closing, so a Connection entry in reply.headers changes the text but not what the server
// does.
std::string response_head(const Reply& reply, size_t body_size, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     reason_phrase(reply.status) + "\r\n";
  // An empty content_type leaves the header out altogether.
  if (!reply.content_type.empty() && !has_header(reply, "content-type")) {
    head += "Content-Type: " + reply.content_type + "\r\n";
  }
  // An explicit Content-Length in reply.headers wins, so a test can lie.
  if (!has_header(reply, "content-length")) {
    head += "Content-Length: " + std::to_string(body_size) + "\r\n";
  }
  if (!has_header(reply, "connection")) {
    head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  }
  for (const auto& [name, value] : reply.headers) {
    head += name + ": " + value + "\r\n";
  }
  return head + "\r\n";
}

}  // namespace

// Threads hold pointers to this object, so it sits behind a unique_ptr and keeps its address. The
// handler, options, descriptors, TLS context and port are set before the acceptor starts and read
// without the mutex afterwards.
struct Server::Impl {
  Handler handler;
  ServerOptions options;
  UniqueFd listener;
  UniqueFd wake;  // eventfd: tells the accept loop to stop
  std::unique_ptr<SSL_CTX, SslCtxFree> tls;
  int port = 0;

  struct Worker {
    ConnectionThread thread;
    // Set under the mutex as the connection thread's last act, which tells the acceptor that a
    // join will not have to wait for I/O.
    bool done = false;
  };

  mutable std::mutex mutex;
  // Shared by waiters with different conditions, new requests and stopping, hence notify_all and a
  // predicate at each wait.
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<Request> requests;
  // Kept apart from requests.size() because requests stays empty when record_requests is false.
  size_t request_total = 0;
  size_t connections = 0;
  std::set<int> open_sockets;  // shut down by the destructor to unblock I/O
  // A list, because connection threads keep a pointer to their Worker: list nodes stay put when
  // others are added, erased or swapped into another list.
  std::list<Worker> workers;
  std::thread acceptor;

  void accept_loop();
  void serve(int fd, Worker* self);
  void serve_requests(Connection& connection);
  bool is_stopping() const {
    // Takes the mutex, which is not recursive, so this must not be called with it held.
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }
  // Sleeps up to d; returns false if the server is stopping.
  bool pause(std::chrono::milliseconds d) const {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns the predicate's value, so true means stopping and is inverted. A wake-up
    // for a new request just resumes the wait for the time left.
    return !changed.wait_for(lock, d, [&] { return stopping; });
  }
  // The caller holds the mutex. Joining under it cannot deadlock: once done is visible, the thread
  // has released the mutex for the last time.
  void reap_finished_locked() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.handler = std::move(handler);
  s.options = std::move(options);
  if (!s.handler) throw std::invalid_argument("fake HTTP server: no handler");

  // Either file name turns TLS on, so giving just one ends in a load error rather than a quiet
  // fall back to plain HTTP.
  if (!s.options.cert_file.empty() || !s.options.key_file.empty()) {
    s.tls.reset(SSL_CTX_new(TLS_server_method()));
    if (!s.tls) fail_ssl("SSL_CTX_new");
    if (SSL_CTX_use_certificate_chain_file(s.tls.get(), s.options.cert_file.c_str()) != 1) {
      fail_ssl("cannot load certificate " + s.options.cert_file);
    }
    if (SSL_CTX_use_PrivateKey_file(s.tls.get(), s.options.key_file.c_str(),
                                    SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(s.tls.get()) != 1) {
      fail_ssl("cannot load key " + s.options.key_file);
    }
  }

  // A colon occurs in IPv6 addresses but not in dotted IPv4 ones. inet_pton resolves no names, so
  // "localhost" is refused as a bad address.
  const bool v6 = s.options.address.find(':') != std::string::npos;
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(s.options.port));
    if (inet_pton(AF_INET6, s.options.address.c_str(), &a->sin6_addr) != 1) {
      throw std::invalid_argument("fake HTTP server: bad address " + s.options.address);
    }
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(s.options.port));
    if (inet_pton(AF_INET, s.options.address.c_str(), &a->sin_addr) != 1) {
      throw std::invalid_argument("fake HTTP server: bad address " + s.options.address);
    }
    length = sizeof *a;
  }
  s.listener.reset(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.listener.valid()) fail_errno("socket");
  const int on = 1;
  // Tests that reuse a fixed port (443) must not wait out TIME_WAIT.
  setsockopt(s.listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const std::string where = s.options.address + " port " + std::to_string(s.options.port);
  if (bind(s.listener.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    fail_errno("bind " + where);
  }
  if (listen(s.listener.get(), SOMAXCONN) != 0) fail_errno("listen " + where);
  // getsockname reads length as the room available and writes back the size used, so it has to be
  // set to the full storage again. The call is what reveals the port the kernel chose when
  // options.port is 0.
  length = sizeof storage;
  if (getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    fail_errno("getsockname");
  }
  s.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  s.wake.reset(eventfd(0, EFD_CLOEXEC));
  if (!s.wake.valid()) fail_errno("eventfd");
  // Started last: the thread uses the listener, eventfd and TLS context at once, and a throw from
  // a step above leaves no thread to join.
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

Server::~Server() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Changed under the mutex so that a thread about to wait in pause or kHang cannot miss the
    // notification.
    s.stopping = true;
    s.changed.notify_all();
  }
  const uint64_t one = 1;
  // The acceptor sleeps in poll, not on the condition variable, so it needs this write. It never
  // reads the counter back, so the eventfd stays readable.
  if (write(s.wake.get(), &one, sizeof one) != sizeof one) {
    std::fprintf(stderr, "fake HTTP server: cannot stop acceptor: %s\n",
                 std::strerror(errno));
  }
  // Once the acceptor is gone no socket or worker can be added, which makes the sweep below
  // complete.
  s.acceptor.join();
  std::list<Impl::Worker> workers;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Sockets leave this set before they are closed, so no descriptor here
    // can have been reused for something else.
    for (int fd : s.open_sockets) shutdown(fd, SHUT_RDWR);
    workers.swap(s.workers);
  }
  // Joined without the mutex, because a finishing thread needs it to leave open_sockets and set
  // done.
  for (auto& worker : workers) worker.thread.join();
}

void Server::Impl::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fake HTTP server: poll: %s\n", std::strerror(errno));
      return;
    }
    // Checked before the listener, so stopping wins over a connection that is waiting to be
    // accepted.
    if (fds[1].revents) return;
    const int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These concern one attempt, for example a client that gave up before being accepted; the
      // listener itself still works.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      std::fprintf(stderr, "fake HTTP server: accept: %s\n", std::strerror(errno));
      return;
    }
    const int on = 1;
    // Small writes leave at once instead of waiting for earlier data to be acknowledged; the
    // pauses between head, body and single bytes depend on that.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard<std::mutex> lock(mutex);
    // Finished threads are collected on the next accept, so an idle server keeps them until
    // another connection comes or it is destroyed.
    reap_finished_locked();
    ++connections;
    open_sockets.insert(fd);
    // The Worker is created before its thread because the thread's function needs its final
    // address.
    workers.emplace_back();
    Worker* worker = &workers.back();
    try {
      worker->thread = ConnectionThread([this, fd, worker] { serve(fd, worker); });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake HTTP server: no thread for a connection: %s\n",
                   e.what());
      // Undoes the registration, as no thread will run serve for this socket. The connection stays
      // counted, since it was accepted.
      workers.pop_back();
      open_sockets.erase(fd);
      close(fd);
    }
  }
}

void Server::Impl::serve(int fd, Worker* self) {
  // Writes to a vanished client must fail with EPIPE, not kill the test;
  // the signal is thread-directed, so blocking it here is enough.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  try {
    // The inner scope destroys the Connection, and with it the SSL object, while the descriptor is
    // still open.
    Connection connection(fd, tls.get());
    if (connection.handshake()) serve_requests(connection);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake HTTP server: connection failed: %s\n", e.what());
  }
  std::lock_guard<std::mutex> lock(mutex);
  open_sockets.erase(fd);
  close(fd);
  self->done = true;
}

void Server::Impl::serve_requests(Connection& connection) {
  // Outlives a single request: bytes that arrive beyond the current one, as when a client
  // pipelines, stay here for the next round.
  std::string buffer;
  for (;;) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > MAX_HEAD) {
        connection.write_all("HTTP/1.1 431 Request Header Fields Too Large\r\n"
                             "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return connection.close_gracefully([this] { return is_stopping(); });
      }
      // A client that closes between requests ends here, as does one that breaks off inside a
      // head; neither gets an answer.
      if (!connection.read_some(&buffer)) return;
    }
    ParsedHead parsed;
    parsed.request.received = std::chrono::steady_clock::now();
    // For "GET / HTTP/1.1", "Host: a" and a blank line, head_end is 23: the parser gets 25 bytes,
    // including the last field's CRLF, and 27 are erased below.
    if (!parse_head(buffer.substr(0, head_end + 2), &parsed)) {
      connection.write_all("HTTP/1.1 400 Bad Request\r\n"
                           "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return connection.close_gracefully([this] { return is_stopping(); });
    }
    buffer.erase(0, head_end + 4);
    // The interim answer is sent only while part of the body is outstanding; a client that sent it
    // all unasked gets just the final reply.
    if (parsed.expect_continue && buffer.size() < parsed.content_length &&
        !connection.write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    while (buffer.size() < parsed.content_length) {
      if (!connection.read_some(&buffer)) return;
    }
    parsed.request.body = buffer.substr(0, parsed.content_length);
    buffer.erase(0, parsed.content_length);
    const bool keep_alive = parsed.keep_alive && options.keep_alive;
    {
      // Recorded before the handler runs, so wait_for_requests can return while the answer is
      // still being made or delayed.
      std::lock_guard<std::mutex> lock(mutex);
      ++request_total;
      if (options.record_requests) requests.push_back(parsed.request);
      changed.notify_all();
    }

    Reply reply;
    try {
      // Called without the mutex, so the handler may use the server's own accessors and a slow one
      // does not hold up other connections.
      reply = handler(parsed.request);
    } catch (const std::exception& e) {
      // Surface the fault to the client under test and to the log.
      std::fprintf(stderr, "fake HTTP server: handler threw: %s\n", e.what());
      reply = Reply{};
      reply.status = 500;
      reply.body = std::string("handler threw: ") + e.what();
    }
    if (reply.delay.count() > 0 && !pause(reply.delay)) return;

    using Action = Reply::Action;
    const auto stopping_now = [this] { return is_stopping(); };
    switch (reply.action) {
      case Action::kRespond: {
        // These answers never carry a body in HTTP. Sending one would be read as the start of the
        // next response on a kept-alive connection.
        const bool bodiless = parsed.request.method == "HEAD" ||
                              reply.status == 204 || reply.status == 304 ||
                              (reply.status >= 100 && reply.status < 200);
        const std::string head = response_head(reply, reply.body.size(), keep_alive);
        if (reply.body_pause.count() > 0 && !bodiless) {
          // Head and body as two answers to two waits of the client.
          if (!connection.write_all(head) || !pause(reply.body_pause) ||
              !connection.write_all(reply.body)) {
            return;
          }
        } else if (!connection.write_all(head + (bodiless ? "" : reply.body))) {
          return;
        }
        if (!keep_alive) return connection.close_gracefully(stopping_now);
        break;
      }
      case Action::kReset:
        return connection.reset();
      case Action::kHang: {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits for shutdown alone; the client giving up does not end it, so the thread and socket
        // stay until the server is destroyed.
        changed.wait(lock, [&] { return stopping; });
        return;
      }
      case Action::kClose:
        return connection.close_gracefully(stopping_now);
      case Action::kTruncate:
        // A 5-byte body is announced as 5 bytes but only 2 are sent before the close, so the
        // client sees the stream end early.
        connection.write_all(response_head(reply, reply.body.size(), false) +
                             reply.body.substr(0, reply.body.size() / 2));
        return connection.close_gracefully(stopping_now);
      case Action::kTrickle: {
        if (!connection.write_all(response_head(reply, reply.body.size(), keep_alive))) return;
        for (const char byte : reply.body) {
          // The pause comes before each byte, the first included: 3 bytes at 100 ms take at least
          // 300 ms after the head.
          if (!pause(reply.body_pause) || !connection.write_all(std::string(1, byte))) return;
        }
        if (!keep_alive) return connection.close_gracefully(stopping_now);
        break;
      }
      case Action::kGarbage:
        connection.write_all(reply.body.empty()
                                 ? std::string("\x01\xfe garbage, not HTTP \x7f\r\n\r\n")
                                 : reply.body);
        return connection.close_gracefully(stopping_now);
    }
  }
}

// Needs no lock, as the port is fixed before the acceptor starts.
int Server::port() const { return impl_->port; }

std::string Server::authority() const {
  const std::string& address = impl_->options.address;
  const bool v6 = address.find(':') != std::string::npos;
  // IPv6 addresses need brackets to keep their colons apart from the port's, as in "[::1]:8080".
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(impl_->port);
}

std::vector<Request> Server::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Returns a copy made under the lock, so the caller's list does not change as further requests
  // arrive.
  return impl_->requests;
}

size_t Server::request_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->request_total;
}

bool Server::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // Goes by request_total, so it also works when requests are counted but not recorded. If n is
  // already reached it returns at once.
  return impl_->changed.wait_for(lock, timeout,
                                 [&] { return impl_->request_total >= n; });
}

size_t Server::connection_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Includes connections that failed the TLS handshake or never sent a request.
  return impl_->connections;
}

}  // namespace testing_fakes
