// ledsim's connections: accepted, and their heads read, on one thread within
// bounds of number, size and time; each whole head handed to a worker of a
// bounded pool, display requests to workers of their own. This computer's
// own addresses come first: workers and waiting places the network cannot
// take, and never pushed out for the network's connections. What is
// answered to a head is the server's; how an answer goes out is here.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shared/platform.h"

namespace ledsim {

// Whether a client at `address` is a program on this computer: 127.0.0.1 or
// ::1, where browsers, video mixers and the bridges beside ledsim connect
// from. The rest of 127.0.0.0/8 counts as the network's, so that tests can
// stand for peers on the network with it.
bool is_own_address(std::string_view address);

// A request whose head came whole and in form, for a worker.
struct Request {
  platform::Socket socket;
  std::string peer;  // the client's address
  std::string method;
  std::string target;  // as on the request line, undecoded
};

class Connections {
 public:
  // Answers one request on a worker; its connection is closed after.
  using Serve = std::function<void(const Request&)>;
  // Writes one console line.
  using Say = std::function<void(const std::string&)>;

  // `page_workers`: how many requests other than display requests are
  // answered at once (an open page's event stream holds one throughout),
  // of which `page_workers_kept_for_own` only for this computer's own.
  // Serves until `stopping` is set.
  Connections(size_t page_workers, size_t page_workers_kept_for_own,
              const std::atomic<bool>& stopping, Serve serve, Say say);
  // Waits for the answers under way; connections still waiting are closed.
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Listens on `address` (IPv6 without brackets) and `port` (0: any free
  // port). Returns the bound port, or -1 when the address cannot be bound.
  int listen(const std::string& address, int port);

  // Accepts connections and reads their heads until `stopping` is set. A
  // head over 16 KB is answered 431, a request line over MAX_LINE_BYTES 414
  // (each with a console line), a head not whole within 5 s 408, and one out
  // of form as parse_head refuses it. Past 512 waiting heads, or with every
  // worker a request may take busy and its queue full, one is answered 503
  // (with a console line for a display request, and for a connection of
  // this computer's turned away before its head came). When no connection can be
  // taken (out of file descriptors), the listener rests a moment. Throws
  // std::runtime_error if not listening.
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes all of `bytes` within 5 s; false when the client took too little.
bool write_all(const platform::Socket& socket, std::string_view bytes);

// Keeps `socket` open, silent, until the client closes it, `stopping` is
// set, or (for a client that never gives up) 10 minutes pass.
void hang(const platform::Socket& socket, const std::atomic<bool>& stopping);

}  // namespace ledsim
