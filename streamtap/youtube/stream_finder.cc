/*
 * Polls a YouTube page until it leads to an open live chat, either for a channel's live page or
 * for one video. Each check() waits, fetches the stream page and passes it to the look function
 * chosen at construction, which fetches the chat page if the stream is on air or planned. Trouble
 * that may pass travels as PageTrouble and goes to retries_, which sets the next check;
 * StreamFinderError ends the search and leaves check(). Lines are queued by tell() and written
 * once the outcome is known. ended(), passed() and lost() adjust what later checks look for and
 * when.
 */
#include "streamtap/youtube/stream_finder.h"

#include <algorithm>
#include <utility>

#include "streamtap/youtube/live_chat.h"
#include "streamtap/youtube/web_client.h"

namespace youtube {
namespace {

// Streams a channel has ended, remembered so as not to open them again.
constexpr size_t REMEMBERED_ENDED = 100;

const char* const CHAT_WHEN_OPEN = "; czat otworzę, gdy tylko będzie dostępny.";
const char* const CHAT_PAGE = "strony czatu";

// The leading space belongs to the result, so an untitled stream leaves no gap in the sentence.
std::string quoted(const std::string& title) { return title.empty() ? "" : " „" + title + "”"; }

bool coming(const StreamPage& stream) {
  return stream.kind == StreamPage::Kind::kOnAir || stream.kind == StreamPage::Kind::kUpcoming;
}

}  // namespace

// The member function in look_ is all that differs in the polling loop between channel and video.
// next_check_ starts at the current time, so the first check is due at once.
StreamFinder::StreamFinder(std::optional<FoundStream> (StreamFinder::*look)(const StreamPage&),
                           std::string page_path, std::string page_name, std::string missing,
                           Env& env, StreamFinderOptions options)
    : look_(look),
      page_path_(std::move(page_path)),
      page_name_(std::move(page_name)),
      missing_(std::move(missing)),
      env_(&env),
      options_(std::move(options)),
      client_(http_options(options_.timeout_seconds, options_.deadline_seconds)),
      retries_(env, options_.retries),
      next_check_(env.now()) {}

StreamFinder StreamFinder::for_channel(const std::string& live_path, const std::string& name,
                                       Env& env, StreamFinderOptions options) {
  StreamFinder finder(&StreamFinder::look_for_channel, live_path, "strony kanału",
                      "Kanał " + name + " nie istnieje (YouTube: HTTP 404).", env,
                      std::move(options));
  finder.name_ = name;
  // True when the path was built from the name itself, which is then a channel ID;
  // look_for_channel() replaces it with the name the page gives.
  finder.named_by_id_ = live_path == "/channel/" + name + "/live";
  return finder;
}

StreamFinder StreamFinder::for_video(const std::string& video_id, const std::string& no_chat,
                                     Env& env, StreamFinderOptions options) {
  StreamFinder finder(&StreamFinder::look_for_video, "/watch?v=" + http::escape(video_id),
                      "strony filmu", "Film " + video_id + " nie istnieje (YouTube: HTTP 404).",
                      env, std::move(options));
  finder.video_id_ = video_id;
  finder.no_chat_ = no_chat;
  return finder;
}

// The earlier of the next try and the next telling of trouble, so a long backoff does not delay
// the telling.
StreamFinder::Clock::time_point StreamFinder::next_check_due() const {
  return std::min(next_check_, retries_.tell_due());
}

std::optional<FoundStream> StreamFinder::check() {
  env_->sleep_until(next_check_due());
  retries_.tell_if_due();
  // The wake was only for telling the trouble; the wait for the next try goes on.
  if (env_->now() < next_check_) return std::nullopt;
  const Clock::time_point start = env_->now();
  std::optional<FoundStream> found;
  try {
    found = (this->*look_)(get_stream_page());
  } catch (const StreamFinderError&) {
    // Lines queued before the throw, such as a planned start, would otherwise be lost.
    write_news();
    throw;
  } catch (const PageTrouble& e) {
    write_news();  // what the stream page showed holds
    next_check_ = retries_.failed(e.what(), start, e.retry_after());
    return std::nullopt;
  }
  // Only after both pages: a chat page that keeps failing is trouble too.
  // The end of trouble comes before the news.
  retries_.succeeded();
  write_news();
  // Stays true through failed checks, until one gets through without an exception; from then on a
  // 404 or a refusal is retried rather than final.
  first_ = false;
  // Counted from the start of the check, so slow fetches do not stretch the interval.
  next_check_ = start + options_.check_every;
  return found;
}

void StreamFinder::ended(const std::string& video_id) {
  remember_ended(video_id);
  // Until another stream shows, the live page may still show this one: that
  // is the waiting told here, not news.
  tell("none", "Transmisja " + video_id + " się zakończyła; czekam na następną transmisję kanału " +
                   name_ + ".");
  write_news();
  next_check_ = env_->now() + options_.check_every;
}

// Excludes the stream from later checks without a line and without moving the next check.
void StreamFinder::passed(const std::string& video_id) { remember_ended(video_id); }

// Unlike ended(), this does not remember the stream, so the next check, due at once, can find it
// again.
void StreamFinder::lost() {
  // What the channel shows now is news again, even the same stream.
  told_.clear();
  next_check_ = env_->now();
}

std::optional<FoundStream> StreamFinder::look_for_channel(const StreamPage& stream) {
  if (named_by_id_ && !stream.channel.empty()) name_ = stream.channel;
  const std::string& id = stream.video_id;
  // The live page may go on showing a finished stream; one remembered as ended counts as no
  // stream.
  if (!coming(stream) || has_ended(id)) {
    tell("none", "Kanał " + name_ + " nie nadaje teraz na żywo; sprawdzam co minutę.");
    return std::nullopt;
  }
  const bool on_air = stream.kind == StreamPage::Kind::kOnAir;
  if (on_air) {
    tell("on air " + id,
         "Kanał " + name_ + " nadaje na żywo:" + quoted(stream.title) + " (video ID: " + id + ").");
  } else {
    const std::string start = planned(stream);
    // The planned start is part of the state, so a moved start is told again, while a changed
    // title alone is not.
    tell("upcoming " + id + start,
         "Kanał " + name_ + " ma zaplanowaną transmisję" + quoted(stream.title) +
             " (video ID: " + id + (start.empty() ? "" : ", początek: " + start) + ")" +
             CHAT_WHEN_OPEN);
  }
  // Fetched for planned streams too, since their chat can open before the broadcast does.
  ChatPage chat = get_chat_page(client_, options_.origin, id);
  switch (chat.kind) {
    case ChatPage::Kind::kLive:
      return FoundStream{id, std::move(chat)};
    case ChatPage::Kind::kReplay:
      remember_ended(id);  // over between the two pages
      return std::nullopt;
    case ChatPage::Kind::kNoChat:
      // Not open yet: the waiting room's chat opens when the streamer lets it.
      if (!on_air) return std::nullopt;
      tell("no chat " + id, "Transmisja " + id + " kanału " + name_ + " nie ma czatu na żywo" +
                                (chat.reason.empty() ? "" : " (YouTube: „" + chat.reason + "”)") +
                                "; sprawdzam co minutę.");
      return std::nullopt;
    case ChatPage::Kind::kRefused:  // get_chat_page throws these
    case ChatPage::Kind::kUnreadable:
      break;
  }
  if (!on_air) return std::nullopt;  // a chat not open yet shows none at all
  throw PageTrouble(not_understood(CHAT_PAGE, chat.reason), true);
}

// A single video has no successor to wait for, so an ended, unavailable or chatless one throws. A
// planned one whose chat is not open returns nullopt and is checked again.
std::optional<FoundStream> StreamFinder::look_for_video(const StreamPage& stream) {
  const std::string over = "Transmisja " + video_id_ + " już się zakończyła.";
  if (stream.kind == StreamPage::Kind::kEnded) throw StreamFinderError(over);
  if (stream.kind == StreamPage::Kind::kUnavailable) {  // made private or removed
    throw StreamFinderError("Film " + video_id_ + " jest niedostępny" +
                            (stream.reason.empty() ? "" : " (YouTube: „" + stream.reason + "”)") +
                            ".");
  }
  // What is left here is neither on air nor planned, so no live chat can be expected.
  if (!coming(stream)) throw StreamFinderError(no_chat_);
  const bool on_air = stream.kind == StreamPage::Kind::kOnAir;
  if (!on_air) {
    const std::string start = planned(stream);
    tell("upcoming " + start, "Transmisja " + video_id_ + " jeszcze się nie zaczęła" +
                                  (start.empty() ? "" : " (początek: " + start + ")") +
                                  CHAT_WHEN_OPEN);
  }
  ChatPage chat = get_chat_page(client_, options_.origin, video_id_);
  switch (chat.kind) {
    case ChatPage::Kind::kLive:
      return FoundStream{video_id_, std::move(chat)};
    case ChatPage::Kind::kReplay:
      // The stream page still showed it as on air or planned, but the chat page already offers a
      // replay.
      throw StreamFinderError(over);
    case ChatPage::Kind::kNoChat:
      if (!on_air) return std::nullopt;
      throw StreamFinderError(no_chat_);  // a stream on air whose chat is off ends at once
    case ChatPage::Kind::kRefused:
    case ChatPage::Kind::kUnreadable:
      break;
  }
  if (!on_air) return std::nullopt;
  throw PageTrouble(not_understood(CHAT_PAGE, chat.reason), true);
}

StreamPage StreamFinder::get_stream_page() {
  http::Response response;
  try {
    response = get_page(client_, options_.origin, page_path_, page_name_);
  } catch (const PageTrouble& e) {
    // Before any check has succeeded, a 404 means the channel or video does not exist; later it is
    // rethrown and retried like other page trouble.
    if (first_ && e.status() == 404) throw StreamFinderError(missing_);
    throw;
  }
  StreamPage page = read_stream_page(response.body, response.final_url);
  if (page.kind == StreamPage::Kind::kRefused) {
    const std::string why = refusal_message(page.refusal);
    if (first_) throw StreamFinderError(why);
    throw PageTrouble(why, true);
  }
  if (page.kind == StreamPage::Kind::kUnreadable) {
    throw PageTrouble(not_understood(page_name_, page.reason), true);
  }
  return page;
}

void StreamFinder::remember_ended(const std::string& video_id) {
  // A repeated ID keeps its place, so it neither takes a second slot nor pushes another out.
  if (has_ended(video_id)) return;
  ended_.push_back(video_id);
  // The 101st ID drops the one remembered longest.
  if (ended_.size() > REMEMBERED_ENDED) ended_.pop_front();
}

bool StreamFinder::has_ended(const std::string& video_id) const {
  return std::find(ended_.begin(), ended_.end(), video_id) != ended_.end();
}

// Queues the line only if `state` differs from the last one told. Only that last state is kept, so
// returning to an earlier one is told again.
void StreamFinder::tell(const std::string& state, const std::string& line) {
  if (state == told_) return;
  told_ = state;
  news_.push_back(line);
}

void StreamFinder::write_news() {
  for (const std::string& line : news_) env_->write_line(line);
  news_.clear();
}

// Empty when no start is known; callers then leave the whole phrase about the start out.
std::string StreamFinder::planned(const StreamPage& stream) {
  return stream.scheduled_start ? env_->local_time(*stream.scheduled_start) : "";
}

}  // namespace youtube
