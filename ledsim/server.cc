#include "ledsim/server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "ledsim/page.h"
#include "ledsim/request.h"
#include "shared/console.h"

namespace ledsim {
namespace {

using namespace std::chrono_literals;

const size_t HISTORY_LENGTH = 10;
const char* const EVENTS_PATH = "/events";
const char* const STATE_PLACEHOLDER = "/*LEDSIM_STATE*/null";
// A comment on an idle event stream now and then finds browsers that left.
constexpr auto HEARTBEAT = 5s;
// Each open page holds a worker for its event stream; the cap leaves
// workers free for the display requests, which must never wait behind pages.
const size_t WORKER_THREADS = 32;
const int MAX_EVENT_STREAMS = 20;
constexpr auto HANG_LIMIT = std::chrono::minutes(10);
const time_t READ_TIMEOUT_SECONDS = 5;
const time_t WRITE_TIMEOUT_SECONDS = 5;

// What the connection gets once the request has been handled. Set by the
// handler on the worker thread that serves the connection.
enum class Ending { kAnswer, kReset, kHang };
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

// Passes everything through, but once the handler has chosen to reset or
// hang, no byte of an answer reaches the client.
class GateStream : public httplib::Stream {
 public:
  explicit GateStream(httplib::Stream& inner) : inner_(inner) {}
  bool is_readable() const override { return inner_.is_readable(); }
  bool is_writable() const override {
    return connection_ending == Ending::kAnswer && inner_.is_writable();
  }
  ssize_t read(char* ptr, size_t size) override { return inner_.read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override {
    if (connection_ending != Ending::kAnswer) return -1;
    return inner_.write(ptr, size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    inner_.get_remote_ip_and_port(ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    inner_.get_local_ip_and_port(ip, port);
  }
  socket_t socket() const override { return inner_.socket(); }

 private:
  httplib::Stream& inner_;
};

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

// One request per connection, as the display serves them, so that the
// connection's ending (answer, reset or silence) is in this unit's hands.
// httplib lets a server override how it serves an accepted socket; its
// detail::process_client_socket, despite the name, just wraps any connected
// socket in its Stream, with the given time-outs, for process_request.
class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(const std::atomic<bool>& stopping) : stopping_(stopping) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    connection_ending = Ending::kAnswer;
    bool served = httplib::detail::process_client_socket(
        sock, READ_TIMEOUT_SECONDS, 0, WRITE_TIMEOUT_SECONDS, 0,
        [this](httplib::Stream& stream) {
          GateStream gate(stream);
          bool closed = false;
          return process_request(gate, true, closed, [](httplib::Request&) {});
        });
    if (connection_ending == Ending::kHang) hang(sock);
    if (connection_ending == Ending::kReset) {
      // Closing with a zero linger time sends RST instead of FIN.
      linger no_linger{};
      no_linger.l_onoff = 1;
      no_linger.l_linger = 0;
      served = setsockopt(sock, SOL_SOCKET, SO_LINGER,
                          reinterpret_cast<const char*>(&no_linger),
                          sizeof no_linger) == 0;
    }
    httplib::detail::close_socket(sock);
    return served;
  }

  // Keeps the connection open, silent, until the client gives up on it, the
  // server stops, or (for a client that never gives up) HANG_LIMIT passes.
  void hang(socket_t sock) {
    httplib::detail::process_client_socket(sock, 1, 0, 1, 0, [this](httplib::Stream& stream) {
      char buffer[512];
      const auto end = std::chrono::steady_clock::now() + HANG_LIMIT;
      while (!stopping_ && std::chrono::steady_clock::now() < end) {
        const auto start = std::chrono::steady_clock::now();
        const ssize_t n = stream.read(buffer, sizeof buffer);
        if (n == 0) break;  // the client closed it
        // A read that fails at once failed for good; a slow one timed out.
        if (n < 0 && std::chrono::steady_clock::now() - start < 500ms) break;
      }
      return true;
    });
  }

  const std::atomic<bool>& stopping_;
};

}  // namespace

struct DisplayServer::Impl {
  Impl(Answer a, Panel p) : answer(a), panel(std::move(p)), server(stopping) {}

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
      std::lock_guard<std::mutex> lock(mutex);
      console::write_line("Odrzucono: " + request.target +
                          " (oczekiwano //&MSG=.../&)");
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

  void handle_page(httplib::Response& response) {
    std::string page(page_html());
    const size_t at = page.find(STATE_PLACEHOLDER);
    if (at != std::string::npos) {
      std::lock_guard<std::mutex> lock(mutex);
      page.replace(at, std::string_view(STATE_PLACEHOLDER).size(), state_json());
    }
    response.set_header("Cache-Control", "no-store");
    response.set_content(page, "text/html; charset=utf-8");
  }

  // Server-Sent Events: the whole state at once, then again on every change.
  void handle_events(httplib::Response& response) {
    if (++event_streams > MAX_EVENT_STREAMS) {
      --event_streams;
      // The browser tries again by itself a few seconds later.
      response.status = 503;
      return;
    }
    auto seen = std::make_shared<uint64_t>(0);
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "text/event-stream", [this, seen](size_t, httplib::DataSink& sink) {
          std::string event;
          {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, HEARTBEAT,
                             [&] { return stopping || version != *seen; });
            if (stopping) return false;
            if (version != *seen) {
              *seen = version;
              event = "data: " + state_json() + "\n\n";
            } else {
              event = ": heartbeat\n\n";
            }
          }
          return sink.write(event.data(), event.size());
        },
        [this](bool) { --event_streams; });
  }

  void handle(const httplib::Request& request, httplib::Response& response) {
    if (is_display_request(request.target)) {
      handle_display_request(request, response);
    } else if (request.path == EVENTS_PATH) {
      handle_events(response);
    } else {
      handle_page(response);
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
  HttpServer server;
};

DisplayServer::DisplayServer(Answer answer, Panel panel)
    : impl_(std::make_unique<Impl>(answer, std::move(panel))) {
  httplib::Server& server = impl_->server;
  // httplib takes ownership of the queue it is given.
  server.new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
  server.set_read_timeout(READ_TIMEOUT_SECONDS);
  server.set_write_timeout(WRITE_TIMEOUT_SECONDS);
  server.set_socket_options([](socket_t sock) {
#ifndef _WIN32
    // Rebinding right after a restart is fine; sharing the port with a
    // running server is not (httplib's default, SO_REUSEPORT, would allow it).
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#else
    // Without it another program could bind the same port with SO_REUSEADDR
    // and take the display's requests.
    BOOL yes = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
#endif
  });
  // httplib answers an overlong request line (over 8192 bytes) itself, 414,
  // before any handler; without a line the text would vanish unseen.
  server.set_logger([this](const httplib::Request&, const httplib::Response& response) {
    if (response.status != 414) return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    console::write_line("Odrzucono: żądanie dłuższe niż 8192 bajty (odpowiedź 414)");
  });
  // Any target, the display's "//&MSG=..." included: this handler sorts them.
  server.Get("[\\s\\S]*", [this](const httplib::Request& request, httplib::Response& response) {
    impl_->handle(request, response);
  });
}

DisplayServer::~DisplayServer() { stop(); }

int DisplayServer::bind(const std::string& host, int port) {
  std::string address = host;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  const int bound = port == 0 ? impl_->server.bind_to_any_port(address)
                              : (impl_->server.bind_to_port(address, port) ? port : -1);
  if (bound <= 0) {
    throw std::runtime_error("nie można nasłuchiwać na " + host + ":" + std::to_string(port) +
                             " (port zajęty albo adres nie należy do tego komputera)");
  }
  return bound;
}

void DisplayServer::run() {
  if (!impl_->server.listen_after_bind() && !impl_->stopping) {
    throw std::runtime_error("serwer przestał nasłuchiwać");
  }
}

void DisplayServer::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
}

}  // namespace ledsim
