#include "ledsim/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ledsim/page.h"
#include "ledsim/request.h"
#include "shared/console.h"
#include "shared/platform.h"

// ledsim reads each request's head itself (bounded in size and time, many at
// once on one thread) and hands the whole head to cpp-httplib, which parses
// it, routes it through the pre-routing handler and writes the answer; an
// event stream ledsim writes itself (httplib's content providers end when
// its own listening socket is not open, and ledsim does not open one). That
// takes two things beyond plain use: Server::process_request (protected, for
// servers that bring their own transport) and the Stream interface. On an
// upgrade, re-check both signatures, that process_request calls the
// pre-routing handler before reading any body, and that it reads the request
// line and headers only through Stream::read.
namespace {
constexpr int version_part(const char* s, int index) {
  int part = 0;
  int value = 0;
  for (; *s; ++s) {
    if (*s == '.') {
      if (part == index) return value;
      ++part;
      value = 0;
    } else {
      value = value * 10 + (*s - '0');
    }
  }
  return part == index ? value : 0;
}
}  // namespace
static_assert(version_part(CPPHTTPLIB_VERSION, 0) > 0 || version_part(CPPHTTPLIB_VERSION, 1) >= 11,
              "ledsim needs cpp-httplib 0.11 or later");

namespace ledsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const size_t HISTORY_LENGTH = 10;
const char* const EVENTS_PATH = "/events";
const char* const PANEL_PATH = "/panel";
const char* const STATE_PLACEHOLDER = "/*LEDSIM_STATE*/null";
const char* const VIEW_PLACEHOLDER = "/*LEDSIM_VIEW*/\"full\"";
// A comment on an idle event stream now and then finds browsers that left.
constexpr auto HEARTBEAT = 5s;

// What one client may make ledsim hold. The display request is one line of
// at most a few KB and no body, so a head (request line and headers) past
// MAX_HEAD_BYTES is refused unread, and one that has not come whole within
// HEAD_DEADLINE, however it trickles, is dropped.
const size_t MAX_HEAD_BYTES = 16384;
constexpr auto HEAD_DEADLINE = 5s;
// Heads are read on one thread, so waiting ones hold only a slot each; when
// every slot is taken the oldest goes, as it has had the longest to finish.
const size_t MAX_OPEN_HEADS = 512;
// Display requests have workers of their own, so that they never wait
// behind pages; each open page holds a page worker for its event stream, and
// the cap on those leaves workers for loading pages. A request that finds
// its workers busy and their queue full is answered 503 at once.
const size_t DISPLAY_WORKERS = 4;
const size_t DISPLAY_QUEUE = 16;
const int MAX_EVENT_STREAMS = 20;
const size_t PAGE_WORKERS = MAX_EVENT_STREAMS + 4;
const size_t PAGE_QUEUE = 16;
// Each write of an answer must go out within this; a client that reads
// nothing loses its connection.
constexpr auto WRITE_TIMEOUT = 5s;
constexpr auto HANG_LIMIT = std::chrono::minutes(10);
// How often the reading thread looks at the clock and at stop().
constexpr auto TICK = 100ms;

// What the connection gets once the request has been handled: httplib's
// answer, or in its place a reset, silence or an event stream. Set by the
// handler on the worker thread that serves the connection.
enum class Ending { kAnswer, kReset, kHang, kEvents };
thread_local Ending connection_ending = Ending::kAnswer;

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
    const long n = platform::send_some(socket, bytes.data(), bytes.size());
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    if (!bytes.empty() && !wait_for(socket, true, deadline)) return false;
  }
  return true;
}

// A connection whose head has been read whole: httplib reads that head from
// here and then finds the end, so no body is ever read. Once the handler has
// chosen to reset or hang, no byte of an answer reaches the client.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(const platform::Socket& socket, const std::string& head)
      : socket_(socket), head_(head) {}
  bool is_readable() const override { return read_ < head_.size(); }
  bool is_writable() const override {
    return connection_ending == Ending::kAnswer &&
           wait_for(socket_, true, Clock::now() + WRITE_TIMEOUT);
  }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, head_.size() - read_);
    std::copy_n(head_.data() + read_, n, ptr);
    read_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (connection_ending != Ending::kAnswer) return -1;
    return write_all(socket_, std::string_view(ptr, size)) ? static_cast<ssize_t>(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  // httplib asks only to refuse descriptors too large for select(), which it
  // never uses on this stream; 0 is what its own in-memory stream gives.
  socket_t socket() const override { return 0; }

 private:
  const platform::Socket& socket_;
  const std::string& head_;
  size_t read_ = 0;
};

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
  std::string head;
  Clock::time_point deadline;
};

// A connection whose head is whole, for a worker.
struct Connection {
  platform::Socket socket;
  std::string head;
};

// The target on a request line ("GET /x HTTP/1.1"), or "" when it has none.
std::string_view request_target(std::string_view head) {
  const size_t start = head.find(' ');
  if (start == std::string_view::npos) return {};
  const size_t end = head.find_first_of(" \r\n", start + 1);
  if (end == std::string_view::npos) return {};
  return head.substr(start + 1, end - start - 1);
}

// Answers with a bare status, without waiting for the client, and lets the
// caller close the connection. One send: so few bytes fit any socket buffer
// that a client has not filled itself.
void answer_at_once(const platform::Socket& socket, int status, const char* reason) {
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  platform::send_some(socket, answer.data(), answer.size());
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

// httplib's request parsing and answer writing, over connections that
// ledsim has accepted and read itself.
class HttpServer : public httplib::Server {
 public:
  // Serves one request whose head is whole on `stream`, then ends.
  void serve(httplib::Stream& stream) {
    bool closed = false;
    process_request(stream, true, closed, nullptr);
  }
};

}  // namespace

struct DisplayServer::Impl {
  Impl(Answer a, Panel p) : answer(a), panel(std::move(p)) {}

  // The state as the page reads it. Needs mutex.
  std::string state_json() const {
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

  void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    console::write_line(line);
  }

  void show(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    shown_texts.push_front({text, now_ms(), answer});
    if (shown_texts.size() > HISTORY_LENGTH) shown_texts.pop_back();
    ++version;
    // Under the lock, so the console's order is the page's.
    console::write_line("Odebrano: " + text + console_suffix(answer));
    changed.notify_all();
  }

  void handle_display_request(const httplib::Request& request, httplib::Response& response) {
    const std::optional<std::string> text = display_text(request.target);
    if (!text) {
      say("Odrzucono: " + request.target + " (oczekiwano //&MSG=.../&)");
      response.status = 400;
      response.set_content("Bad Request\n", "text/plain");
      return;
    }
    show(*text);
    switch (answer) {
      case Answer::kOk:
        response.set_content("OK\n", "text/plain");
        break;
      case Answer::kNotFound:
        response.status = 404;
        response.set_content("Not Found\n", "text/plain");
        break;
      case Answer::kServerError:
        response.status = 500;
        response.set_content("Internal Server Error\n", "text/plain");
        break;
      case Answer::kReset:
        connection_ending = Ending::kReset;
        break;
      case Answer::kHang:
        connection_ending = Ending::kHang;
        break;
    }
  }

  // The full page, or (`panel_only`) the panel alone for a video mixer.
  void handle_page(httplib::Response& response, bool panel_only) {
    std::string page(page_html());
    {
      const size_t at = page.find(STATE_PLACEHOLDER);
      std::lock_guard<std::mutex> lock(mutex);
      if (at != std::string::npos) {
        page.replace(at, std::string_view(STATE_PLACEHOLDER).size(), state_json());
      }
    }
    const size_t at = page.find(VIEW_PLACEHOLDER);
    if (panel_only && at != std::string::npos) {
      page.replace(at, std::string_view(VIEW_PLACEHOLDER).size(), "\"panel\"");
    }
    response.set_header("Cache-Control", "no-store");
    response.set_content(page, "text/html; charset=utf-8");
  }

  // Server-Sent Events, written by stream_events once httplib is done.
  void handle_events(httplib::Response& response) {
    if (++event_streams > MAX_EVENT_STREAMS) {
      --event_streams;
      // Browsers do not retry an event stream that got an error; the page
      // tries again by itself, waiting longer each time.
      response.status = 503;
      return;
    }
    connection_ending = Ending::kEvents;
  }

  // The whole state at once, then again on every change, until the browser
  // leaves (a heartbeat now and then finds out) or the server stops.
  void stream_events(const platform::Socket& socket) {
    uint64_t seen = 0;
    bool open = write_all(socket,
                          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                          "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    while (open) {
      std::string event;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, HEARTBEAT, [&] { return stopping || version != seen; });
        if (stopping) break;
        if (version != seen) {
          seen = version;
          event = "data: " + state_json() + "\n\n";
        } else {
          event = ": heartbeat\n\n";
        }
      }
      open = write_all(socket, event);
    }
    --event_streams;
  }

  void handle(const httplib::Request& request, httplib::Response& response) {
    if (request.method != "GET" && request.method != "HEAD") {
      response.status = 405;
      response.set_header("Allow", "GET, HEAD");
    } else if (is_display_request(request.target)) {
      handle_display_request(request, response);
    } else if (request.path == EVENTS_PATH) {
      handle_events(response);
    } else {
      handle_page(response, request.path == PANEL_PATH);
    }
  }

  // On a worker: answers the request, then ends the connection as told.
  void serve(Connection& connection) {
    connection_ending = Ending::kAnswer;
    ConnectionStream stream(connection.socket, connection.head);
    http.serve(stream);
    if (connection_ending == Ending::kEvents) stream_events(connection.socket);
    if (connection_ending == Ending::kHang) hang(connection.socket);
    // Closing with a zero linger time sends RST instead of FIN.
    if (connection_ending == Ending::kReset) platform::reset_on_close(connection.socket);
  }

  // Keeps the connection open, silent, until the client gives up on it, the
  // server stops, or (for a client that never gives up) HANG_LIMIT passes.
  void hang(const platform::Socket& socket) {
    const auto end = Clock::now() + HANG_LIMIT;
    char buffer[512];
    while (!stopping && Clock::now() < end) {
      if (!wait_for(socket, false, std::min(end, Clock::now() + TICK))) continue;
      const long n = platform::receive_some(socket, buffer, sizeof buffer);
      if (n == 0 || n == -2) return;  // the client closed it
    }
  }

  // Reads what has come of `incoming`'s head; returns false once the
  // connection is no longer waiting for it (handed on, refused or gone).
  bool read_head(Incoming& incoming) {
    char buffer[4096];
    for (;;) {
      const size_t room = MAX_HEAD_BYTES + 1 - incoming.head.size();
      const long n = platform::receive_some(incoming.socket, buffer, std::min(room, sizeof buffer));
      if (n == -1) return true;
      if (n <= 0) return false;
      const size_t from = incoming.head.size() < 3 ? 0 : incoming.head.size() - 3;
      incoming.head.append(buffer, static_cast<size_t>(n));
      const size_t end = incoming.head.find("\r\n\r\n", from);
      if (end != std::string::npos) {
        incoming.head.resize(end + 4);
        hand_on(incoming);
        return false;
      }
      if (incoming.head.size() > MAX_HEAD_BYTES) {
        if (incoming.head.find("\r\n") == std::string::npos) {
          answer_at_once(incoming.socket, 414, "URI Too Long");
          say("Odrzucono: żądanie dłuższe niż 8192 bajty (odpowiedź 414)");
        } else {
          answer_at_once(incoming.socket, 431, "Request Header Fields Too Large");
          say("Odrzucono: nagłówki żądania dłuższe niż " + std::to_string(MAX_HEAD_BYTES) +
              " bajtów (odpowiedź 431)");
        }
        return false;
      }
    }
  }

  // Gives a whole head to a worker, or answers 503 when none can take it.
  void hand_on(Incoming& incoming) {
    const std::string_view target = request_target(incoming.head);
    const bool display = is_display_request(target);
    auto connection = std::make_shared<Connection>(
        Connection{std::move(incoming.socket), std::move(incoming.head)});
    WorkerPool& pool = display ? *display_workers : *page_workers;
    if (pool.try_submit([this, connection] { serve(*connection); })) return;
    answer_at_once(connection->socket, 503, "Service Unavailable");
    if (display) {
      const std::optional<std::string> text = display_text(request_target(connection->head));
      say("Odrzucono: " + text.value_or(std::string(request_target(connection->head))) +
          " (odpowiedź 503: za dużo żądań naraz)");
    }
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
          answer_at_once(incoming[i].socket, 408, "Request Timeout");
          continue;
        }
        waiting.push_back(std::move(incoming[i]));
      }
      incoming.swap(waiting);
      if (!waits[0].ready) continue;
      for (size_t n = 0; n < MAX_OPEN_HEADS; ++n) {
        platform::Socket socket = platform::accept_connection(listener);
        if (!socket.valid()) break;
        if (incoming.size() >= MAX_OPEN_HEADS) incoming.pop_front();
        incoming.push_back({std::move(socket), std::string(), now + HEAD_DEADLINE});
      }
    }
  }

  const Answer answer;
  const Panel panel;
  std::atomic<bool> stopping{false};
  std::atomic<int> event_streams{0};
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t version = 1;  // changes with every text; streams start at 0
  std::deque<Shown> shown_texts;  // newest first
  HttpServer http;
  platform::Socket listener;
  // Last, so that they stop (and their jobs end) before the rest goes.
  std::unique_ptr<WorkerPool> page_workers;
  std::unique_ptr<WorkerPool> display_workers;
};

DisplayServer::DisplayServer(Answer answer, Panel panel)
    : impl_(std::make_unique<Impl>(answer, std::move(panel))) {
  httplib::Server& http = impl_->http;
  // httplib answers an overlong request line (over 8192 bytes) itself, 414,
  // before any handler; without a line the text would vanish unseen.
  http.set_logger([this](const httplib::Request&, const httplib::Response& response) {
    if (response.status != 414) return;
    impl_->say("Odrzucono: żądanie dłuższe niż 8192 bajty (odpowiedź 414)");
  });
  // Every request, the display's "//&MSG=..." included, is sorted here:
  // httplib's routes are regular expressions, which recurse per character.
  http.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    impl_->handle(request, response);
    return httplib::Server::HandlerResponse::Handled;
  });
}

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
