// Figures for the chat bridge:
//  1. latency added by the bridge, from the fake YouTube sending a poll answer
//     of 50 items that holds a command to the fake display receiving its GET
//     (relay and reader linked in, polling every 10 ms), with the display
//     alone and beside a hanging twin (a display that never answers);
//  2. the real streamtap binary inside a private network namespace, with a
//     fake YouTube on www.youtube.com:443, through a busy chat (answers of
//     200 items, about 300 kB; 30,000 messages) and a flood (2,000 items,
//     about 3 MB; 100,000 messages), 1% commands: wall time, CPU per
//     message, its own memory (RssAnon) over time and total resident memory;
//     the busy chat again with a rules.txt of 1,000 blocked words;
//  3. the time to read a hostile chat page of 8 MB (the most a page may be)
//     made of settings calls or ytInitialData assignments that never close.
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
#include "streamtap/youtube/chat_page.h"
#include "testing/child_process.h"
#include "testing/fake_http_server.h"
#include "testing/fake_youtube.h"
#include "testing/sim_env.h"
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

void latency(bool twin) {
  const int rounds = 200;
  Reply hang;
  hang.action = Reply::Action::kHang;
  Server hanging([hang](const Request&) { return hang; });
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
  testing_fakes::RecordedEnv env;  // the send lines are not measured
  std::thread relay([&] { 
    std::vector<std::string> displays = {display.authority()};
    if (twin) displays.push_back(hanging.authority());
    run_relay(env, o.video_id, displays, options);
  });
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

  const std::vector<Request> requests = display.requests();
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 0; i < requests.size() && i < answered.size(); ++i) {
    micros.push_back(std::chrono::duration<double, std::micro>(requests[i].received - answered[i]).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("latency, poll answer of 50 items holding a command -> display GET (%zu rounds)%s\n",
              micros.size(), twin ? ", beside a hanging twin" : "");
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

struct Chat {
  const char* name;
  int messages;
  int per_second;
  size_t max_batch;     // items per poll answer at most
  size_t action_bytes;  // JSON per message
  bool rules;           // with a rules.txt of 1,000 blocked words
};

// Words, stems and phrases as an operator's long list would hold them; none
// is in the bench's chat, so every command still reaches the display.
std::string thousand_blocked_words() {
  std::string file = "# 1000 blocked words\n";
  for (int i = 0; i < 1000; ++i) {
    const std::string word = "zakazane" + std::to_string(i) + "słówko";
    switch (i % 4) {
      case 0: file += "block = " + word + "\n"; break;
      case 1: file += "block = " + word + "*\n"; break;
      case 2: file += "block = *" + word + "\n"; break;
      default: file += "block = brzydka " + word + "\n"; break;
    }
  }
  return file;
}

// Samples the child's own memory (RssAnon) every 20 ms until stopped.
class MemorySampler {
 public:
  explicit MemorySampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            const long kb = proc_status_kb(pid, "RssAnon:");
            {
              std::lock_guard<std::mutex> lock(mutex_);
              samples_.push_back(kb);
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~MemorySampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<long> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<long> samples_;
  std::thread thread_;
};

void run_chat(const Chat& chat, const testing_fakes::TestCertificates& certs,
              const std::string& dir) {
  const std::string rules_file = dir + "/rules.txt";
  std::remove(rules_file.c_str());
  if (chat.rules) std::ofstream(rules_file, std::ios::binary) << thousand_blocked_words();
  FakeYouTube::Options o;
  o.max_batch = chat.max_batch;
  o.action_bytes = chat.action_bytes;
  o.retained = 20000;  // far more than one answer; the fake stays bounded
  o.server.port = 443;
  o.server.cert_file = certs.server_cert;
  o.server.key_file = certs.server_key;
  o.server.record_requests = false;
  FakeYouTube youtube(o);
  std::mutex mutex;
  size_t answers = 0, answered_items = 0, largest_batch = 0;
  youtube.on_poll_answer([&](size_t, size_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    if (count == 0) return;
    ++answers;
    answered_items += count;
    largest_batch = std::max(largest_batch, count);
  });
  Server display(ok);

  testing_fakes::ChildProcess child(STREAMTAP_BINARY, {}, dir);
  child.write_stdin("https://www.youtube.com/watch?v=" + o.video_id + "\n" + display.authority() +
                    "\n");
  while (youtube.poll_count() < 2) std::this_thread::sleep_for(10ms);
  const long opened_kb = proc_status_kb(child.pid(), "RssAnon:");

  MemorySampler sampler(child.pid());
  const Clock::time_point start = Clock::now();
  const double cpu_at_start = cpu_seconds(child.pid());
  for (int sent = 0; sent < chat.messages;) {
    const Clock::time_point tick = Clock::now();
    for (int i = 0; i < chat.per_second / 10 && sent < chat.messages; ++i, ++sent) {
      youtube.post(sent % 100 == 99 ? "TXT:command " + std::to_string(sent)
                                    : "a chat message of ordinary length, number " +
                                          std::to_string(sent));
    }
    std::this_thread::sleep_until(tick + 100ms);
  }
  display.wait_for_requests(static_cast<size_t>(chat.messages / 100), 120s);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds(child.pid()) - cpu_at_start;
  const long peak_total = proc_status_kb(child.pid(), "VmHWM:");
  const long file_backed = proc_status_kb(child.pid(), "RssFile:");
  sampler.stop();
  youtube.end_chat();
  const auto status = child.wait(30s);

  const std::vector<long> own = sampler.samples();
  const long own_peak = *std::max_element(own.begin(), own.end());
  const auto half = own.begin() + static_cast<long>(own.size() / 2);
  const long first_half_peak = *std::max_element(own.begin(), half);
  const long second_half_peak = *std::max_element(half, own.end());
  std::lock_guard<std::mutex> lock(mutex);
  const size_t mean_batch = answers == 0 ? 0 : answered_items / answers;
  std::printf("%s: %d messages at %d/s, answers of %zu items on average (at most %zu), "
              "%zu bytes of JSON a message\n",
              chat.name, chat.messages, chat.per_second, mean_batch, largest_batch,
              chat.action_bytes);
  std::printf("  commands sent to the display: %zu of %d; YouTube polls: %zu; exit: %s\n",
              display.request_count(), chat.messages / 100, youtube.poll_count(),
              status ? to_string(*status).c_str() : "still running");
  if (chat.rules) {
    const bool shown = child.stdout_text().find("Zasady: piszą: wszyscy; odstęp dla widza: brak; "
                                                "zakazane słowa: 1000;") != std::string::npos;
    std::printf("  rules in force: %s\n", shown ? "yes (1000 blocked words)" : "NO");
  }
  std::printf("  wall %.1f s, CPU %.2f s (%.1f us per message)\n", wall, cpu,
              cpu * 1e6 / chat.messages);
  std::printf("  own memory (RssAnon): %ld kB once opened, peak %ld kB (first half %ld, "
              "second half %ld)\n",
              opened_kb, own_peak, first_half_peak, second_half_peak);
  std::printf("  total resident peak (VmHWM) %ld kB; shared libraries at the end %ld kB\n",
              peak_total, file_backed);
  std::printf("  own memory along the run (kB):");
  for (size_t i = 0; i < own.size(); i += std::max<size_t>(1, own.size() / 12)) {
    std::printf(" %ld", own[i]);
  }
  std::printf(" ... %ld\n", own.back());
  std::fflush(stdout);
}

// One sandboxed run each (a run may last five minutes at most): "busy",
// "rules" (the busy chat with 1,000 blocked words), "flood".
int chats(const std::string& which) {
  testing_fakes::TempDir dir;
  const auto certs = testing_fakes::make_test_certificates(dir.path());
  testing_fakes::setup_sandbox("127.0.0.1 localhost\n127.0.0.1 www.youtube.com\n", certs.ca_cert);
  // About 300 kB an answer, the top of what busy chats bring.
  if (which == "busy") run_chat({"busy chat", 30000, 200, 200, 1500, false}, certs, dir.path());
  if (which == "rules") {
    run_chat({"busy chat, rules.txt of 1,000 blocked words", 30000, 200, 200, 1500, true}, certs,
             dir.path());
  }
  // About 3 MB an answer: far beyond real chats.
  if (which == "flood") run_chat({"flood", 100000, 2000, 2000, 1500, false}, certs, dir.path());
  return 0;
}

void hostile_pages() {
  constexpr size_t PAGE_BYTES = 8 << 20;
  std::printf("hostile chat pages of %zu MB, read once each\n", PAGE_BYTES >> 20);
  for (const char* unit : {"ytcfg.set({", "ytInitialData = {", "ytcfg.set({\"a\":\"x\"}); "}) {
    std::string page;
    while (page.size() < PAGE_BYTES) page += unit;
    const Clock::time_point start = Clock::now();
    const youtube::ChatPage read = youtube::read_chat_page(page, "https://www.youtube.com/live_chat?v=x");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("  '%s' repeated: %.0f ms (%s)\n", unit, ms, read.reason.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "inside") return chats(argv[2]);
  latency(false);
  latency(true);
  if (argc > 1 && std::string(argv[1]) == "latency") return 0;
  hostile_pages();
  if (!testing_fakes::sandbox_available()) {
    std::printf("busy chat and flood: skipped (sandbox: %s)\n",
                testing_fakes::sandbox_unavailable_reason().c_str());
    return 0;
  }
  std::fflush(stdout);
  int status = 0;
  for (const char* which : {"busy", "rules", "flood"}) {
    status |= testing_fakes::rerun_self_in_sandbox({"inside", which});
  }
  return status;
}
