// Two figures for the chat bridge:
//  1. latency added by the bridge, from the fake YouTube sending a poll answer
//     of 50 items that holds a command to the fake display receiving its GET
//     (relay and reader linked in, polling every 10 ms);
//  2. the real streamtap binary through a 100,000-message chat (1% commands)
//     inside a private network namespace, with a fake YouTube on
//     www.youtube.com:443: wall time, CPU time, resident memory over time.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "streamtap/relay.h"
#include "testing/child_process.h"
#include "testing/fake_http_server.h"
#include "testing/fake_youtube.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_fakes::FakeYouTube;
using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;

Reply ok(const Request&) {
  Reply reply;
  reply.body = "OK";
  return reply;
}

void latency() {
  const int rounds = 200;
  FakeYouTube::Options o;
  o.timeout_ms = 10;
  FakeYouTube youtube(o);
  Server display(ok);
  std::mutex mutex;
  std::vector<Clock::time_point> answered;  // when an answer with items left
  youtube.on_poll_answer([&](size_t, size_t count) {
    if (count == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    answered.push_back(Clock::now());
  });

  youtube::LiveChatOptions options;
  options.origin = youtube.origin();
  options.min_poll_interval = 10ms;
  std::ostringstream sink;  // the send lines are not measured
  std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
  std::thread relay([&] { run_relay(o.video_id, display.authority(), options); });
  while (youtube.poll_count() < 2) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard<std::mutex> lock(mutex);
    answered.clear();
  }

  std::vector<double> micros;
  for (int r = 0; r < rounds; ++r) {
    // One answer of 50 items: 49 ordinary messages, then the command.
    for (int i = 0; i < 49; ++i) youtube.post("ordinary message number " + std::to_string(i));
    youtube.post("TXT:command " + std::to_string(r));
    display.wait_for_requests(static_cast<size_t>(r) + 1, 5s);
    std::this_thread::sleep_for(15ms);
  }
  youtube.end_chat();
  relay.join();
  std::cout.rdbuf(console);

  const std::vector<Request> requests = display.requests();
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 0; i < requests.size() && i < answered.size(); ++i) {
    micros.push_back(std::chrono::duration<double, std::micro>(requests[i].received - answered[i]).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("latency, poll answer of 50 items holding a command -> display GET (%zu rounds)\n",
              micros.size());
  if (micros.empty()) return;
  std::printf("  median %.0f us, 90th percentile %.0f us, max %.0f us\n", micros[micros.size() / 2],
              micros[micros.size() * 9 / 10], micros.back());
}

long proc_status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int chat100k() {
  const int messages = 100000;
  const int per_second = 1000;
  testing_fakes::TempDir dir;
  const auto certs = testing_fakes::make_test_certificates(dir.path());
  testing_fakes::setup_sandbox("127.0.0.1 localhost\n127.0.0.1 www.youtube.com\n", certs.ca_cert);
  FakeYouTube::Options o;
  o.max_batch = 1000;  // an answer of about 400 kB, the top of what YouTube sends
  o.server.port = 443;
  o.server.cert_file = certs.server_cert;
  o.server.key_file = certs.server_key;
  FakeYouTube youtube(o);
  Server display(ok);

  testing_fakes::ChildProcess child(STREAMTAP_BINARY, {}, dir.path());
  child.write_stdin("https://www.youtube.com/watch?v=" + o.video_id + "\n" + display.authority() + "\n");
  while (youtube.poll_count() < 2) std::this_thread::sleep_for(10ms);

  const Clock::time_point start = Clock::now();
  const double cpu_at_start = cpu_seconds(child.pid());
  std::vector<long> rss_kb;
  for (int sent = 0; sent < messages;) {
    const Clock::time_point tick = Clock::now();
    for (int i = 0; i < per_second / 2 && sent < messages; ++i, ++sent) {
      youtube.post(sent % 100 == 99 ? "TXT:command " + std::to_string(sent)
                                    : "a chat message of ordinary length, number " + std::to_string(sent));
    }
    rss_kb.push_back(proc_status_kb(child.pid(), "RssAnon:"));
    std::this_thread::sleep_until(tick + 500ms);
  }
  display.wait_for_requests(messages / 100, 60s);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds(child.pid()) - cpu_at_start;
  const long peak = proc_status_kb(child.pid(), "VmHWM:");
  const long file_backed = proc_status_kb(child.pid(), "RssFile:");
  youtube.end_chat();
  const auto status = child.wait(30s);

  std::printf("streamtap binary, %d-message chat over TLS, 1%% commands, %d messages/s\n",
              messages, per_second);
  std::printf("  commands sent to the display: %zu of %d; YouTube polls: %zu; exit: %s\n",
              display.request_count(), messages / 100, youtube.poll_count(),
              status ? to_string(*status).c_str() : "still running");
  std::printf("  wall %.1f s, CPU %.2f s (%.1f us per message)\n", wall, cpu, cpu * 1e6 / messages);
  std::printf("  peak resident %ld kB, of which %ld kB shared libraries\n", peak, file_backed);
  std::printf("  private (anonymous) resident every 0.5 s (kB):");
  for (size_t i = 0; i < rss_kb.size(); i += std::max<size_t>(1, rss_kb.size() / 10)) std::printf(" %ld", rss_kb[i]);
  std::printf(" ... %ld\n", rss_kb.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "inside") return chat100k();
  latency();
  if (!testing_fakes::sandbox_available()) {
    std::printf("100,000-message chat: skipped (needs root and unshare)\n");
    return 0;
  }
  return testing_fakes::rerun_self_in_sandbox({"inside"});
}
