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
// answered 503 and goes: a crowd from one peer cannot push out another's,
// and no one on the network pushes out this computer's own.
const size_t MAX_OPEN_HEADS = 512;
// Display requests have workers of their own, so that they never wait
// behind pages, and some of those only this computer's own requests may
// take, so that the bridges beside ledsim are answered through any flood
// from the network. A request that finds its workers busy and its queue
// full is answered 503 at once.
const size_t DISPLAY_WORKERS = 6;
const size_t DISPLAY_WORKERS_KEPT_FOR_OWN = 2;
const size_t QUEUE_LENGTH = 16;  // of each pool, for each of the two kinds of address
// When accept fails with a connection waiting (out of descriptors), the
// listener rests this long instead of being polled at once again.
constexpr auto ACCEPT_BACKOFF = 250ms;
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

// A fixed set of threads taking jobs from two bounded queues: one for this
// computer's own requests, which go first and may take every thread, and
// one for the network's, which may take all but `kept_for_own` threads.
class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t kept_for_own, size_t max_waiting)
      : threads_for_network_(threads - std::min(threads, kept_for_own)),
        max_waiting_(max_waiting) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  // Waits for the jobs under way; those still waiting are dropped.
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      own_jobs_.clear();
      network_jobs_.clear();
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` unless every worker it may take is busy and its queue is
  // full.
  bool try_submit(bool own, std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const size_t idle = threads_.size() - running_;
      const size_t free = own ? idle
                              : std::min(idle, threads_for_network_ - network_running_);
      std::deque<std::function<void()>>& jobs = own ? own_jobs_ : network_jobs_;
      if (done_ || jobs.size() >= free + max_waiting_) return false;
      jobs.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }

 private:
  bool network_job_may_start() const {
    return !network_jobs_.empty() && network_running_ < threads_for_network_;
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return done_ || !own_jobs_.empty() || network_job_may_start(); });
      if (done_) return;
      const bool own = !own_jobs_.empty();
      std::deque<std::function<void()>>& jobs = own ? own_jobs_ : network_jobs_;
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      ++running_;
      if (!own) ++network_running_;
      lock.unlock();
      job();
      lock.lock();
      --running_;
      if (!own) --network_running_;
      // A network job held back by the cap is this thread's next, as the
      // loop finds.
    }
  }

  const size_t threads_for_network_;
  const size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> own_jobs_;
  std::deque<std::function<void()>> network_jobs_;
  size_t running_ = 0;
  size_t network_running_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// A connection on its way in: its head as read so far.
struct Incoming {
  platform::Socket socket;
  std::string peer;
  bool own;  // is_own_address(peer)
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

bool is_own_address(std::string_view address) {
  return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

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
  Impl(size_t page_workers, size_t page_workers_kept_for_own, const std::atomic<bool>& stopping,
       Serve serve, Say say)
      : page_worker_count(page_workers),
        page_workers_kept_for_own(page_workers_kept_for_own),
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
    if (pool.try_submit(incoming.own, [this, request] { serve(*request); })) return;
    answer_at_once(request->socket, 503);
    if (display) {
      say("Odrzucono: " + display_text(request->target).value_or(request->target) +
          " (odpowiedź 503: za dużo żądań naraz)");
    }
  }

  // Answers 503 to a connection that must go for want of slots, with a
  // line for a display request and for any of this computer's (a bridge's
  // request may not have come yet); the network's others go unsaid, so
  // that a crowd of them cannot flood the console.
  void turn_away(const Incoming& going) {
    answer_at_once(going.socket, 503);
    const bool display = is_display_request(target_so_far(going.head));
    if (display || going.own) {
      say(std::string("Odrzucono: niedokończone żądanie ") + (display ? "wyświetlacza " : "") +
          "od " + going.peer + " (odpowiedź 503: za dużo połączeń naraz)");
    }
  }

  // Makes room for a head from this computer (`own`) or the network: of the
  // connections it may push out, the oldest of the address that holds the
  // most goes. The network's may push out only the network's; returns
  // false when there is none.
  bool make_room(std::deque<Incoming>& incoming, bool own) {
    std::map<std::string_view, size_t> held;
    size_t most = 0;
    for (const Incoming& each : incoming) {
      if (own || !each.own) most = std::max(most, ++held[each.peer]);
    }
    if (most == 0) return false;
    const auto oldest = std::find_if(incoming.begin(), incoming.end(), [&](const Incoming& each) {
      const auto count = held.find(each.peer);
      return count != held.end() && count->second == most;
    });
    turn_away(*oldest);
    incoming.erase(oldest);
    return true;
  }

  // Takes a new connection in: its head at once if it has come whole,
  // else a slot to wait in, made if need be.
  void take_in(std::deque<Incoming>& incoming, Incoming newcomer) {
    if (!read_head(newcomer)) return;
    if (incoming.size() >= MAX_OPEN_HEADS && !make_room(incoming, newcomer.own)) {
      turn_away(newcomer);
      return;
    }
    incoming.push_back(std::move(newcomer));
  }

  void accept_and_read() {
    std::deque<Incoming> incoming;  // oldest first
    std::vector<platform::SocketWait> waits;
    Clock::time_point listener_rests_until;
    while (!stopping) {
      waits.clear();
      for (const Incoming& each : incoming) waits.push_back({&each.socket});
      const bool listening = Clock::now() >= listener_rests_until;
      if (listening) waits.push_back({&listener});
      platform::wait_sockets(waits, TICK);
      const auto now = Clock::now();
      std::deque<Incoming> waiting;
      for (size_t i = 0; i < incoming.size(); ++i) {
        if (waits[i].ready && !read_head(incoming[i])) continue;
        if (now >= incoming[i].deadline) {
          answer_at_once(incoming[i].socket, 408);
          continue;
        }
        waiting.push_back(std::move(incoming[i]));
      }
      incoming.swap(waiting);
      if (!listening || !waits.back().ready) continue;
      for (size_t n = 0; n < MAX_OPEN_HEADS; ++n) {
        std::string peer;
        platform::Socket socket = platform::accept_connection(listener, &peer);
        if (!socket.valid()) {
          // Readable yet nothing to take: out of descriptors, which only
          // connections ending gives back; polling it again at once would
          // spin.
          if (n == 0) listener_rests_until = now + ACCEPT_BACKOFF;
          break;
        }
        const bool own = is_own_address(peer);
        take_in(incoming, {std::move(socket), std::move(peer), own, std::string(),
                           now + HEAD_DEADLINE});
      }
    }
  }

  const size_t page_worker_count;
  const size_t page_workers_kept_for_own;
  const std::atomic<bool>& stopping;
  const Serve serve;
  const Say say;
  platform::Socket listener;
  std::unique_ptr<WorkerPool> page_workers;
  std::unique_ptr<WorkerPool> display_workers;
};

Connections::Connections(size_t page_workers, size_t page_workers_kept_for_own,
                         const std::atomic<bool>& stopping, Serve serve, Say say)
    : impl_(std::make_unique<Impl>(page_workers, page_workers_kept_for_own, stopping,
                                   std::move(serve), std::move(say))) {}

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
  impl_->display_workers =
      std::make_unique<WorkerPool>(DISPLAY_WORKERS, DISPLAY_WORKERS_KEPT_FOR_OWN, QUEUE_LENGTH);
  impl_->page_workers = std::make_unique<WorkerPool>(
      impl_->page_worker_count, impl_->page_workers_kept_for_own, QUEUE_LENGTH);
  impl_->accept_and_read();
}

}  // namespace ledsim
