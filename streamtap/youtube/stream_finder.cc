#include "streamtap/youtube/stream_finder.h"

#include <algorithm>
#include <utility>

namespace youtube {
namespace {

// Streams a channel has ended, remembered so as not to open them again.
constexpr size_t REMEMBERED_ENDED = 100;

const char* const PAGES_READ_AGAIN = "Strony YouTube znów są odczytywane.";
const char* const CHAT_WHEN_OPEN = "; czat otworzę, gdy tylko będzie dostępny.";

std::string quoted(const std::string& title) { return title.empty() ? "" : " „" + title + "”"; }

}  // namespace

StreamFinder::StreamFinder(std::string page_path, std::string name, std::string video_id,
                           std::optional<LiveChatError> no_chat, Env& env,
                           LiveChatOptions options)
    : page_path_(std::move(page_path)),
      name_(std::move(name)),
      video_id_(std::move(video_id)),
      no_chat_(std::move(no_chat)),
      env_(&env),
      options_(std::move(options)),
      client_(http_options(options_)),
      retries_(env, options_, PAGES_READ_AGAIN),
      next_check_(env.now()) {}

StreamFinder StreamFinder::for_channel(const std::string& live_path, const std::string& name,
                                       Env& env, LiveChatOptions options) {
  return StreamFinder(live_path, name, "", std::nullopt, env, std::move(options));
}

StreamFinder StreamFinder::for_video(const std::string& video_id, LiveChatError no_chat,
                                     Env& env, LiveChatOptions options) {
  return StreamFinder("/watch?v=" + http::escape(video_id), "", video_id, std::move(no_chat),
                      env, std::move(options));
}

std::optional<std::string> StreamFinder::check() {
  env_->sleep_until(next_check_);
  const Clock::time_point start = env_->now();
  std::optional<std::string> found;
  try {
    found = look();
  } catch (const PageTrouble& e) {
    next_check_ = retries_.failed(e.what(), start, e.retry_after(), /*give_up=*/false);
    return std::nullopt;
  }
  retries_.succeeded();
  first_ = false;
  next_check_ = start + options_.stream_check_every;
  return found;
}

void StreamFinder::ended(const std::string& video_id) {
  ended_.push_back(video_id);
  if (ended_.size() > REMEMBERED_ENDED) ended_.pop_front();
  // Until another stream shows, the live page may still show this one: that
  // is the waiting told here, not news.
  tell("none", "Transmisja " + video_id + " się zakończyła; czekam na następną transmisję kanału " +
                   name_ + ".");
  next_check_ = env_->now() + options_.stream_check_every;
}

std::optional<std::string> StreamFinder::look() {
  const StreamPage stream = get_stream_page();
  retries_.succeeded();  // before what the page shows is told
  using Kind = StreamPage::Kind;
  const bool coming = stream.kind == Kind::kOnAir || stream.kind == Kind::kUpcoming;
  if (!video_id_.empty()) {
    if (stream.kind == Kind::kEnded) {
      throw LiveChatError("Transmisja " + video_id_ + " już się zakończyła.");
    }
    if (stream.kind == Kind::kUnavailable) {  // made private or removed
      throw LiveChatError("Film " + video_id_ + " jest niedostępny" +
                          (stream.reason.empty() ? "" : " (YouTube: „" + stream.reason + "”)") +
                          ".");
    }
    if (!coming) throw *no_chat_;
    return try_chat(stream);
  }
  if (!coming || std::find(ended_.begin(), ended_.end(), stream.video_id) != ended_.end()) {
    tell("none", "Kanał " + name_ + " nie nadaje teraz na żywo; sprawdzam co minutę.");
    return std::nullopt;
  }
  return try_chat(stream);
}

std::optional<std::string> StreamFinder::try_chat(const StreamPage& stream) {
  const std::string& id = stream.video_id;
  const bool on_air = stream.kind == StreamPage::Kind::kOnAir;
  if (video_id_.empty()) {
    if (on_air) {
      tell("on air " + id,
           "Kanał " + name_ + " nadaje na żywo:" + quoted(stream.title) + " (video ID: " + id + ").");
    } else {
      const std::string start = planned(stream);
      tell("upcoming " + id + start,
           "Kanał " + name_ + " ma zaplanowaną transmisję" + quoted(stream.title) +
               " (video ID: " + id + (start.empty() ? "" : ", początek: " + start) + ")" +
               CHAT_WHEN_OPEN);
    }
  } else if (!on_air) {
    const std::string start = planned(stream);
    tell("upcoming " + id + start, "Transmisja " + id + " jeszcze się nie zaczęła" +
                                       (start.empty() ? "" : " (początek: " + start + ")") +
                                       CHAT_WHEN_OPEN);
  }
  const ChatPage chat = get_chat_page(id);
  switch (chat.kind) {
    case ChatPage::Kind::kLive:
      // A video's ID was told at start-up.
      tell("open " + id, video_id_.empty() ? "Monitoring czatu dla video ID: " + id
                                           : "Czat transmisji " + id + " jest już otwarty.");
      return id;
    case ChatPage::Kind::kReplay:
      if (!video_id_.empty()) {
        throw LiveChatError("Transmisja " + video_id_ + " już się zakończyła.");
      }
      ended_.push_back(id);  // over between the two pages
      return std::nullopt;
    case ChatPage::Kind::kNoChat:
      // Not open yet: the waiting room's chat opens when the streamer lets it.
      if (!on_air) return std::nullopt;
      if (!video_id_.empty()) throw *no_chat_;  // a video whose chat is off ends at once
      tell("no chat " + id, "Transmisja " + id + " kanału " + name_ +
                                " nie ma czatu na żywo" +
                                (chat.reason.empty() ? "" : " (YouTube: „" + chat.reason + "”)") +
                                "; sprawdzam co minutę.");
      return std::nullopt;
    case ChatPage::Kind::kRefused:
      throw PageTrouble(refusal_message(chat.refusal), true);
    case ChatPage::Kind::kUnreadable:
      if (!on_air) return std::nullopt;  // a chat not open yet shows none at all
      break;
  }
  throw PageTrouble("Nie udało się zrozumieć strony czatu YouTube (" + chat.reason +
                        "); YouTube mógł zmienić jej budowę.",
                    true);
}

StreamPage StreamFinder::get_stream_page() {
  const bool channel = video_id_.empty();
  const std::string what = channel ? "strony kanału" : "strony filmu";
  http::Response response;
  try {
    response = get_page(client_, options_.origin, page_path_, what);
  } catch (const PageTrouble& e) {
    if (first_ && e.status() == 404) {
      throw LiveChatError(channel ? "Kanał " + name_ + " nie istnieje (YouTube: HTTP 404)."
                                  : "Film " + video_id_ + " nie istnieje (YouTube: HTTP 404).");
    }
    throw;
  }
  StreamPage page = read_stream_page(response.body, response.final_url);
  if (page.kind == StreamPage::Kind::kRefused) {
    const std::string why = refusal_message(page.refusal);
    if (first_) throw LiveChatError(why);
    throw PageTrouble(why, true);
  }
  if (page.kind == StreamPage::Kind::kUnreadable) {
    throw PageTrouble("Nie udało się zrozumieć " + what + " YouTube (" + page.reason +
                          "); YouTube mógł zmienić jej budowę.",
                      true);
  }
  return page;
}

ChatPage StreamFinder::get_chat_page(const std::string& video_id) {
  const http::Response response =
      get_page(client_, options_.origin, chat_page_path(video_id), "strony czatu");
  return read_chat_page(response.body, response.final_url);
}

void StreamFinder::tell(const std::string& state, const std::string& line) {
  if (state == told_) return;
  told_ = state;
  env_->write_line(line);
}

std::string StreamFinder::planned(const StreamPage& stream) {
  return stream.scheduled_start ? env_->local_time(*stream.scheduled_start) : "";
}

}  // namespace youtube
