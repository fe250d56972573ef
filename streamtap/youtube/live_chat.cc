#include "streamtap/youtube/live_chat.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "streamtap/youtube/chat_answer.h"
#include "streamtap/youtube/json_limits.h"
#include "streamtap/youtube/web_client.h"

namespace youtube {
namespace {

using Clock = Env::Clock;
using std::chrono::milliseconds;

// Far beyond real sizes (an answer is a few hundred kB at most), counted
// after decompression.
constexpr size_t ANSWER_MAX_BYTES = 16 << 20;
// At start-up, fresh tokens refused this many times in a row are reported.
constexpr int START_TOKEN_REFRESHES = 3;

// A chat page that holds no chat this reader can read: a stream whose chat
// is not open yet shows no chat at all.
class UnreadablePage : public PageTrouble {
 public:
  explicit UnreadablePage(const std::string& what) : PageTrouble(what, true) {}
};

const char* const CHAT_PAGE = "strony czatu";

}  // namespace

ChatPage get_chat_page(http::Client& client, const std::string& origin,
                       const std::string& video_id) {
  const http::Response response = get_page(client, origin, chat_page_path(video_id), CHAT_PAGE);
  ChatPage page = read_chat_page(response.body, response.final_url);
  if (page.kind == ChatPage::Kind::kRefused) throw PageTrouble(refusal_message(page.refusal), true);
  if (page.kind == ChatPage::Kind::kLive && page.config.client_version.empty()) {
    page.kind = ChatPage::Kind::kUnreadable;
    page.reason = "no client version on the page";
  }
  return page;
}

LiveChat::LiveChat(const std::string& video_id, Env& env, LiveChatOptions options)
    : video_id_(video_id),
      env_(&env),
      options_(std::move(options)),
      client_(http_options(options_.timeout_seconds, options_.deadline_seconds)),
      remembered_(options_.remembered_ids),
      retries_(env, options_.retries),
      ended_wait_(options_.retries.first_backoff) {
  if (video_id_.empty()) throw LiveChatError("Nie podano identyfikatora filmu.");
  next_attempt_ = now();
}

LiveChat LiveChat::open(const std::string& video_id, Env& env, LiveChatOptions options) {
  LiveChat chat(video_id, env, std::move(options));
  // The first answer repeats recent history: the chat counts as opened once
  // that answer has been read, so that every later message is delivered.
  while (!chat.started()) chat.fetch();
  return chat;
}

LiveChat LiveChat::open(const std::string& video_id, ChatPage page, Env& env,
                        LiveChatOptions options) {
  LiveChat chat(video_id, env, std::move(options));
  std::vector<ChatItem> history;
  chat.enter(Phase::kStarting);
  chat.adopt_page(std::move(page), history);
  while (!chat.started()) chat.fetch();
  return chat;
}

void LiveChat::enter(Phase phase) { phase_ = phase; }

bool LiveChat::started() const {
  return phase_ == Phase::kRunning || phase_ == Phase::kReopening || phase_ == Phase::kEnded;
}

bool LiveChat::alive() const { return phase_ != Phase::kEnded; }

Env::Clock::time_point LiveChat::next_poll_due() const {
  return std::min(next_attempt_, retries_.tell_due());
}

std::vector<ChatItem> LiveChat::fetch() {
  std::vector<ChatItem> out;
  if (phase_ == Phase::kEnded) return out;
  env_->sleep_until(next_poll_due());
  retries_.tell_if_due();
  if (now() < next_attempt_) return out;
  if (phase_ == Phase::kOpening || phase_ == Phase::kReopening) {
    reopen(out);
    if (phase_ != Phase::kStarting && phase_ != Phase::kRunning) return out;
  }
  poll(out);
  return out;
}

ChatPage LiveChat::load_page() {
  ChatPage page = get_chat_page(client_, options_.origin, video_id_);
  if (page.kind == ChatPage::Kind::kUnreadable) {
    throw UnreadablePage(not_understood(CHAT_PAGE, page.reason));
  }
  return page;
}

ChatPage LiveChat::open_page() {
  ChatPage page;
  try {
    page = load_page();
  } catch (const UnreadablePage& e) {
    throw LiveChatError(e.what(), LiveChatError::Kind::kNoChat);
  } catch (const PageTrouble& e) {
    if (e.status() == 404) {
      throw LiveChatError("Film " + video_id_ + " nie istnieje (YouTube: HTTP 404).");
    }
    if (!e.definite()) throw;
    throw LiveChatError(e.what());
  }
  if (page.kind == ChatPage::Kind::kReplay) {
    throw LiveChatError("Transmisja " + video_id_ +
                            " już się zakończyła: jej czat jest tylko powtórką.",
                        LiveChatError::Kind::kEnded);
  }
  if (page.kind == ChatPage::Kind::kNoChat) {
    if (page.reason.empty()) {
      throw LiveChatError("Film " + video_id_ +
                              " nie ma czatu na żywo (to nie transmisja na żywo albo czat "
                              "jest wyłączony).",
                          LiveChatError::Kind::kNoChat);
    }
    std::string reason = page.reason;
    std::replace(reason.begin(), reason.end(), '\n', ' ');  // the report is one line
    throw LiveChatError("Czat na żywo filmu " + video_id_ + " jest niedostępny. YouTube: „" +
                            reason + "”",
                        LiveChatError::Kind::kNoChat);
  }
  return page;
}

void LiveChat::adopt_page(ChatPage page, std::vector<ChatItem>& out) {
  config_ = std::move(page.config);
  token_ = std::move(page.token);
  // Until the first answer has been skipped the chat counts as not yet
  // opened: nothing from before may slip through.
  if (next_batch_ == Batch::kHistoryOnly) {
    take(std::move(page.history), next_batch_, out);
    return;
  }
  // On a re-open the reload answer repeats what the page shows: catching up
  // from one copy only keeps the second from finding ids the first pushed out
  // of the bounded memory.
  catch_up();
}

void LiveChat::reopen(std::vector<ChatItem>& out) {
  const Clock::time_point start = now();
  ChatPage page;
  if (phase_ == Phase::kOpening) {
    try {
      page = open_page();
    } catch (const PageTrouble& e) {
      failed(e.what(), start, e.retry_after());  // the network or YouTube, not the chat
      return;
    }
  } else {
    try {
      page = load_page();
    } catch (const PageTrouble& e) {
      // A page that cannot be had or read does not end the chat.
      failed(e.what(), start, e.retry_after());
      return;
    }
    if (page.kind != ChatPage::Kind::kLive) {
      enter(Phase::kEnded);  // the page says so: a replay, or YouTube's message instead of the chat
      return;
    }
  }
  enter(phase_ == Phase::kOpening ? Phase::kStarting : Phase::kRunning);
  empty_since_.reset();
  adopt_page(std::move(page), out);
}

void LiveChat::poll(std::vector<ChatItem>& out) {
  const Clock::time_point start = now();
  http::Response response;
  try {
    client_.set_max_body_bytes(ANSWER_MAX_BYTES);
    response = client_.post(poll_url(), poll_body(), "application/json");
  } catch (const http::Error& e) {
    failed(std::string("Błąd połączenia z YouTube: ") + e.what(), start);
    return;
  }
  if (response.status == 400 || response.status == 403 || response.status == 404) {
    // The token has gone stale and only the page can issue a fresh one. A
    // 403 may also be rate limiting: refusals go on with growing waits.
    if (!started()) {
      enter(Phase::kOpening);
      if (++start_refreshes_ > START_TOKEN_REFRESHES) {
        throw LiveChatError("YouTube odrzuca token czatu także po ponownym otwarciu strony: " +
                            describe_status(response) + ".");
      }
      next_attempt_ = now();
      return;
    }
    enter(Phase::kReopening);
    failed("YouTube odrzucił token czatu (" + describe_status(response) +
               "); otwieram czat ponownie.",
           start, retry_after_of(response));
    return;
  }
  if (response.status != 200) {
    failed("YouTube odpowiedział błędem: " + describe_status(response) + ".", start,
           retry_after_of(response));
    return;
  }
  ChatAnswer answer;
  try {
    answer = parse_chat_answer(response.body);
  } catch (const ParseError& e) {
    failed(std::string("Nieczytelna odpowiedź YouTube: ") + e.what() + ".", start);
    return;
  }
  response = http::Response();  // the body is read: let it go before the items are handled
  succeeded();
  enter(Phase::kRunning);

  const bool had_items = !answer.items.empty();
  const Batch batch = next_batch_;
  take(std::move(answer.items), batch, out);
  next_batch_ = Batch::kNew;
  if (answer.may_have_ended) {
    // Also seen mid-stream: only the page can confirm the end. While it
    // shows the chat live, each re-open waits longer.
    enter(Phase::kReopening);
    next_attempt_ = start + ended_wait_;
    ended_wait_ = std::min(ended_wait_ * 2, options_.retries.max_backoff);
    return;
  }
  // The answer to a fresh page's token proves little; a later one is live.
  if (batch != Batch::kCatchUp) ended_wait_ = options_.retries.first_backoff;
  // A reload answer repeats recent history.
  if (answer.token_kind == TokenKind::kReload) catch_up();
  token_ = std::move(answer.next_token);
  const milliseconds wait =
      std::max(options_.min_poll_interval,
               std::min(milliseconds(answer.timeout_ms), options_.max_poll_interval));
  next_attempt_ = start + wait;

  // A token YouTube accepts but never feeds again looks like a quiet chat.
  if (had_items) {
    empty_since_.reset();
  } else if (!empty_since_) {
    empty_since_ = start;
  } else if (now() - *empty_since_ >= options_.stall_refresh_after) {
    enter(Phase::kReopening);
  }
}

void LiveChat::catch_up() {
  // History that has left the bounded memory must not come again; anything
  // newer than what is still remembered may be a message not yet delivered,
  // whatever its place among the timestamps seen.
  next_batch_ = Batch::kCatchUp;
  cutoff_usec_ = remembered_.oldest_timestamp();
}

void LiveChat::take(std::vector<ChatItem> items, Batch batch, std::vector<ChatItem>& out) {
  for (ChatItem& item : items) {
    if (item.kind != ChatItem::Kind::kMessage) {
      take_removal(std::move(item), batch, out);
      continue;
    }
    if (!item.id.empty() && remembered_.contains(item.id)) continue;
    if (batch == Batch::kCatchUp && item.timestamp_usec != 0 &&
        item.timestamp_usec < cutoff_usec_) {
      continue;
    }
    if (!item.id.empty()) remembered_.add(item.id, item.timestamp_usec);
    if (batch != Batch::kHistoryOnly) out.push_back(std::move(item));
  }
}

void LiveChat::take_removal(ChatItem item, Batch batch, std::vector<ChatItem>& out) {
  // A removal has no id of its own and reload answers repeat it. A message
  // is deleted once, so each deletion is told once; a viewer hidden again
  // later is news, so only a catch-up skips a hiding already told.
  const bool deleted = item.kind == ChatItem::Kind::kDeleted;
  const std::string key = (deleted ? "deleted " + item.id : "hidden " + item.author.channel_id);
  const bool told = !removals_.add(key, 0);
  if (batch == Batch::kHistoryOnly) return;
  if (told && (deleted || batch == Batch::kCatchUp)) return;
  out.push_back(std::move(item));
}

void LiveChat::succeeded() { retries_.succeeded(started() ? "; czat jest czytany dalej" : ""); }

void LiveChat::failed(const std::string& why, Clock::time_point attempt_start,
                      std::chrono::seconds retry_after) {
  next_attempt_ = retries_.failed(why, attempt_start, retry_after);
  if (retries_.failing_for() >= options_.give_up_after) {
    throw LiveChatError(retries_.failing_words() + ". Ostatni błąd: " + why,
                        LiveChatError::Kind::kLasting);
  }
}

LiveChat::Clock::time_point LiveChat::now() const { return env_->now(); }

std::string LiveChat::poll_url() const {
  std::string url = options_.origin + "/youtubei/v1/live_chat/get_live_chat?prettyPrint=false";
  if (!config_.api_key.empty()) url += "&key=" + http::escape(config_.api_key);
  return url;
}

std::string LiveChat::poll_body() const {
  nlohmann::json client = {
      {"clientName", config_.client_name}, {"clientVersion", config_.client_version}, {"hl", "en"}};
  if (!config_.visitor_data.empty()) client["visitorData"] = config_.visitor_data;
  nlohmann::json body = {{"context", {{"client", client}}}, {"continuation", token_}};
  return body.dump();
}

}  // namespace youtube
