// A scriptable HTTP/1.1 server on loopback for tests and benchmarks: it plays
// the display, the feed and YouTube, and can misbehave on request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_fakes {

struct Request {
  std::string method;
  std::string target;                          // exactly as on the request line
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point received;  // when the head was read
};

// A Content-Length, Content-Type or Connection entry in headers replaces the
// server's own. kGarbage sends body when it is set, fixed junk otherwise.
struct Reply {
  enum class Action {
    kRespond,        // send status, headers and body
    kReset,          // after reading the request, reset the connection (RST)
    kHang,           // after reading the request, never answer (until stop)
    kClose,          // after reading the request, close without a byte
    kTruncate,       // send the head with the full Content-Length, half the body, close
    kGarbage,        // answer with bytes that are not HTTP
    kTrickle,        // send the head, then the body one byte per body_pause
  };
  Action action = Action::kRespond;
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  std::chrono::milliseconds delay{0};  // wait before acting
  std::chrono::milliseconds body_pause{0};  // kRespond: wait between head and body
};

using Handler = std::function<Reply(const Request&)>;

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;              // 0: any free port
  std::string cert_file;     // PEM; with key_file, serve HTTPS
  std::string key_file;
  bool keep_alive = true;    // honour keep-alive between requests
  bool record_requests = true;  // false: only count them (long soaks)
};

// Starts listening in the constructor (throws on failure) and serves each
// connection on its own thread until destroyed. The handler may be called from
// several threads at once.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // "127.0.0.1:PORT": the display address form.
  std::string authority() const;
  // Every request read so far, in arrival order.
  std::vector<Request> requests() const;
  size_t request_count() const;
  // Blocks until at least n requests have been read or the time-out passes;
  // returns whether they have.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
  // Number of TCP connections accepted so far.
  size_t connection_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_fakes
