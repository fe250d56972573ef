#include "ledsim/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ledsim/http_head.h"
#include "ledsim/page.h"
#include "ledsim/request.h"
#include "shared/console.h"
#include "shared/platform.h"

// ledsim speaks its HTTP itself, end to end: it accepts connections, reads
// each head bounded in size and time (many at once on one thread), checks it,
// routes it and writes the answer. It serves a handful of GET/HEAD routes,
// never reads a body and never answers part of anything, so no header's
// value is looked at: nothing a client sends reaches a parser ledsim does
// not own.
namespace ledsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const size_t HISTORY_LENGTH = 10;
const std::string_view EVENTS_PATH = "/events";
const std::string_view PANEL_PATH = "/panel";
const char* const STATE_PLACEHOLDER = "/*LEDSIM_STATE*/null";
const char* const VIEW_PLACEHOLDER = "/*LEDSIM_VIEW*/\"full\"";
const char* const EVENTS_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
// A comment on an idle event stream now and then finds browsers that left.
constexpr auto HEARTBEAT = 5s;

// What one client may make ledsim hold. The display request is one line of
// at most a few KB and no body, so a head (request line and headers) past
// MAX_HEAD_BYTES is refused unread, and one that has not come whole within
// HEAD_DEADLINE, however it trickles, is dropped.
const size_t MAX_HEAD_BYTES = 16384;
constexpr auto HEAD_DEADLINE = 5s;
// Heads are read on one thread, so waiting ones hold only a slot each; when
// every slot is taken, the oldest of the address holding the most is
// answered 503 and goes: a crowd from one peer cannot push out another's.
const size_t MAX_OPEN_HEADS = 512;
// Display requests have workers of their own, so that they never wait
// behind pages; each open page holds a page worker for its event stream, and
// the cap on those leaves workers for loading pages. A request that finds
// its workers busy and their queue full is answered 503 at once.
const size_t DISPLAY_WORKERS = 4;
const size_t DISPLAY_QUEUE = 16;
const int MAX_EVENT_STREAMS = 20;
// Streams one address other than this computer's own may hold, so that a
// peer on the network cannot take every place from the pages and the video
// mixer on this computer, which all come from 127.0.0.1 or ::1.
const int MAX_EVENT_STREAMS_PER_PEER = 4;
const size_t PAGE_WORKERS = MAX_EVENT_STREAMS + 4;
const size_t PAGE_QUEUE = 16;
// Each write of an answer must go out within this; a client that reads
// nothing loses its connection.
constexpr auto WRITE_TIMEOUT = 5s;
constexpr auto HANG_LIMIT = std::chrono::minutes(10);
// How often the reading thread looks at the clock and at stop().
constexpr auto TICK = 100ms;

struct Shown {
  std::string text;
  int64_t time_ms;  // since the Unix epoch
  Answer answer;
};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_this_computer(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

// Waits until `socket` can be written to or read from, up to `deadline`.
bool wait_for(const platform::Socket& socket, bool for_write, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= 0ms) return false;
  std::vector<platform::SocketWait> waits = {{&socket, for_write}};
  platform::wait_sockets(waits, left);
  return waits[0].ready;
}

// Writes all of `bytes` within WRITE_TIMEOUT.
bool write_all(const platform::Socket& socket, std::string_view bytes) {
  const auto deadline = Clock::now() + WRITE_TIMEOUT;
  while (!bytes.empty()) {
    const platform::Transfer sent = platform::send_some(socket, bytes.data(), bytes.size());
    if (sent.status == platform::Transfer::Status::kFailed) return false;
    bytes.remove_prefix(sent.bytes);
    if (!bytes.empty() && !wait_for(socket, true, deadline)) return false;
  }
  return true;
}

// A fixed set of threads taking jobs from a bounded queue.
class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t max_waiting) : max_waiting_(max_waiting) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  // Waits for the jobs under way; those still waiting are dropped.
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      jobs_.clear();
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` unless every worker is busy and the queue is full.
  bool try_submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (done_ || jobs_.size() >= idle_ + max_waiting_) return false;
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return done_ || !jobs_.empty(); });
      --idle_;
      if (done_) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// A connection on its way in: its head as read so far.
struct Incoming {
  platform::Socket socket;
  std::string peer;  // the client's address
  std::string head;
  Clock::time_point deadline;
};

// A connection whose head is whole, for a worker.
struct Connection {
  platform::Socket socket;
  std::string peer;
  std::string head;
};

// The target on a request line ("GET /x HTTP/1.1"), as far as it has come,
// or "" when there is none.
std::string_view request_target(std::string_view head) {
  const size_t start = head.find(' ');
  if (start == std::string_view::npos) return {};
  const size_t end = head.find_first_of(" \r\n", start + 1);
  return head.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
}

// Answers with a bare status, without waiting for the client, and lets the
// caller close the connection. One send: so few bytes fit any socket buffer
// that a client has not filled itself.
void answer_at_once(const platform::Socket& socket, int status) {
  const std::string answer = answer_head(status, "", 0);
  platform::send_some(socket, answer.data(), answer.size());
}

// The state as the page reads it, for a <script> element and an event.
std::string state_json(const Panel& panel, Answer answer, const std::deque<Shown>& shown_texts) {
  nlohmann::json history = nlohmann::json::array();
  for (const Shown& shown : shown_texts) {
    history.push_back({{"text", shown.text},
                       {"time", shown.time_ms},
                       {"answer", answer_name(shown.answer)}});
  }
  nlohmann::json state = {
      {"columns", panel.columns},
      {"rows", panel.rows},
      {"color", panel.color},
      {"answer", answer_name(answer)},
      {"text", shown_texts.empty() ? std::string() : shown_texts.front().text},
      {"history", history},
  };
  std::string json = state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Safe inside a <script> element: "<" only ever stands in strings.
  std::string escaped;
  for (const char c : json) {
    if (c == '<') escaped += "\\u003c";
    else escaped += c;
  }
  return escaped;
}

}  // namespace

std::string answer_name(Answer answer) {
  switch (answer) {
    case Answer::kOk: return "200";
    case Answer::kNotFound: return "404";
    case Answer::kServerError: return "500";
    case Answer::kReset: return "reset";
    case Answer::kHang: return "hang";
  }
  return "?";
}

namespace {

std::string console_suffix(Answer answer) {
  switch (answer) {
    case Answer::kOk: return "";
    case Answer::kNotFound: return " (odpowiedź 404)";
    case Answer::kServerError: return " (odpowiedź 500)";
    case Answer::kReset: return " (połączenie zerwane)";
    case Answer::kHang: return " (bez odpowiedzi)";
  }
  return "";
}

int display_status(Answer answer) {
  switch (answer) {
    case Answer::kNotFound: return 404;
    case Answer::kServerError: return 500;
    default: return 200;
  }
}

}  // namespace

struct DisplayServer::Impl {
  Impl(Answer a, Panel p)
      : answer(a),
        panel(std::move(p)),
        state(std::make_shared<const std::string>(state_json(panel, answer, {}))) {}

  void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    console::write_line(line);
  }

  // The state for the page is built once per text, outside the lock, so
  // that neither open pages nor long texts hold up the next request.
  void show(const std::string& text) {
    std::deque<Shown> shown;
    uint64_t built_for = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      shown_texts.push_front({text, now_ms(), answer});
      if (shown_texts.size() > HISTORY_LENGTH) shown_texts.pop_back();
      built_for = ++texts_shown;
      shown = shown_texts;
      // Under the lock, so the console's order is the page's.
      console::write_line("Odebrano: " + text + console_suffix(answer));
    }
    auto json = std::make_shared<const std::string>(state_json(panel, answer, shown));
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Two texts at once: the later state stays.
      if (built_for <= version) return;
      version = built_for;
      state = std::move(json);
    }
    changed.notify_all();
  }

  std::shared_ptr<const std::string> current_state() {
    std::lock_guard<std::mutex> lock(mutex);
    return state;
  }

  // Writes a whole answer; a HEAD request gets its head alone.
  static void answer_with(const Connection& connection, bool head_only, int status,
                          std::string_view content_type, std::string_view body,
                          std::string_view extra_headers = {}) {
    const std::string head = answer_head(status, content_type, body.size(), extra_headers);
    if (write_all(connection.socket, head) && !head_only) write_all(connection.socket, body);
  }

  static void plain_answer_with(const Connection& connection, bool head_only, int status,
                                std::string_view extra_headers = {}) {
    std::string answer = plain_answer(status, extra_headers);
    if (head_only) answer.resize(answer.find("\r\n\r\n") + 4);
    write_all(connection.socket, answer);
  }

  void serve_display_request(const Connection& connection, std::string_view target,
                             bool head_only) {
    const std::optional<std::string> text = display_text(target);
    if (!text) {
      say("Odrzucono: " + std::string(target) + " (oczekiwano //&MSG=.../&)");
      plain_answer_with(connection, head_only, 400);
      return;
    }
    show(*text);
    switch (answer) {
      case Answer::kReset:
        // Closing with a zero linger time sends RST instead of FIN.
        platform::reset_on_close(connection.socket);
        return;
      case Answer::kHang:
        hang(connection.socket);
        return;
      default:
        plain_answer_with(connection, head_only, display_status(answer));
    }
  }

  // The full page, or (`panel_only`) the panel alone for a video mixer.
  void serve_page(const Connection& connection, bool panel_only, bool head_only) {
    std::string page(page_html());
    const size_t at = page.find(STATE_PLACEHOLDER);
    if (at != std::string::npos) {
      page.replace(at, std::string_view(STATE_PLACEHOLDER).size(), *current_state());
    }
    const size_t view = page.find(VIEW_PLACEHOLDER);
    if (panel_only && view != std::string::npos) {
      page.replace(view, std::string_view(VIEW_PLACEHOLDER).size(), "\"panel\"");
    }
    answer_with(connection, head_only, 200, "text/html; charset=utf-8", page,
                "Cache-Control: no-store\r\n");
  }

  // Takes a place for an event stream from `peer`, if one is left.
  bool open_stream(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex);
    int& mine = streams_by_peer[peer];
    if (event_streams >= MAX_EVENT_STREAMS ||
        (!is_this_computer(peer) && mine >= MAX_EVENT_STREAMS_PER_PEER)) {
      if (mine == 0) streams_by_peer.erase(peer);
      return false;
    }
    ++event_streams;
    ++mine;
    return true;
  }

  void close_stream(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex);
    --event_streams;
    if (--streams_by_peer[peer] == 0) streams_by_peer.erase(peer);
  }

  // Server-Sent Events: the whole state at once, then again on every change,
  // until the browser leaves (a heartbeat now and then finds out) or the
  // server stops. HEAD gets the head alone and takes no place.
  void serve_events(const Connection& connection, bool head_only) {
    if (head_only) {
      write_all(connection.socket, EVENTS_HEAD);
      return;
    }
    if (!open_stream(connection.peer)) {
      // Browsers do not retry an event stream that got an error; the page
      // tries again by itself, waiting longer each time.
      plain_answer_with(connection, false, 503);
      return;
    }
    uint64_t seen = 0;
    bool open = write_all(connection.socket, EVENTS_HEAD);
    while (open) {
      std::shared_ptr<const std::string> now;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, HEARTBEAT, [&] { return stopping || version != seen; });
        if (stopping) break;
        if (version != seen) {
          seen = version;
          now = state;
        }
      }
      open = now ? write_all(connection.socket, "data: " + *now + "\n\n")
                 : write_all(connection.socket, ": heartbeat\n\n");
    }
    close_stream(connection.peer);
  }

  // On a worker: answers the request, then closes the connection.
  void serve(const Connection& connection) {
    const RequestHead request = parse_head(connection.head);
    if (request.refusal == 414) {
      refuse_long_line(connection.socket);
      return;
    }
    if (request.refusal != 0) {
      plain_answer_with(connection, false, request.refusal);
      return;
    }
    const bool head_only = request.method == "HEAD";
    if (request.method != "GET" && !head_only) {
      plain_answer_with(connection, false, 405, "Allow: GET, HEAD\r\n");
    } else if (is_display_request(request.target)) {
      serve_display_request(connection, request.target, head_only);
    } else if (target_path(request.target) == EVENTS_PATH) {
      serve_events(connection, head_only);
    } else {
      serve_page(connection, target_path(request.target) == PANEL_PATH, head_only);
    }
  }

  // Keeps the connection open, silent, until the client gives up on it, the
  // server stops, or (for a client that never gives up) HANG_LIMIT passes.
  void hang(const platform::Socket& socket) {
    const auto end = Clock::now() + HANG_LIMIT;
    char buffer[512];
    while (!stopping && Clock::now() < end) {
      if (!wait_for(socket, false, std::min(end, Clock::now() + TICK))) continue;
      const auto status = platform::receive_some(socket, buffer, sizeof buffer).status;
      if (status == platform::Transfer::Status::kEnded ||
          status == platform::Transfer::Status::kFailed) {
        return;  // the client closed it
      }
    }
  }

  void refuse_long_line(const platform::Socket& socket) {
    answer_at_once(socket, 414);
    say("Odrzucono: żądanie dłuższe niż " + std::to_string(MAX_LINE_BYTES) +
        " bajty (odpowiedź 414)");
  }

  // Reads what has come of `incoming`'s head; returns false once the
  // connection is no longer waiting for it (handed on, refused or gone).
  bool read_head(Incoming& incoming) {
    char buffer[4096];
    for (;;) {
      const size_t room = MAX_HEAD_BYTES + 1 - incoming.head.size();
      const platform::Transfer got =
          platform::receive_some(incoming.socket, buffer, std::min(room, sizeof buffer));
      if (got.status == platform::Transfer::Status::kNothingYet) return true;
      if (got.status != platform::Transfer::Status::kMoved) return false;
      const size_t from = incoming.head.size() < 3 ? 0 : incoming.head.size() - 3;
      incoming.head.append(buffer, got.bytes);
      if (request_line_too_long(incoming.head)) {
        refuse_long_line(incoming.socket);
        return false;
      }
      const size_t end = incoming.head.find("\r\n\r\n", from);
      if (end != std::string::npos) {
        incoming.head.resize(end + 4);
        hand_on(incoming);
        return false;
      }
      if (incoming.head.size() > MAX_HEAD_BYTES) {
        answer_at_once(incoming.socket, 431);
        say("Odrzucono: nagłówki żądania dłuższe niż " + std::to_string(MAX_HEAD_BYTES) +
            " bajtów (odpowiedź 431)");
        return false;
      }
    }
  }

  // Gives a whole head to a worker, or answers 503 when none can take it.
  void hand_on(Incoming& incoming) {
    const std::string_view target = request_target(incoming.head);
    const bool display = is_display_request(target);
    auto connection = std::make_shared<Connection>(Connection{
        std::move(incoming.socket), std::move(incoming.peer), std::move(incoming.head)});
    WorkerPool& pool = display ? *display_workers : *page_workers;
    if (pool.try_submit([this, connection] { serve(*connection); })) return;
    answer_at_once(connection->socket, 503);
    if (display) {
      const std::optional<std::string> text = display_text(request_target(connection->head));
      say("Odrzucono: " + text.value_or(std::string(request_target(connection->head))) +
          " (odpowiedź 503: za dużo żądań naraz)");
    }
  }

  // Makes room for one more head: the oldest of the address that holds the
  // most is answered 503 and closed.
  void evict_one(std::deque<Incoming>& incoming) {
    std::map<std::string_view, size_t> held;
    for (const Incoming& each : incoming) ++held[each.peer];
    const auto most = std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    });
    const auto oldest = std::find_if(incoming.begin(), incoming.end(),
                                     [&](const Incoming& each) { return each.peer == most->first; });
    answer_at_once(oldest->socket, 503);
    if (is_display_request(request_target(oldest->head))) {
      say("Odrzucono: niedokończone żądanie wyświetlacza od " + oldest->peer +
          " (odpowiedź 503: za dużo połączeń naraz)");
    }
    incoming.erase(oldest);
  }

  // Accepts connections and reads their heads until stop().
  void accept_and_read() {
    std::deque<Incoming> incoming;  // oldest first
    std::vector<platform::SocketWait> waits;
    while (!stopping) {
      waits.clear();
      waits.push_back({&listener});
      for (const Incoming& each : incoming) waits.push_back({&each.socket});
      platform::wait_sockets(waits, TICK);
      const auto now = Clock::now();
      std::deque<Incoming> waiting;
      for (size_t i = 0; i < incoming.size(); ++i) {
        if (waits[i + 1].ready && !read_head(incoming[i])) continue;
        if (now >= incoming[i].deadline) {
          answer_at_once(incoming[i].socket, 408);
          continue;
        }
        waiting.push_back(std::move(incoming[i]));
      }
      incoming.swap(waiting);
      if (!waits[0].ready) continue;
      for (size_t n = 0; n < MAX_OPEN_HEADS; ++n) {
        std::string peer;
        platform::Socket socket = platform::accept_connection(listener, &peer);
        if (!socket.valid()) break;
        if (incoming.size() >= MAX_OPEN_HEADS) evict_one(incoming);
        incoming.push_back({std::move(socket), std::move(peer), std::string(), now + HEAD_DEADLINE});
      }
    }
  }

  const Answer answer;
  const Panel panel;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t texts_shown = 1;
  uint64_t version = 1;  // of `state`; streams start at 0
  std::deque<Shown> shown_texts;  // newest first
  std::shared_ptr<const std::string> state;
  int event_streams = 0;
  std::map<std::string, int> streams_by_peer;
  platform::Socket listener;
  // Last, so that they stop (and their jobs end) before the rest goes.
  std::unique_ptr<WorkerPool> page_workers;
  std::unique_ptr<WorkerPool> display_workers;
};

DisplayServer::DisplayServer(Answer answer, Panel panel)
    : impl_(std::make_unique<Impl>(answer, std::move(panel))) {}

DisplayServer::~DisplayServer() {
  stop();
  // The workers end before the state they serve.
  impl_->display_workers.reset();
  impl_->page_workers.reset();
}

int DisplayServer::bind(const std::string& host, int port) {
  std::string address = host;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  int bound = 0;
  impl_->listener = platform::listen_tcp(address, port, &bound);
  if (!impl_->listener.valid()) {
    throw std::runtime_error("nie można nasłuchiwać na " + host + ":" + std::to_string(port) +
                             " (port zajęty albo adres nie należy do tego komputera)");
  }
  return bound;
}

void DisplayServer::run() {
  if (!impl_->listener.valid()) throw std::runtime_error("serwer nie nasłuchuje");
  impl_->display_workers = std::make_unique<WorkerPool>(DISPLAY_WORKERS, DISPLAY_QUEUE);
  impl_->page_workers = std::make_unique<WorkerPool>(PAGE_WORKERS, PAGE_QUEUE);
  impl_->accept_and_read();
}

void DisplayServer::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
}

}  // namespace ledsim
