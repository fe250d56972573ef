// Cost of feedtap's polling: the real binary polls a loopback feed whose text
// changes every 5th poll and sends to a loopback display, for 20 polls (about
// a minute). Prints resident memory after each poll, to show it stays flat,
// its peak, and CPU time per poll. Then the peak of a feed of 1 MB of "[",
// which a parser without a nesting bound turns into a million nodes, and the
// CPU time of a poll of 1 MiB of "[{},{},...]", which a parser that rescans
// a container after each of its objects reads in quadratic time.
// Last, with a hanging twin (a second display that takes each request and
// never answers) beside the display, and without: polls in a minute, and the
// display's latency from the poll that reads a new text to its GET.
// LEDBRIDGE_FEEDTAP names another build to measure.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/child_process.h"
#include "testing/program_under_test.h"
#include "testing/fake_http_server.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_fakes::ChildProcess;
using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;
using testing_fakes::TempDir;

const size_t POLLS = 20;
const size_t POLLS_PER_TEXT = 5;

std::string read_proc(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  if (!in) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A "VmRSS:    1234 kB" figure of /proc/PID/status, in kB.
long status_kb(pid_t pid, const std::string& field) {
  std::istringstream status(read_proc(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  throw std::runtime_error("no " + field + " in /proc status");
}

struct CpuTime {
  double ticks_ms;  // utime + stime, at clock-tick resolution
  double run_ms;    // time on a CPU from schedstat, in nanoseconds' resolution
};

CpuTime cpu_time(pid_t pid) {
  // Fields after the parenthesised command name, which may hold spaces.
  const std::string stat = read_proc(pid, "stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  CpuTime t{};
  t.ticks_ms = (std::stod(fields.at(11)) + std::stod(fields.at(12))) * tick_ms;
  std::istringstream schedstat(read_proc(pid, "schedstat"));
  double run_ns = 0;
  schedstat >> run_ns;
  t.run_ms = run_ns / 1e6;
  return t;
}

std::string feedtap_binary() {
  return testing_fakes::program_under_test("LEDBRIDGE_FEEDTAP", FEEDTAP_BINARY);
}

// feedtap polling a loopback feed that answers every poll with `body`, from a
// scratch directory, its display unreachable; started and past its banner.
class PolledFeed {
 public:
  explicit PolledFeed(std::string body)
      : body_(std::move(body)),
        feed_([this](const Request&) {
          Reply reply;
          reply.content_type = "application/json";
          reply.body = body_;
          return reply;
        }),
        dir_("feedtap-bench"),
        child_(start(dir_, feed_)) {}

  Server& feed() { return feed_; }
  ChildProcess& child() { return *child_; }

 private:
  static std::unique_ptr<ChildProcess> start(const TempDir& dir, const Server& feed) {
    dir.write_file("config.txt", "127.0.0.1:9\n");
    auto child = std::make_unique<ChildProcess>(feedtap_binary(), std::vector<std::string>{},
                                                dir.path());
    child->write_stdin("http://" + feed.authority() + "/text.json\n");
    if (!child->wait_for_output("(Ctrl+C aby przerwać)\n", 10s)) {
      throw std::runtime_error("feedtap did not start: " + child->stderr_text());
    }
    return child;
  }

  const std::string body_;
  Server feed_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
};

// Peak resident memory over a few polls of 1 MB of "[".
void deep_nesting() {
  const size_t polls = 3;
  PolledFeed polled(std::string(1024 * 1024, '['));
  ChildProcess& child = polled.child();
  const long hwm_at_start = status_kb(child.pid(), "VmHWM");
  if (!polled.feed().wait_for_requests(polls + 1, 30s)) {
    throw std::runtime_error("feedtap stopped polling");
  }
  const long hwm = status_kb(child.pid(), "VmHWM");
  child.interrupt();
  child.wait(10s);
  std::printf("\nfeed of 1 MB of \"[\", %zu polls: peak resident memory (VmHWM) %ld kB, "
              "%ld kB above start-up\n",
              polls, hwm, hwm - hwm_at_start);
}

// CPU time per poll of a feed of 1 MiB of small objects.
void many_objects() {
  const size_t polls = 2;
  std::string body = "[{}";
  while (body.size() + 4 <= 1024 * 1024) body += ",{}";
  body += "]";
  const size_t size = body.size();
  PolledFeed polled(std::move(body));
  ChildProcess& child = polled.child();
  // Request k + 1 arrives once cycle k is over; a quadratic read takes
  // tens of seconds a poll.
  if (!polled.feed().wait_for_requests(1, 10s)) throw std::runtime_error("feedtap did not poll");
  const CpuTime first = cpu_time(child.pid());
  if (!polled.feed().wait_for_requests(polls + 1, 600s)) {
    throw std::runtime_error("feedtap stopped polling");
  }
  const CpuTime last = cpu_time(child.pid());
  child.interrupt();
  child.wait(10s);
  std::printf("feed of 1 MiB of \"[{},{},...]\" (%zu bytes), %zu polls: CPU per poll %.1f ms\n",
              size, polls, (last.run_ms - first.run_ms) / polls);
}

// A minute of feedtap with the display alone or beside a hanging twin; the
// feed's text changes every 3rd poll.
void beside_a_hanging_twin(bool twin) {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::vector<Clock::time_point> changed;  // when the poll reading text k came
  std::vector<std::pair<std::string, Clock::time_point>> shown;
  Server display([&](const Request& request) {
    std::lock_guard<std::mutex> lock(mutex);
    shown.emplace_back(request.target, Clock::now());
    return Reply();
  });
  Reply hang;
  hang.action = Reply::Action::kHang;
  Server hanging([hang](const Request&) { return hang; });
  size_t polls = 0;
  Server feed([&](const Request&) {
    std::lock_guard<std::mutex> lock(mutex);
    const size_t text = polls++ / 3;
    if (text == changed.size()) changed.push_back(Clock::now());
    Reply reply;
    reply.content_type = "application/json";
    reply.body = "{\"message\": \"tekst " + std::to_string(text) + "\"}";
    return reply;
  });
  TempDir dir("feedtap-bench");
  dir.write_file("config.txt", display.authority() +
                                   (twin ? ", " + hanging.authority() : std::string()) + "\n");
  ChildProcess child(feedtap_binary(), {}, dir.path());
  child.write_stdin("http://" + feed.authority() + "/text.json\n");
  if (!child.wait_for_output("(Ctrl+C aby przerwać)\n", 10s)) {
    throw std::runtime_error("feedtap did not start: " + child.stderr_text());
  }
  feed.wait_for_requests(1, 10s);
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(60s);
  size_t in_a_minute = 0;
  std::vector<double> ms;
  {
    std::lock_guard<std::mutex> lock(mutex);
    in_a_minute = polls - 1;
    for (const auto& [target, at] : shown) {
      const std::string prefix = "//&MSG=tekst%20";
      const size_t text = std::stoul(target.substr(prefix.size()));
      if (text < changed.size() && changed[text] >= start - 1s) {
        ms.push_back(std::chrono::duration<double, std::milli>(at - changed[text]).count());
      }
    }
  }
  child.interrupt();
  child.wait(10s);
  std::sort(ms.begin(), ms.end());
  std::printf("%s: %zu polls in a minute; poll with a new text -> display GET: ",
              twin ? "display beside a hanging twin" : "display alone", in_a_minute);
  if (ms.empty()) {
    std::printf("no text shown\n");
    return;
  }
  std::printf("median %.1f ms, max %.1f ms (%zu texts)\n", ms[ms.size() / 2], ms.back(), ms.size());
}

int run() {
  Server display([](const Request&) {
    Reply reply;
    reply.body = "OK";
    return reply;
  });
  std::atomic<size_t> served{0};
  Server feed([&served](const Request&) {
    const size_t text = served++ / POLLS_PER_TEXT;
    Reply reply;
    reply.content_type = "application/json";
    reply.body = "{\"message\": \"Tekst numer " + std::to_string(text) +
                 " — zażółć gęślą jaźń\", \"inne\": [1, 2, 3]}";
    return reply;
  });

  TempDir dir("feedtap-bench");
  dir.write_file("config.txt", display.authority() + "\n");
  ChildProcess child(feedtap_binary(), {}, dir.path());
  child.write_stdin("http://" + feed.authority() + "/text.json\n");
  if (!child.wait_for_output("(Ctrl+C aby przerwać)\n", 10s)) {
    throw std::runtime_error("feedtap did not start: " + child.stderr_text());
  }
  const pid_t pid = child.pid();
  const CpuTime at_start = cpu_time(pid);
  const long rss_at_start = status_kb(pid, "VmRSS");

  std::printf("feedtap: %zu polls, text changes every %zu polls\n", POLLS, POLLS_PER_TEXT);
  std::printf("start-up: VmRSS %ld kB, CPU %.1f ms\n", rss_at_start, at_start.run_ms);
  std::printf("%6s %10s %10s %12s\n", "poll", "VmRSS kB", "VmHWM kB", "CPU ms");
  CpuTime last = at_start;
  long rss_min = 0;
  long rss_max = 0;
  // Request k + 1 arrives once cycle k (poll, send, record, wait) is over.
  for (size_t k = 1; k <= POLLS; ++k) {
    if (!feed.wait_for_requests(k + 1, 20s)) throw std::runtime_error("feedtap stopped polling");
    const long rss = status_kb(pid, "VmRSS");
    last = cpu_time(pid);
    rss_min = k == 1 ? rss : std::min(rss_min, rss);
    rss_max = k == 1 ? rss : std::max(rss_max, rss);
    std::printf("%6zu %10ld %10ld %12.2f\n", k, rss, status_kb(pid, "VmHWM"), last.run_ms);
  }
  const long hwm = status_kb(pid, "VmHWM");
  child.interrupt();
  child.wait(10s);

  const size_t sends = display.request_count();
  std::printf("\ntexts sent: %zu (expected %zu)\n", sends, (POLLS + POLLS_PER_TEXT - 1) / POLLS_PER_TEXT);
  std::printf("peak resident memory (VmHWM): %ld kB\n", hwm);
  std::printf("VmRSS from poll 1 to poll %zu: %ld..%ld kB (spread %ld kB)\n", POLLS, rss_min, rss_max,
              rss_max - rss_min);
  std::printf("CPU per poll, from schedstat: %.3f ms\n",
              (last.run_ms - at_start.run_ms) / POLLS);
  std::printf("CPU per poll, from utime+stime: %.1f ms (clock-tick resolution)\n",
              (last.ticks_ms - at_start.ticks_ms) / POLLS);
  deep_nesting();
  many_objects();
  std::printf("\n");
  beside_a_hanging_twin(false);
  beside_a_hanging_twin(true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // "twin": the minutes with and without a hanging twin alone.
    if (argc > 1 && std::string(argv[1]) == "twin") {
      beside_a_hanging_twin(false);
      beside_a_hanging_twin(true);
      return 0;
    }
    return run();
  } catch (const std::exception& e) {
    std::cerr << "feedtap_bench: " << e.what() << '\n';
    return 1;
  }
}
