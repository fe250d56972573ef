// A fake YouTube live chat for tests and benchmarks: the chat page and the
// poll endpoint of YouTube's web client, over a chat that the test writes to.
// Tokens carry the page generation that issued them ("live.G.P": next item P,
// "reload.G", "top.G"), so that a test can make every earlier token
// stale at once.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_http_server.h"

namespace testing_fakes {

// An answer with `body` as its JSON text, as YouTube's endpoints give.
Reply json_reply(int status, const nlohmann::json& body);
// YouTube's error answer with `status` (400, 403, 404, 429, 500, 503) and
// the word it gives for it.
Reply youtube_error(int status);

class FakeYouTube {
 public:
  // How a poll answer misbehaves; kNone serves the chat. kNoContinuation
  // serves it without a continuation, as when the chat may have ended.
  enum class Fault {
    kNone, kStatus500, kStatus429, kReset, kHang, kTruncated, kMalformed,
    kStaleToken, kNoContinuation,
  };
  // One poll answer of a script: a fault (kNone: the chat served) or a reply
  // given as it is. Both convert, so that a script reads as a list.
  struct Step {
    Step(Fault fault) : fault(fault) {}
    Step(Reply reply) : reply(std::move(reply)) {}
    Fault fault = Fault::kNone;
    std::optional<Reply> reply;
  };
  // What the chat page shows. kUnknownShape: neither a chat nor a message in
  // its initial data; kMissing: HTTP 404; kBotCheck: Google's bot check;
  // kHuge: a page beyond any real size; kUnavailable: HTTP 503.
  // kNotOpen: a stream whose chat is not open yet (no chat renderer at all).
  enum class Page {
    kLive, kReplay, kDisabled, kUnknownShape, kMissing, kBotCheck, kHuge, kUnavailable,
    kNotOpen,
  };
  // What the current video's watch page says of its stream (kPrivate: the
  // video was made private).
  enum class Stream { kOnAir, kUpcoming, kEnded, kNotStream, kPrivate };
  // What the channel's live page (Options::channel_path + "/live") serves:
  // the current video's watch page, the channel's own page, HTTP 404, a page
  // without the data a reader needs, HTTP 503, or a redirect (302) to the
  // location given to redirect_live_page().
  enum class LivePage { kStream, kChannelPage, kMissing, kUnreadable, kUnavailable, kRedirect };
  // One request, stamped by the clock given to log_with().
  struct Logged {
    std::string method;
    std::chrono::steady_clock::time_point at;
  };
  struct Options {
    std::string video_id = "abcDEF_-123";
    std::string channel_path = "/@kanal";  // the channel of every stream
    int timeout_ms = 1000;        // the server's guidance sent with each token
    size_t max_batch = 100000;    // items per poll answer at most
    size_t history = 20;          // items in the page and a reload answer
    size_t retained = 0;          // items kept for polls; 0: all (older: 400)
    // Each posted message padded to about this many bytes of JSON, as real
    // ones are by author photos, badges and menus; 0: no padding.
    size_t action_bytes = 0;
    ServerOptions server;         // port 443 and a certificate for HTTPS
  };

  explicit FakeYouTube(Options options);
  FakeYouTube() : FakeYouTube(Options()) {}
  ~FakeYouTube();

  // "http://127.0.0.1:PORT" (or https), for the reader's origin.
  std::string origin() const;
  const Server& server() const { return *server_; }

  // Who writes a message, and the badges YouTube shows beside the name.
  struct Author {
    std::string name = "viewer";
    std::string channel_id;  // none when empty
    bool owner = false;
    bool moderator = false;
    bool member = false;  // the channel's own badge picture
    bool verified = false;
  };

  // Adds a text message to the chat now; returns its id. Each item gets a
  // timestamp later than the one before, or `timestamp_usec` when not 0.
  std::string post(const std::string& text, long long timestamp_usec = 0);
  // Adds a chat item of any renderer with `fields`, its id and timestamp
  // filled in as post() does; returns the id.
  std::string add(const std::string& renderer, nlohmann::json fields,
                  long long timestamp_usec = 0);
  // Adds a raw chat action that is not a message.
  void add_action(const nlohmann::json& action);
  // The same from `author`; `paid` makes it a Super Chat.
  std::string post(const Author& author, const std::string& text, bool paid = false);
  // A moderator deletes a message: the action YouTube sends now
  // (removeChatItemAction), or with `mark` the one it sent before
  // (markChatItemAsDeletedAction).
  void delete_message(const std::string& id, bool mark = false);
  // A moderator hides a viewer (a timeout or a ban).
  void hide_author(const std::string& channel_id);
  // Adds a raw chat action (JSON text of one entry of "actions").
  void post_action(const std::string& action_json, bool counts_as_message);
  // The next poll answers are these steps, one each, in order, after any
  // scripted before.
  void script(std::vector<Step> steps);
  // Each poll the script does not answer gets `step`; at first Fault::kNone,
  // the chat served.
  void answer_other_polls(Step step);
  // Asked before each poll the script does not answer which fault it gets;
  // overrides answer_other_polls().
  void set_fault_source(std::function<Fault()> source);
  // While on, poll answers bring nothing posted since it was turned on: what
  // is posted meanwhile comes in one answer once it is off again.
  void hold_back(bool on);
  // From now on the chat has ended: polls get no live continuation and the
  // page shows `page`.
  void end_chat(Page page = Page::kReplay);
  // The page shows `page` from now on; the chat itself goes on.
  void set_page(Page page);
  // The current video's stream, as its watch page and the live page show it;
  // `scheduled_start` (seconds since the epoch, 0: none) for kUpcoming.
  void set_stream(Stream stream, long long scheduled_start = 0);
  void set_live_page(LivePage page);
  // The live page answers 302 to `location` from now on.
  void redirect_live_page(const std::string& location);
  // The channel's stream ends and a new one, `video_id`, goes on air with its
  // own chat open: the old video's chat page then shows a replay and its
  // watch page an ended stream. Tokens of the old chat go stale.
  void start_next_stream(const std::string& video_id);
  // Requests for the channel's live page, and for watch pages.
  size_t live_page_count() const;
  // Whether a live page carries the recent items (on by default).
  void set_page_shows_history(bool shows);
  // Recent items on the page and in a reload answer (Options::history).
  void set_history(size_t items);
  // Stamps each request with `now()` from now on, for log().
  void log_with(std::function<std::chrono::steady_clock::time_point()> now);
  std::vector<Logged> log() const;
  // Tokens issued so far get HTTP 400 or, if `silently`, empty answers
  // forever; a fresh page issues good ones.
  void expire_tokens(bool silently);
  // Called just before each poll answer leaves (benchmarks time stamps).
  void on_poll_answer(std::function<void(size_t first, size_t count)> hook);

  size_t poll_count() const;
  size_t page_count() const;
  size_t message_count() const;
  // Chat actions posted so far, and how many of the first of them some poll
  // answer has brought: the reader cannot be further behind than the gap.
  size_t action_count() const;
  size_t served_count() const;
  // Actions that no answer has brought and that a reload answer passed over
  // (it starts after them): what a reader behind by more than the history
  // has lost, as it would with YouTube.
  size_t passed_over_count() const;

 private:
  void append(std::string action);
  std::string add_locked(const std::string& renderer, nlohmann::json fields,
                         long long timestamp_usec);
  Reply handle(const Request& request);
  Reply page(Page shown) const;
  Reply watch_page(const std::string& video_id) const;
  Reply live_page() const;
  Reply poll(const Request& request);
  Step next_step();
  Reply serve(const Request& request, Fault fault);
  Reply answer(const std::string& actions, const std::string& next_token, bool top,
               bool continuation);

  Options options_;
  mutable std::mutex mutex_;
  std::deque<std::string> actions_;    // JSON of the retained actions, in order
  size_t dropped_ = 0;                 // actions no longer retained
  std::deque<Step> script_;
  Step other_polls_ = Fault::kNone;
  std::function<Fault()> fault_source_;
  std::function<void(size_t, size_t)> hook_;
  Page page_ = Page::kLive;
  Stream stream_ = Stream::kOnAir;
  long long scheduled_start_ = 0;
  LivePage live_page_ = LivePage::kStream;
  std::string live_page_location_;
  std::vector<std::string> past_videos_;
  size_t live_pages_ = 0;
  bool page_shows_history_ = true;
  size_t generation_ = 0;
  bool silent_ = false;
  std::function<std::chrono::steady_clock::time_point()> log_clock_;
  std::vector<Logged> log_;
  bool ended_ = false;
  std::optional<size_t> held_end_;  // hold_back: answers stop at this position
  size_t polls_ = 0;
  size_t pages_ = 0;
  size_t messages_ = 0;
  size_t served_ = 0;
  size_t passed_over_ = 0;
  std::unique_ptr<Server> server_;
};

}  // namespace testing_fakes
