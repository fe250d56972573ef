#include "ledsim/connections.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "ledsim/http_head.h"
#include "ledsim/request.h"

namespace ledsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
// behind pages. A request that finds its workers busy and their queue full
// is answered 503 at once.
const size_t DISPLAY_WORKERS = 4;
const size_t DISPLAY_QUEUE = 16;
const size_t PAGE_QUEUE = 16;
// Each write of an answer must go out within this; a client that reads
// nothing loses its connection.
constexpr auto WRITE_TIMEOUT = 5s;
constexpr auto HANG_LIMIT = std::chrono::minutes(10);
// How often the reading thread looks at the clock and at `stopping`.
constexpr auto TICK = 100ms;

// Waits until `socket` can be written to or read from, up to `deadline`.
bool wait_for(const platform::Socket& socket, bool for_write, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= 0ms) return false;
  std::vector<platform::SocketWait> waits = {{&socket, for_write}};
  platform::wait_sockets(waits, left);
  return waits[0].ready;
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
  std::string peer;
  std::string head;
  Clock::time_point deadline;
};

// Sends a short answer without waiting for the client, and lets the caller
// close the connection. One send: so few bytes fit any socket buffer that a
// client has not filled itself.
void send_at_once(const platform::Socket& socket, const std::string& answer) {
  platform::send_some(socket, answer.data(), answer.size());
}

// A bare status, at once.
void answer_at_once(const platform::Socket& socket, int status) {
  send_at_once(socket, answer_head(status, "", 0));
}

}  // namespace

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

void hang(const platform::Socket& socket, const std::atomic<bool>& stopping) {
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

struct Connections::Impl {
  Impl(size_t page_workers, const std::atomic<bool>& stopping, Serve serve, Say say)
      : page_worker_count(page_workers),
        stopping(stopping),
        serve(std::move(serve)),
        say(std::move(say)) {}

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

  // Gives a whole head in form to a worker, or answers it at once: its
  // refusal, or 503 when no worker can take it.
  void hand_on(Incoming& incoming) {
    const RequestHead head = parse_head(incoming.head);
    if (head.refusal != 0) {
      send_at_once(incoming.socket, plain_answer(head.refusal));
      return;
    }
    auto request = std::make_shared<Request>(Request{std::move(incoming.socket),
                                                     std::move(incoming.peer),
                                                     std::string(head.method),
                                                     std::string(head.target)});
    const bool display = is_display_request(request->target);
    WorkerPool& pool = display ? *display_workers : *page_workers;
    if (pool.try_submit([this, request] { serve(*request); })) return;
    answer_at_once(request->socket, 503);
    if (display) {
      say("Odrzucono: " + display_text(request->target).value_or(request->target) +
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
    if (is_display_request(target_so_far(oldest->head))) {
      say("Odrzucono: niedokończone żądanie wyświetlacza od " + oldest->peer +
          " (odpowiedź 503: za dużo połączeń naraz)");
    }
    incoming.erase(oldest);
  }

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

  const size_t page_worker_count;
  const std::atomic<bool>& stopping;
  const Serve serve;
  const Say say;
  platform::Socket listener;
  std::unique_ptr<WorkerPool> page_workers;
  std::unique_ptr<WorkerPool> display_workers;
};

Connections::Connections(size_t page_workers, const std::atomic<bool>& stopping, Serve serve,
                         Say say)
    : impl_(std::make_unique<Impl>(page_workers, stopping, std::move(serve), std::move(say))) {}

Connections::~Connections() {
  impl_->display_workers.reset();
  impl_->page_workers.reset();
}

int Connections::listen(const std::string& address, int port) {
  int bound = 0;
  impl_->listener = platform::listen_tcp(address, port, &bound);
  return impl_->listener.valid() ? bound : -1;
}

void Connections::run() {
  if (!impl_->listener.valid()) throw std::runtime_error("serwer nie nasłuchuje");
  impl_->display_workers = std::make_unique<WorkerPool>(DISPLAY_WORKERS, DISPLAY_QUEUE);
  impl_->page_workers = std::make_unique<WorkerPool>(impl_->page_worker_count, PAGE_QUEUE);
  impl_->accept_and_read();
}

}  // namespace ledsim
