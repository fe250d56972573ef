// Cost of one display request: send_to_esp32 against a loopback display that
// answers at once, beside the same GET written by hand over a plain socket.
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
#include "testing/fake_http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// The baseline: connect, write the request, read the whole answer, close.
void raw_get(int port, const std::string& target) {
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
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    const size_t head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    const size_t length_at = answer.find("Content-Length: ");
    const size_t length = length_at == std::string::npos ? 0 : std::stoul(answer.substr(length_at + 16));
    if (answer.size() >= head_end + 4 + length) break;
  }
  close(fd);
}

struct Figures {
  double per_second;
  double median_us;
};

template <typename Send>
Figures measure(int n, Send send) {
  std::vector<double> micros;
  micros.reserve(n);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < n; ++i) {
    const Clock::time_point t = Clock::now();
    send(i);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::nth_element(micros.begin(), micros.begin() + n / 2, micros.end());
  return {n / seconds, micros[n / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  testing_fakes::Server display([](const testing_fakes::Request&) {
    testing_fakes::Reply reply;
    reply.body = "OK";
    reply.content_type = "text/plain";
    return reply;
  });
  const std::string message = "Zażółć gęślą jaźń 🧐 #1";

  // The send lines are not part of what is measured.
  std::ostringstream sink;
  std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
  const Figures ours = measure(n, [&](int) { send_to_esp32(display.authority(), message, 1); });
  std::cout.rdbuf(console);
  const std::string target = display_target(message);
  const Figures raw = measure(n, [&](int) { raw_get(display.port(), target); });

  std::printf("display request, %d sends to a loopback display answering at once\n", n);
  std::printf("  send_to_esp32 (libcurl): %8.0f sends/s, median %6.1f us\n", ours.per_second, ours.median_us);
  std::printf("  hand-written socket GET: %8.0f sends/s, median %6.1f us\n", raw.per_second, raw.median_us);
  std::printf("  ratio (median): %.2fx\n", ours.median_us / raw.median_us);
  return 0;
}
