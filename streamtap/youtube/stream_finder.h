// Finds a stream whose chat can be read, when there is none yet: the stream
// a channel has on air or coming, or a video's stream that has not started.
// It checks YouTube's pages about once a minute, tells each change of what
// it finds in one line, and hands over the chat page it found open.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/env.h"
#include "shared/http.h"
#include "streamtap/youtube/chat_page.h"
#include "streamtap/youtube/stream_page.h"
#include "streamtap/youtube/retries.h"

namespace youtube {

struct StreamFinderOptions {
  std::string origin = "https://www.youtube.com";
  // How often the live page, or the pages of a stream still to come, are
  // checked.
  std::chrono::milliseconds check_every{std::chrono::minutes(1)};
  RetryOptions retries{};
  int timeout_seconds = 10;   // connect and each wait for data
  int deadline_seconds = 30;  // each exchange with YouTube as a whole
};

// What waiting cannot mend, in one Polish line.
class StreamFinderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stream whose live chat is open, with its chat page as read (kLive), for
// LiveChat::open.
struct FoundStream {
  std::string video_id;
  ChatPage chat;
};

class StreamFinder {
 public:
  using Clock = Env::Clock;

  // Follows the channel whose live page is at `live_path` ("/@name/live"),
  // shown to the operator as `name` (a channel named by its UC... ID then by
  // the name its pages give).
  static StreamFinder for_channel(const std::string& live_path, const std::string& name, Env& env,
                                  StreamFinderOptions options = {});
  // Waits for the chat of `video_id`, whose chat page showed none and
  // said `no_chat` (LiveChat::open's error): it stands while the watch page
  // shows a stream to come, and is thrown once the page shows anything else.
  static StreamFinder for_video(const std::string& video_id, const std::string& no_chat, Env& env,
                                StreamFinderOptions options = {});

  // When check() is next due (on the env's clock); the first is due at once.
  // A caller with work due sooner does that first.
  Clock::time_point next_check_due() const;

  // Waits until the check is due, then looks once: a stream whose live chat
  // is open now, or nullopt (look again at next_check_due(), about a minute
  // on, or sooner to tell of lasting trouble). A stream whose chat ended()
  // is never found again. Trouble (the network, YouTube's errors and
  // refusals, a page not understood) is ridden out with growing waits, never
  // given up, and told as the chat's is. Throws StreamFinderError for what
  // waiting cannot mend: at the first look, a channel or video that does not
  // exist (HTTP 404) or a refusal by YouTube; for a video, a watch page that
  // shows no stream to come (`no_chat`, or that the stream has ended).
  std::optional<FoundStream> check();

  // The chat of `video_id` has ended: says so, and that the channel's next
  // stream is awaited.
  void ended(const std::string& video_id);
  // The stream `video_id` ended before its chat could be opened: it is not
  // looked for again, and nothing more is told.
  void passed(const std::string& video_id);
  // The chat found last was given up after lasting failures: the channel is
  // looked at again at once, and that stream found again while on air.
  void lost();

  // The channel as the operator knows it.
  const std::string& name() const { return name_; }

 private:
  StreamFinder(std::optional<FoundStream> (StreamFinder::*look)(const StreamPage&),
               std::string page_path, std::string page_name, std::string missing, Env& env,
               StreamFinderOptions options);
  std::optional<FoundStream> look_for_channel(const StreamPage& stream);
  std::optional<FoundStream> look_for_video(const StreamPage& stream);
  StreamPage get_stream_page();
  void remember_ended(const std::string& video_id);
  bool has_ended(const std::string& video_id) const;
  // Writes `line` unless `state` is what was told last: at once by
  // write_news(), which check() calls once the end of trouble is told.
  void tell(const std::string& state, const std::string& line);
  void write_news();
  std::string planned(const StreamPage& stream);

  // look_for_channel or look_for_video: what the page found means.
  std::optional<FoundStream> (StreamFinder::*look_)(const StreamPage&);
  std::string page_path_;  // the live page, or the watch page
  std::string page_name_;  // the page's name in the genitive, for the lines
  std::string missing_;    // the line for a page that does not exist
  std::string name_;       // a channel's, as the operator knows it
  bool named_by_id_ = false;  // name_ is the channel's UC... ID
  std::string video_id_;   // a video's
  std::string no_chat_;    // a video's
  Env* env_;
  StreamFinderOptions options_;
  http::Client client_;
  Retries retries_;
  Clock::time_point next_check_;
  bool first_ = true;
  std::string told_;
  std::vector<std::string> news_;
  std::deque<std::string> ended_;  // the latest, a few per day
};

}  // namespace youtube
