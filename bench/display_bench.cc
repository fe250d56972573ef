// Cost of one display request: send_to_esp32 against a loopback display that
// answers at once, beside the same GET written by hand over a plain socket.
// The display here is a bare accept loop, so that its own cost (threads,
// request parsing) does not hide the client's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/display.h"
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The baseline: connect, write the request, read the whole answer, close.
void raw_get(int port, const std::string& target) {
  // Each call opens and closes its own socket, so the time measured for one request includes
  // setting up and tearing down the connection.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("connect");
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nAccept: */*\r\n\r\n";
  if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    close(fd);
    throw std::runtime_error("send");
  }
  // Collects the answer until the head and the promised body are both in, without waiting for the
  // server to close. For InstantDisplay's answer the blank line is found at 53, so 53 + 4 + 2 = 59
  // bytes complete it.
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    const size_t head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    const size_t length_at = answer.find("Content-Length: ");
    // The 16 skips "Content-Length: " itself, and stoul stops at the carriage return after the
    // digits. An answer without this header counts as having no body.
    const size_t length = length_at == std::string::npos ? 0 : std::stoul(answer.substr(length_at + 16));
    if (answer.size() >= head_end + 4 + length) break;
  }
  close(fd);
}

// Accepts one connection at a time, reads the request head, answers and
// closes, as the display's firmware does.
class InstantDisplay {
 public:
  InstantDisplay() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays zero, so the kernel picks a free port. getsockname reads it back into addr,
    // and port_ is taken from there.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      throw std::runtime_error("listen");
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once listener_ and port_ are set, so a throw above leaves no thread
    // to join. Clients may connect before serve reaches accept, because the listening socket
    // already queues them.
    thread_ = std::thread([this] { serve(); });
  }
  ~InstantDisplay() {
    // The shutdown wakes a blocked accept with an error, which is how serve learns to return.
    // Without it the join below could wait forever.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    static const std::string ANSWER =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buffer[4096];
      // The head may arrive in several pieces, so reading goes on to the blank line. A GET has no
      // body, so nothing of the request is left after it.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      // MSG_NOSIGNAL turns a write to a closed connection into an error return. The default
      // SIGPIPE would end the whole benchmark.
      if (send(fd, ANSWER.data(), ANSWER.size(), MSG_NOSIGNAL) < 0) {
        // The client went away; nothing to answer.
      }
      close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct Figures {
  double per_second;
  double median_us;
};

template <typename Send>
Figures measure(int n, Send send) {
  std::vector<double> micros;
  // Reserving up front keeps reallocation out of the loop whose total time gives per_second.
  micros.reserve(n);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < n; ++i) {
    const Clock::time_point t = Clock::now();
    send(i);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Only the middle element has to be in its sorted place, so a full sort is not needed. With n =
  // 2000 this is index 1000, the upper of the two middle values.
  std::nth_element(micros.begin(), micros.begin() + n / 2, micros.end());
  return {n / seconds, micros[n / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  InstantDisplay display;
  const std::string message = "Zażółć gęślą jaźń 🧐 #1";

  const Figures ours = measure(n, [&](int) { send_to_esp32(display.authority(), message, 1); });
  // The target is built once, before the raw loop, so its cost stays out of the raw figures. The
  // two measurements run one after the other because the display serves one connection at a time.
  const std::string target = display_target(message);
  const Figures raw = measure(n, [&](int) { raw_get(display.port(), target); });

  std::printf("display request, %d sends to a loopback display answering at once\n", n);
  std::printf("  send_to_esp32 (libcurl): %8.0f sends/s, median %6.1f us\n", ours.per_second, ours.median_us);
  std::printf("  hand-written socket GET: %8.0f sends/s, median %6.1f us\n", raw.per_second, raw.median_us);
  // Above 1 the libcurl path is the slower one: medians of 150 us and 100 us print 1.50x.
  std::printf("  ratio (median): %.2fx\n", ours.median_us / raw.median_us);
  return 0;
}
