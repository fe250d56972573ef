// Reads the live chat of a YouTube stream through the endpoints of YouTube's
// own web client: opens the chat page, then polls for new messages, riding
// out network trouble and stale tokens, until the chat ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "shared/http.h"
#include "streamtap/youtube/chat_item.h"
#include "streamtap/youtube/chat_page.h"

namespace youtube {

struct LiveChatOptions {
  std::string origin = "https://www.youtube.com";
  // The server's suggested wait between polls is clamped to this range.
  std::chrono::milliseconds min_poll_interval{1000}, max_poll_interval{5000};
  // Waits after a failure: first_backoff, doubling up to max_backoff.
  std::chrono::milliseconds first_backoff{1000}, max_backoff{30000};
  // Failures lasting this long without one success are reported.
  std::chrono::milliseconds give_up_after{std::chrono::minutes(10)};
  // Empty answers for this long: the token is refreshed from the page.
  std::chrono::milliseconds stall_refresh_after{std::chrono::minutes(5)};
  int timeout_seconds = 10;       // connect and each wait for data
  size_t remembered_ids = 20000;  // bound of the delivered-id set
  // Rejected tokens (HTTP 400/403/404) replaced by a fresh page in a row
  // before the rejection is reported.
  int max_token_refreshes = 3;
  // Told, in Polish, about each failure that is being ridden out; may be empty.
  std::function<void(const std::string&)> on_trouble;
};

class LiveChatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owns one http::Client (keep_alive) for all requests. Not thread-safe.
class LiveChat {
 public:
  // Opens the live chat of the video; throws LiveChatError with one clear
  // Polish line when it cannot: the video does not exist, it has no live
  // chat or the chat is disabled (with YouTube's own reason), the stream has
  // ended, YouTube refused (consent page, bot check), or YouTube could not be
  // reached. Returns once the chat's recent history has been read and set
  // aside: messages from before are never delivered, all later ones are.
  // Failures of that first poll are ridden out as fetch() does.
  explicit LiveChat(const std::string& video_id, LiveChatOptions options = {});
  LiveChat(const LiveChat&) = delete;
  LiveChat& operator=(const LiveChat&) = delete;

  // False once the chat has ended, as confirmed by the chat page.
  bool alive() const;

  // Waits until the next poll is due, then returns the messages that are new
  // since the last call, in chat order, each once; may be empty (a quiet
  // chat, a failure being ridden out, a token being refreshed). Returns an
  // empty batch at once when the chat is no longer alive. Throws
  // LiveChatError when failures have lasted give_up_after, when fresh tokens
  // keep being rejected, or when the video has disappeared.
  std::vector<ChatItem> fetch();

 private:
  // How the next successful poll answer's items are treated.
  enum class Batch {
    kNew,          // deliver every item not delivered yet
    kHistoryOnly,  // the first answer after opening: remember, deliver none
    kCatchUp,      // after a re-open: deliver only items newer than cutoff_usec_
  };
  // Fetches and reads the chat page. Throws LiveChatError if the video does
  // not exist; a problem worth retrying is thrown as another runtime_error.
  ChatPage load_page();
  void adopt_page(const ChatPage& page, std::vector<ChatItem>& out);
  void reopen(std::vector<ChatItem>& out);
  void poll(std::vector<ChatItem>& out);
  void take(std::vector<ChatItem> items, Batch batch, std::vector<ChatItem>& out);
  void remember(const std::string& id);
  void succeeded();
  void failed(const std::string& why, std::chrono::steady_clock::time_point attempt_start);
  std::string poll_url() const;
  std::string poll_body() const;

  std::string video_id_;
  LiveChatOptions options_;
  http::Client client_;
  PageConfig config_;
  std::string token_;
  bool alive_ = true;
  bool need_reopen_ = false;
  Batch next_batch_ = Batch::kHistoryOnly;
  long long cutoff_usec_ = 0;
  long long newest_usec_ = 0;
  int token_refreshes_ = 0;

  std::deque<std::string> delivered_order_;
  std::unordered_set<std::string> delivered_;

  std::chrono::steady_clock::time_point next_attempt_;
  std::chrono::milliseconds backoff_;
  std::optional<std::chrono::steady_clock::time_point> failing_since_;
  std::optional<std::chrono::steady_clock::time_point> empty_since_;
  std::minstd_rand jitter_;
};

}  // namespace youtube
