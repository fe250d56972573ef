// Finds a stream whose chat can be read, when there is none yet: the stream
// a channel has on air or coming, or a video's stream that has not started.
// It checks YouTube's pages about once a minute and tells each change of
// what it finds in one line.
#pragma once

#include <optional>
#include <deque>
#include <string>

#include "shared/env.h"
#include "shared/http.h"
#include "streamtap/youtube/stream_page.h"
#include "streamtap/youtube/live_chat.h"
#include "streamtap/youtube/web_client.h"

namespace youtube {

class StreamFinder {
 public:
  using Clock = Env::Clock;

  // Follows the channel whose live page is at `live_path` ("/@name/live"),
  // shown to the operator as `name`.
  static StreamFinder for_channel(const std::string& live_path, const std::string& name, Env& env,
                                  LiveChatOptions options = {});
  // Waits for the chat of `video_id`, whose chat page showed none and made
  // `no_chat` (LiveChat::open's error): it stands while the watch page shows a
  // stream to come, and is thrown once the page shows anything else.
  static StreamFinder for_video(const std::string& video_id, LiveChatError no_chat, Env& env,
                                LiveChatOptions options = {});

  // When the next check() will look (on the env's clock); the first is due at
  // once. A caller with work due sooner does that first.
  Clock::time_point next_check_due() const { return next_check_; }

  // Waits until the check is due, then looks once: the video ID of a stream
  // whose live chat is open now, or nullopt (look again at next_check_due(),
  // about a minute on). A stream whose chat ended() is never found again.
  // Trouble (the network, YouTube's errors and refusals, a page not
  // understood) is ridden out with growing waits, never given up, and told
  // once, as the chat's is. Throws LiveChatError for what waiting cannot mend:
  // at the first look, a channel or video that does not exist (HTTP 404) or
  // a refusal by YouTube; for a video, a watch page that shows no stream to
  // come (`no_chat`, or that the stream has ended).
  std::optional<std::string> check();

  // The chat of `video_id` has ended: says so, and that the channel's next
  // stream is awaited.
  void ended(const std::string& video_id);

 private:
  StreamFinder(std::string page_path, std::string name, std::string video_id,
               std::optional<LiveChatError> no_chat, Env& env, LiveChatOptions options);
  std::optional<std::string> look();
  std::optional<std::string> try_chat(const StreamPage& stream);
  StreamPage get_stream_page();
  ChatPage get_chat_page(const std::string& video_id);
  // Writes `line` unless `state` is what was told last.
  void tell(const std::string& state, const std::string& line);
  std::string planned(const StreamPage& stream);

  std::string page_path_;                 // the live page, or the watch page
  std::string name_;                      // the channel, as the operator knows it
  std::string video_id_;                  // a video's; empty for a channel
  std::optional<LiveChatError> no_chat_;  // a video's
  Env* env_;
  LiveChatOptions options_;
  http::Client client_;
  Retries retries_;
  Clock::time_point next_check_;
  bool first_ = true;
  std::string told_;
  std::deque<std::string> ended_;  // the latest, a few per day
};

}  // namespace youtube
