#include "ledsim/server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "ledsim/connections.h"
#include "ledsim/http_head.h"
#include "ledsim/page.h"
#include "ledsim/request.h"
#include "shared/console.h"
#include "shared/platform.h"

// ledsim speaks its HTTP itself, end to end: connections.cc accepts
// connections and reads each head bounded in size and time; here a whole
// head is checked, routed and answered. It serves a handful of GET/HEAD routes,
// never reads a body and never answers part of anything, so no header's
// value is looked at: nothing a client sends reaches a parser ledsim does
// not own.
namespace ledsim {
namespace {

using namespace std::chrono_literals;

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

// Each open page holds a page worker for its event stream; the cap on those
// leaves workers for loading pages. Some places only this computer's own
// pages may take (is_own_address), and any one address of the network only
// a few, so that peers on the network cannot take every place from the
// browser and the video mixer on this computer.
const int MAX_EVENT_STREAMS = 20;
const int EVENT_STREAMS_KEPT_FOR_OWN = 8;
const int MAX_EVENT_STREAMS_PER_PEER = 4;
const size_t PAGE_WORKERS = MAX_EVENT_STREAMS + 4;
const size_t PAGE_WORKERS_KEPT_FOR_OWN = EVENT_STREAMS_KEPT_FOR_OWN + 2;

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
  static void answer_with(const Request& request, bool head_only, int status,
                          std::string_view content_type, std::string_view body,
                          std::string_view extra_headers = {}) {
    const std::string head = answer_head(status, content_type, body.size(), extra_headers);
    if (write_all(request.socket, head) && !head_only) write_all(request.socket, body);
  }

  static void plain_answer_with(const Request& request, bool head_only, int status,
                                std::string_view extra_headers = {}) {
    std::string answer = plain_answer(status, extra_headers);
    if (head_only) answer.resize(answer.find("\r\n\r\n") + 4);
    write_all(request.socket, answer);
  }

  void serve_display_request(const Request& request, bool head_only) {
    const std::optional<std::string> text = display_text(request.target);
    if (!text) {
      say("Odrzucono: " + request.target + " (oczekiwano //&MSG=.../&)");
      plain_answer_with(request, head_only, 400);
      return;
    }
    show(*text);
    switch (answer) {
      case Answer::kReset:
        // Closing with a zero linger time sends RST instead of FIN.
        platform::reset_on_close(request.socket);
        return;
      case Answer::kHang:
        hang(request.socket, stopping);
        return;
      default:
        plain_answer_with(request, head_only, display_status(answer));
    }
  }

  // The full page, or (`panel_only`) the panel alone for a video mixer.
  void serve_page(const Request& request, bool panel_only, bool head_only) {
    std::string page(page_html());
    const size_t at = page.find(STATE_PLACEHOLDER);
    if (at != std::string::npos) {
      page.replace(at, std::string_view(STATE_PLACEHOLDER).size(), *current_state());
    }
    const size_t view = page.find(VIEW_PLACEHOLDER);
    if (panel_only && view != std::string::npos) {
      page.replace(view, std::string_view(VIEW_PLACEHOLDER).size(), "\"panel\"");
    }
    answer_with(request, head_only, 200, "text/html; charset=utf-8", page,
                "Cache-Control: no-store\r\n");
  }

  // Takes a place for an event stream from `peer`, if one is left.
  bool open_stream(const std::string& peer) {
    const bool own = is_own_address(peer);
    std::lock_guard<std::mutex> lock(mutex);
    int& mine = streams_by_peer[peer];
    if (event_streams >= MAX_EVENT_STREAMS ||
        (!own && (mine >= MAX_EVENT_STREAMS_PER_PEER ||
                  network_streams >= MAX_EVENT_STREAMS - EVENT_STREAMS_KEPT_FOR_OWN))) {
      if (mine == 0) streams_by_peer.erase(peer);
      return false;
    }
    ++event_streams;
    if (!own) ++network_streams;
    ++mine;
    return true;
  }

  void close_stream(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex);
    --event_streams;
    if (!is_own_address(peer)) --network_streams;
    if (--streams_by_peer[peer] == 0) streams_by_peer.erase(peer);
  }

  // Server-Sent Events: the whole state at once, then again on every change,
  // until the browser leaves (a heartbeat now and then finds out) or the
  // server stops. HEAD gets the head alone and takes no place.
  void serve_events(const Request& request, bool head_only) {
    if (head_only) {
      write_all(request.socket, EVENTS_HEAD);
      return;
    }
    if (!open_stream(request.peer)) {
      // Browsers do not retry an event stream that got an error; the page
      // tries again by itself, waiting longer each time.
      plain_answer_with(request, false, 503);
      return;
    }
    uint64_t seen = 0;
    bool open = write_all(request.socket, EVENTS_HEAD);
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
      open = now ? write_all(request.socket, "data: " + *now + "\n\n")
                 : write_all(request.socket, ": heartbeat\n\n");
    }
    close_stream(request.peer);
  }

  // On a worker: answers the request, then closes the connection.
  void serve(const Request& request) {
    const bool head_only = request.method == "HEAD";
    if (request.method != "GET" && !head_only) {
      plain_answer_with(request, false, 405, "Allow: GET, HEAD\r\n");
    } else if (is_display_request(request.target)) {
      serve_display_request(request, head_only);
    } else if (target_path(request.target) == EVENTS_PATH) {
      serve_events(request, head_only);
    } else {
      serve_page(request, target_path(request.target) == PANEL_PATH, head_only);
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
  int network_streams = 0;  // of event_streams, those not from this computer
  std::map<std::string, int> streams_by_peer;
  // Last, so that its workers stop (and their jobs end) before the rest goes.
  Connections connections{PAGE_WORKERS, PAGE_WORKERS_KEPT_FOR_OWN, stopping,
                          [this](const Request& request) { serve(request); },
                          [this](const std::string& line) { say(line); }};
};

DisplayServer::DisplayServer(Answer answer, Panel panel)
    : impl_(std::make_unique<Impl>(answer, std::move(panel))) {}

DisplayServer::~DisplayServer() {
  stop();
}

int DisplayServer::bind(const std::string& host, int port) {
  std::string address = host;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  const int bound = impl_->connections.listen(address, port);
  if (bound < 0) {
    throw std::runtime_error("nie można nasłuchiwać na " + host + ":" + std::to_string(port) +
                             " (port zajęty albo adres nie należy do tego komputera)");
  }
  return bound;
}

void DisplayServer::run() {
  impl_->connections.run();
}

void DisplayServer::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
}

}  // namespace ledsim
