// What hostile clients on the network cost a running ledsim: its memory
// after one request of 26 MB of headers, whether display requests with long
// texts or a long Range are answered on a 2 MB stack (as ledsim.exe has),
// what a request for many ranges gets, how long a display request waits
// behind idle and trickling connections, behind 20 open pages with long
// texts, and what becomes of it behind 512 waiting heads (from one address
// or from 512), whether a page on this computer gets its stream while peers
// hold many, how long the operator's display request takes while a peer
// floods ledsim with its own, and what ledsim burns when it is out of file
// descriptors. Prints figures; run it against any ledsim binary (default:
// the one built here).
//   ledsim_lan_bench [path/to/ledsim]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_fakes::ChildProcess;
using testing_fakes::UniqueFd;

// The scenarios in main take turns on this one port, so each ledsim must be gone before the next
// one starts.
const int PORT = 18707;

// From `source`, another loopback address, a stand-in for a peer on the network.
UniqueFd connect_to_ledsim(int timeout_s, const char* source = nullptr) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // The limits apply to each single recv or send, not to the whole exchange: an answer that
  // trickles in can take longer than timeout_s in total. On Linux the send limit also bounds
  // connect.
  timeval timeout{timeout_s, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return UniqueFd();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

void send_all(const UniqueFd& fd, const std::string& bytes) {
  // One send may take only part of the bytes, so the loop goes on from where it stopped. If the
  // peer closes or the time-out passes, it gives up silently, and callers judge the outcome by the
  // answer they read.
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The first line of the answer, or "" when none came before the time-out.
std::string status_line(const UniqueFd& fd) {
  std::string text;
  char buffer[4096];
  while (text.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // Without a line end, find returns npos and substr keeps whatever arrived, which is "" if
  // nothing did.
  return text.substr(0, text.find("\r\n"));
}

// How long a display request took to be answered, and how.
std::string display_delay(int timeout_s) {
  // The clock starts before connecting, so time spent waiting to be accepted counts towards the
  // delay.
  const auto start = Clock::now();
  UniqueFd fd = connect_to_ledsim(timeout_s);
  if (!fd.valid()) return "no connection";
  send_all(fd, "GET //&MSG=bench/& HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string status = status_line(fd);
  if (status.empty()) return "no answer within " + std::to_string(timeout_s) + " s";
  char took[32];
  std::snprintf(took, sizeof took, "%.2f s", std::chrono::duration<double>(Clock::now() - start).count());
  return status + " after " + took;
}

// Bytes of the whole answer, read and dropped until the end (or the time-out).
size_t answer_bytes(const UniqueFd& fd) {
  // The count covers the head as well as the body. An error, a time-out and a normal close all end
  // it the same way, with the bytes so far.
  size_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

std::string repeat(const std::string& unit, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// Sends the display request for `target_text` (already encoded) and returns
// the time its status line took, in ms, or -1 without one.
double timed_display_request(const std::string& target_text) {
  const auto start = Clock::now();
  UniqueFd fd = connect_to_ledsim(30);
  send_all(fd, "GET //&MSG=" + target_text + "/& HTTP/1.1\r\n\r\n");
  if (status_line(fd).empty()) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long status_kb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    1234 kB" the substr drops the name and the colon, and stol skips the blanks
    // and stops before the unit, giving 1234. A field that isn't there, or a process that has
    // gone, gives -1.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// CPU time `pid` has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // After the name in parentheses: state is field 3, utime 14 and stime 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // The text starts at field 3 because everything up to the last ")" was cut off; the name itself
  // may hold spaces or parentheses. Counting from 3 makes i match the field's number, so only 14
  // and 15 are added up.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  // The kernel counts in clock ticks; at 100 ticks a second, 250 ticks are 2.5 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `limit`: "ulimit -s KB" for its threads' stacks, "ulimit -n N" for its
// descriptors, or "" for neither.
std::unique_ptr<ChildProcess> start(const std::string& ledsim, int stack_kb = 0,
                                    const std::string& limit = "") {
  std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(PORT)};
  std::unique_ptr<ChildProcess> child;
  // A positive stack_kb wins over limit, so a caller that wants the descriptor limit passes 0 for
  // the stack.
  const std::string ulimit =
      stack_kb > 0 ? "ulimit -s " + std::to_string(stack_kb) : limit;
  if (!ulimit.empty()) {
    // After -c and the script, the shell takes the ledsim path as $0 and the --listen arguments as
    // "$@". The limit survives exec, and exec keeps the process id, so child->pid() is ledsim's
    // own and the memory and CPU figures are not the shell's. With glibc the soft stack limit also
    // sets the default stack size of new threads.
    args.insert(args.begin(), {"-c", ulimit + " && exec \"$0\" \"$@\"", ledsim});
    child = std::make_unique<ChildProcess>("/bin/sh", args);
  } else {
    child = std::make_unique<ChildProcess>(ledsim, args);
  }
  // Waiting for this output keeps the first connection from racing ledsim's start-up.
  child->wait_for_output("Podgląd panelu: ", 10s);
  return child;
}

// The operator's display requests from 127.0.0.1, one after another: the
// median and slowest time to the status line, in ms, and how many were
// not answered 200.
struct Latency {
  double median_ms = 0;
  double slowest_ms = 0;
  int refused = 0;
};
Latency operator_latency(int requests) {
  std::vector<double> took;
  Latency latency;
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    UniqueFd fd = connect_to_ledsim(30, "127.0.0.1");
    send_all(fd, "GET //&MSG=operator/& HTTP/1.1\r\n\r\n");
    // Anything but this exact line counts as refused, including no answer at all. The time of a
    // refused request still goes into took, so the median and the slowest cover both kinds.
    if (status_line(fd) != "HTTP/1.1 200 OK") ++latency.refused;
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(took.begin(), took.end());
  // This needs at least one request. With 100 it is index 50, the upper of the two middle values.
  latency.median_ms = took[took.size() / 2];
  latency.slowest_ms = took.back();
  return latency;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string ledsim = argc > 1 ? argv[1] : LEDSIM_BINARY;
  std::printf("ledsim: %s\n", ledsim.c_str());
  {
    // Each scenario starts a ledsim of its own, so memory, texts and connections left by one do
    // not colour the figures of the next.
    auto child = start(ledsim);
    const long before = status_kb(child->pid(), "VmRSS");
    {
      // The inner block closes the connection and frees the headers before the pause, so the last
      // figure shows what ledsim keeps once the client has left.
      UniqueFd fd = connect_to_ledsim(30);
      std::string headers = "GET / HTTP/1.1\r\n";
      while (headers.size() < (26u << 20)) headers += "a:b\r\n";
      send_all(fd, headers + "\r\n");
      status_line(fd);
    }
    std::this_thread::sleep_for(1s);
    std::printf("26 MB of headers: memory %ld KB before, peak %ld KB, %ld KB held after\n",
                before, status_kb(child->pid(), "VmHWM"), status_kb(child->pid(), "VmRSS"));
  }
  {
    auto child = start(ledsim, 2048);
    int answered = 0;
    const std::string letters(5000, 'y');
    for (int i = 0; i < 5; ++i) {
      UniqueFd fd = connect_to_ledsim(10);
      if (!fd.valid()) break;
      send_all(fd, "GET //&MSG=" + letters + "/& HTTP/1.1\r\n\r\n");
      if (!status_line(fd).empty()) ++answered;
    }
    // The wait gives a crash up to a second to show: it is true if ledsim ended in that time.
    std::printf("texts of 5000 letters on a 2 MB stack: %d of 5 answered, ledsim %s\n", answered,
                child->wait(1s) ? "died" : "still running");
  }
  {
    auto child = start(ledsim);
    std::vector<UniqueFd> idle;
    // These connections send nothing, and the vector keeps them open until the block ends, after
    // the display request has been timed.
    for (int i = 0; i < 320; ++i) idle.push_back(connect_to_ledsim(10));
    std::printf("behind 320 idle connections: display request %s\n",
                display_delay(60).c_str());
  }
  {
    auto child = start(ledsim);
    std::vector<UniqueFd> trickling;
    for (int i = 0; i < 32; ++i) {
      trickling.push_back(connect_to_ledsim(10));
      send_all(trickling.back(), "G");
    }
    std::atomic<bool> done{false};
    // Each connection sent "G" and then gets one more "E" per round, so its request line never
    // ends. The 2 s pause is cut into 100 ms steps so that the thread notices done quickly. Sixty
    // rounds last about two minutes, longer than the three display requests below with their 20 s
    // time-outs.
    std::thread trickle([&] {
      for (int round = 0; round < 60 && !done; ++round) {
        for (const UniqueFd& fd : trickling) send_all(fd, "E");
        for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
      }
    });
    std::this_thread::sleep_for(3s);
    for (int i = 0; i < 3; ++i) {
      std::printf("behind 32 connections sending a byte every 2 s: display request %d: %s\n",
                  i + 1, display_delay(20).c_str());
    }
    // Set before the join; otherwise the join would wait for all the remaining rounds.
    done = true;
    trickle.join();
  }
  {
    auto child = start(ledsim, 2048);
    int answered = 0;
    for (int i = 0; i < 4; ++i) {
      UniqueFd fd = connect_to_ledsim(10);
      if (!fd.valid()) break;
      // The range is one number of 3800 digits with no dash, so its length comes from the digits
      // and not from many ranges.
      send_all(fd, "GET //&MSG=range/& HTTP/1.1\r\nRange: bytes=" + std::string(3800, '1') +
                       "\r\n\r\n");
      if (!status_line(fd).empty()) ++answered;
    }
    std::printf("display requests with a Range of 3800 bytes on a 2 MB stack: %d of 4 answered, "
                "ledsim %s\n", answered, child->wait(1s) ? "died" : "still running");
  }
  {
    auto child = start(ledsim);
    // Each text is 7800 bytes in the request and 2600 control bytes once decoded. Sending them
    // before memory is read keeps their own cost out of the comparison.
    for (int i = 0; i < 5; ++i) timed_display_request(repeat("%01", 2600));
    const long before = status_kb(child->pid(), "VmRSS");
    UniqueFd fd = connect_to_ledsim(120);
    // 2699 times "0-," and a last "0-" make 2700 ranges in 8099 bytes. Each one asks for the page
    // from its first byte to its end, so serving them all in full would mean 2700 copies.
    send_all(fd, "GET / HTTP/1.1\r\nRange: bytes=" + repeat("0-,", 2699) + "0-\r\n\r\n");
    // Reading to the end comes before the peak is looked up, so that the peak covers the whole
    // answer.
    const size_t bytes = answer_bytes(fd);
    std::printf("8 KB request for 2700 ranges of a page with 5 long texts: answer %zu bytes; "
                "memory %ld KB before, peak %ld KB\n",
                bytes, before, status_kb(child->pid(), "VmHWM"));
  }
  {
    auto child = start(ledsim);
    std::vector<UniqueFd> streams;
    for (int i = 0; i < 20; ++i) {
      streams.push_back(connect_to_ledsim(10));
      send_all(streams.back(), "GET /events HTTP/1.1\r\n\r\n");
      // Reading the status line makes sure that ledsim has answered this stream before the timing
      // starts.
      status_line(streams.back());
    }
    std::atomic<bool> done{false};
    // The pages have to keep reading, as a browser would, or their socket buffers would fill up.
    // MSG_DONTWAIT lets the loop pass over a quiet stream instead of blocking on it while the
    // others wait.
    std::thread drain([&] {
      char buffer[65536];
      while (!done) {
        for (const UniqueFd& fd : streams) ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<double> took;
    for (int i = 0; i < 30; ++i) took.push_back(timed_display_request(repeat("%01", 2600)));
    done = true;
    drain.join();
    std::sort(took.begin(), took.end());
    std::printf("texts of 2600 control bytes with 20 pages open: display answer median %.1f ms, "
                "slowest %.1f ms (30 texts)\n", took[took.size() / 2], took.back());
  }
  {
    auto child = start(ledsim);
    UniqueFd head = connect_to_ledsim(3, "127.0.0.3");
    send_all(head, "HEAD /events HTTP/1.1\r\n\r\n");
    const auto start_head = Clock::now();
    answer_bytes(head);
    // answer_bytes returns when ledsim closes the connection or when the 3 s time-out passes. Less
    // than 2 s can therefore only mean that the connection ended, so the time-out must stay above
    // this limit.
    const bool head_ends = Clock::now() - start_head < 2s;
    std::vector<UniqueFd> held;
    int streams = 0;
    for (int i = 0; i < 25; ++i) {
      held.push_back(connect_to_ledsim(10, "127.0.0.2"));
      send_all(held.back(), i < 20 ? "GET /events HTTP/1.1\r\n\r\n" : "HEAD /events HTTP/1.1\r\n\r\n");
      // All 25 connections stay open in held, but only the 20 GET requests can count as streams.
      if (status_line(held.back()) == "HTTP/1.1 200 OK" && i < 20) ++streams;
    }
    UniqueFd page = connect_to_ledsim(10);
    send_all(page, "GET /events HTTP/1.1\r\n\r\n");
    const std::string local = status_line(page);
    std::printf("HEAD /events %s; a peer asking 20 GET and 5 HEAD /events holds %d streams; then "
                "a page on this computer gets %s\n",
                head_ends ? "ends after its head" : "streams on", streams,
                local.empty() ? "no answer" : local.c_str());
  }
  for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
    auto child = start(ledsim);
    UniqueFd display = connect_to_ledsim(10, from);
    // The half-sent request goes out before the idle connections open, which makes it the oldest
    // of the waiting heads.
    send_all(display, "GET //&MSG=sl");
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 513; ++i) idle.push_back(connect_to_ledsim(10));
    // The pause gives ledsim time to take in the idle connections before the request is completed.
    std::this_thread::sleep_for(500ms);
    send_all(display, "ow/& HTTP/1.1\r\n\r\n");
    const std::string status = status_line(display);
    std::printf("a display request from %s half sent, then 513 idle connections from 127.0.0.1: "
                "%s\n", from, status.empty() ? "closed without an answer" : status.c_str());
  }
  {
    auto child = start(ledsim);
    UniqueFd display = connect_to_ledsim(10, "127.0.0.1");
    send_all(display, "GET //&MSG=sl");
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 512; ++i) {
      const std::string from = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      idle.push_back(connect_to_ledsim(10, from.c_str()));
    }
    std::this_thread::sleep_for(500ms);
    send_all(display, "ow/& HTTP/1.1\r\n\r\n");
    const std::string status = status_line(display);
    std::printf("a display request from 127.0.0.1 half sent, then 512 idle connections from 512 "
                "addresses: %s\n", status.empty() ? "closed without an answer" : status.c_str());
  }
  {
    auto child = start(ledsim);
    std::vector<UniqueFd> held;
    int streams = 0;
    for (int peer = 2; peer <= 6; ++peer) {
      const std::string from = "127.0.0." + std::to_string(peer);
      for (int i = 0; i < 4; ++i) {
        held.push_back(connect_to_ledsim(10, from.c_str()));
        send_all(held.back(), "GET /events HTTP/1.1\r\n\r\n");
        if (status_line(held.back()) == "HTTP/1.1 200 OK") ++streams;
      }
    }
    UniqueFd page = connect_to_ledsim(10, "127.0.0.1");
    send_all(page, "GET /events HTTP/1.1\r\n\r\n");
    const std::string local = status_line(page);
    std::printf("5 peers asking 4 event streams each hold %d; then a page on this computer gets "
                "%s\n", streams, local.empty() ? "no answer" : local.c_str());
  }
  {
    auto child = start(ledsim);
    // The calm figures come from the same ledsim before the flood starts, and serve as the base of
    // the ratio printed below.
    const Latency calm = operator_latency(100);
    std::atomic<bool> done{false};
    std::atomic<long> flood_sent{0}, flood_refused{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 24; ++i) {
      // Each thread opens a new connection per request and waits for the status line before the
      // next, so at most 24 flood requests are under way at once. A failed connect is tried again
      // and not counted.
      flood.emplace_back([&] {
        while (!done) {
          UniqueFd fd = connect_to_ledsim(10, "127.0.0.2");
          if (!fd.valid()) continue;
          send_all(fd, "GET //&MSG=flood/& HTTP/1.1\r\n\r\n");
          if (status_line(fd) != "HTTP/1.1 200 OK") ++flood_refused;
          ++flood_sent;
        }
      });
    }
    // Lets the flood build up before the operator's requests are timed.
    std::this_thread::sleep_for(1s);
    const Latency flooded = operator_latency(100);
    // The flag must be set before the joins, as the threads have no other way to stop; each one
    // finishes the request it is on first.
    done = true;
    for (std::thread& thread : flood) thread.join();
    std::printf("the operator's display requests from 127.0.0.1 (100): median %.1f ms, slowest "
                "%.1f ms, %d refused; while 24 threads from 127.0.0.2 flood it (%ld requests, "
                "%ld refused): median %.1f ms (%.1fx), slowest %.1f ms, %d refused\n",
                calm.median_ms, calm.slowest_ms, calm.refused, flood_sent.load(),
                flood_refused.load(), flooded.median_ms, flooded.median_ms / calm.median_ms,
                flooded.slowest_ms, flooded.refused);
  }
  {
    auto child = start(ledsim, 0, "ulimit -n 256");
    std::vector<UniqueFd> idle;
    // With at most 256 descriptors, ledsim can't accept at least 200 of these connections. They
    // stay pending, which is the state the CPU measurement is about.
    for (int i = 0; i < 456; ++i) idle.push_back(connect_to_ledsim(10, "127.0.0.2"));
    std::this_thread::sleep_for(500ms);
    const double before = cpu_seconds(child->pid());
    std::this_thread::sleep_for(3s);
    // The difference of two readings leaves out start-up and the accepting done before the pause.
    // Over the 3 s, 0.3 s of CPU time prints as 10%.
    const double used = cpu_seconds(child->pid()) - before;
    // Closes the idle connections, so that the display request below shows whether ledsim answers
    // again once descriptors are free.
    idle.clear();
    std::this_thread::sleep_for(6s);  // the heads it took are dropped after 5 s
    const std::string answer = display_delay(10);
    std::printf("a limit of 256 descriptors and 456 idle connections: ledsim used %.0f%% of a "
                "core over 3 s; once they left, a display request: %s\n",
                100 * used / 3, answer.c_str());
  }
  return 0;
}
