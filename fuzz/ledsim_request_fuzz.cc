// ledsim's request path, whole: each input goes as raw bytes over loopback to
// a real server in this process, which must answer with an HTTP status line
// or close, and never crash. The display request's text as ledsim reads it
// from the input's target must be valid UTF-8, and every text the bridges
// can send comes back exactly. The server's threads get 2 MiB stacks, as
// ledsim.exe's have on Windows, so a recursion that input can deepen shows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ledsim/request.h"
#include "ledsim/server.h"
#include "shared/display.h"
#include "shared/text.h"

namespace {

int server_port = 0;

// Sends `request`, ends the sending side, and returns the answer's head
// (an event stream goes on; its head is enough).
std::string exchange(std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) std::abort();
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // ledsim stopped taking it, as it may past its bound
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    if (answer.find("\r\n\r\n") != std::string::npos) break;
    if (answer.size() > (1 << 20)) std::abort();  // no head is near this
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The console lines each text makes are of no use here.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, 1);
  // Every thread made from here on, the server's workers too.
  pthread_attr_t small_stacks;
  pthread_attr_init(&small_stacks);
  pthread_attr_setstacksize(&small_stacks, 2 << 20);
  if (pthread_setattr_default_np(&small_stacks) != 0) std::abort();
  pthread_attr_destroy(&small_stacks);
  // Serves as long as the process lives: never destroyed under a running run().
  static ledsim::DisplayServer& server =
      *std::make_unique<ledsim::DisplayServer>(ledsim::Answer::kOk, ledsim::Panel()).release();
  server_port = server.bind("127.0.0.1", 0);
  std::thread([] { server.run(); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string answer = exchange(input);
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();

  // The target, as on a request line; the whole input when it has none.
  std::string_view target = input;
  const size_t space = input.find(' ');
  if (space != std::string_view::npos) {
    target = input.substr(space + 1);
    target = target.substr(0, target.find_first_of(" \r\n"));
  }
  const std::optional<std::string> text = ledsim::display_text(target);
  if (text && !text::is_valid_utf8(*text)) std::abort();
  if (text::is_valid_utf8(input) && ledsim::display_text(display_target(input)) != input) {
    std::abort();
  }
  return 0;
}
