// Reads the live chat of a YouTube stream through the endpoints of YouTube's
// own web client: opens the chat page, then polls for new messages, riding
// out network trouble and stale tokens, until the chat ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/env.h"
#include "shared/http.h"
#include "streamtap/youtube/chat_item.h"
#include "streamtap/youtube/chat_page.h"
#include "streamtap/youtube/remembered_ids.h"
#include "streamtap/youtube/retries.h"
#include "streamtap/youtube/web_client.h"

namespace youtube {

struct LiveChatOptions {
  std::string origin = "https://www.youtube.com";
  // The server's suggested wait between polls is clamped to this range.
  std::chrono::milliseconds min_poll_interval{1000}, max_poll_interval{5000};
  // Waits after a failure, and trouble told. The same growing waits pace
  // re-opens for answers that say the chat may have ended while its page
  // still shows it live.
  RetryOptions retries;
  // Failures lasting this long without one good answer are reported; stale
  // tokens that fresh pages do not mend count as failures.
  std::chrono::milliseconds give_up_after{std::chrono::minutes(10)};
  // Empty answers for this long: the token is refreshed from the page.
  std::chrono::milliseconds stall_refresh_after{std::chrono::minutes(5)};
  int timeout_seconds = 10;   // connect and each wait for data
  int deadline_seconds = 30;  // each exchange with YouTube as a whole
  size_t remembered_ids = 20000;  // bound of the memory of seen ids
};

class LiveChatError : public std::runtime_error {
 public:
  enum class Kind {
    kOther,
    // The chat page showed YouTube's message instead of a chat: the video is
    // no stream, its chat is off, or the stream has not opened its chat yet.
    kNoChat,
    kEnded,    // the stream has ended: its chat is a replay
    kLasting,  // failures lasted give_up_after
  };
  explicit LiveChatError(const std::string& what, Kind kind = Kind::kOther)
      : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }
  bool no_chat() const { return kind_ == Kind::kNoChat; }

 private:
  Kind kind_;
};

// Fetches and reads the chat page of `video_id` with `client`. Throws
// PageTrouble as get_page does, and for YouTube's refusal; a live chat
// without the client settings a poll needs comes back kUnreadable.
ChatPage get_chat_page(http::Client& client, const std::string& origin,
                       const std::string& video_id);

// Owns one http::Client (keep_alive) for all requests. Not thread-safe.
class LiveChat {
 public:
  // Opens the live chat of the video, blocking while YouTube answers; throws LiveChatError with one clear
  // Polish line when it cannot: the video does not exist, it has no live
  // chat or the chat is disabled (with YouTube's own reason), the stream has
  // ended, YouTube refused (consent page, bot check), YouTube's page was not
  // understood, or failures lasted give_up_after. Network failures,
  // time-outs, 5xx and 429 answers are ridden out (and told) as fetch()
  // does, for the page as for the first poll. Returns once the chat's
  // recent history has been read and set aside: messages and removals from
  // before are never delivered, all later ones are. Waits are measured and
  // made on env's clock, which must outlive the chat. Failures that last
  // give_up_after are thrown as kLasting.
  static LiveChat open(const std::string& video_id, Env& env, LiveChatOptions options = {});
  // The same from its chat page, already fetched and found live
  // (get_chat_page), which is not fetched again.
  static LiveChat open(const std::string& video_id, ChatPage page, Env& env,
                       LiveChatOptions options = {});
  LiveChat(LiveChat&&) = default;
  LiveChat& operator=(LiveChat&&) = default;
  LiveChat(const LiveChat&) = delete;
  LiveChat& operator=(const LiveChat&) = delete;

  // False once the chat has ended, as confirmed by the chat page: a replay,
  // or YouTube's message in place of the chat.
  bool alive() const;

  // Waits until the next poll is due, then returns the messages that are new
  // since the last call, in chat order, each once; may be empty (a quiet
  // chat, a failure being ridden out, a token being refreshed). The chat's
  // removals come among them in chat order (kDeleted, kAuthorHidden), also
  // of messages delivered earlier or never seen; a repeat of one already
  // told is left out, except a viewer hidden again in new chat. Returns an
  // empty batch at once when the chat is no longer alive, or when it woke
  // only to tell of lasting trouble. Throws LiveChatError (kLasting) only
  // when failures (network, server, refused tokens, a page that cannot be
  // read) have lasted give_up_after.
  std::vector<ChatItem> fetch();

  // When the next fetch() is due (on the env's clock): it waits until then,
  // so a caller with work due sooner does that first.
  Env::Clock::time_point next_poll_due() const;

 private:
  using Clock = Env::Clock;
  // Removals are rare beside messages; this many cover any reload's history.
  static constexpr size_t REMEMBERED_REMOVALS = 1000;
  // Where the reader stands; only enter() changes it.
  enum class Phase {
    kOpening,     // at start-up, the page is to be read (again, after a refused token)
    kStarting,    // the page is read, its first answer not yet
    kRunning,     // a poll has been answered
    kReopening,   // running, but the next poll needs a fresh page
    kEnded,       // the page confirmed the end of the chat
  };
  // How the next successful poll answer's items are treated.
  enum class Batch {
    kNew,          // deliver every item not delivered yet
    kHistoryOnly,  // the first answer after opening: remember, deliver none
    kCatchUp,      // after a re-open: as kNew, but not items older than cutoff_usec_
  };
  LiveChat(const std::string& video_id, Env& env, LiveChatOptions options);
  void enter(Phase phase);
  bool started() const;  // a poll has been answered
  // Fetches and reads the chat page: a live chat, a replay or YouTube's
  // message. Anything else is thrown as PageTrouble.
  ChatPage load_page();
  // load_page() at start-up: every problem is a LiveChatError.
  ChatPage open_page();
  void adopt_page(ChatPage page, std::vector<ChatItem>& out);
  void reopen(std::vector<ChatItem>& out);
  void poll(std::vector<ChatItem>& out);
  void catch_up();
  void take(std::vector<ChatItem> items, Batch batch, std::vector<ChatItem>& out);
  void take_removal(ChatItem item, Batch batch, std::vector<ChatItem>& out);
  void succeeded();
  void failed(const std::string& why, Clock::time_point attempt_start,
              std::chrono::seconds retry_after = std::chrono::seconds(0));
  Clock::time_point now() const;
  std::string poll_url() const;
  std::string poll_body() const;

  std::string video_id_;
  Env* env_;
  LiveChatOptions options_;
  http::Client client_;
  PageConfig config_;
  std::string token_;
  Phase phase_ = Phase::kOpening;
  Batch next_batch_ = Batch::kHistoryOnly;
  long long cutoff_usec_ = 0;
  int start_refreshes_ = 0;
  RememberedIds remembered_;  // messages delivered (or set aside as history)
  // Removals told (or set aside), kept apart: they never mark a message.
  RememberedIds removals_{REMEMBERED_REMOVALS};

  Retries retries_;
  Clock::time_point next_attempt_;
  std::chrono::milliseconds ended_wait_;  // before re-opening for a possible end
  std::optional<Clock::time_point> empty_since_;
};

}  // namespace youtube
