/*
 * Imitates YouTube's live chat on top of Server: chat pages, the channel's live page, watch pages
 * and the polls that fetch new messages. Tests post actions, which are kept as ready JSON text in
 * a deque, and handle routes a request by its method and target to the method that builds the
 * answer. A chat page hands out continuation tokens, and a poll turns such a token back into a
 * position among the actions. Positions count from the first action ever posted, so they keep
 * their meaning after old actions are dropped. One mutex guards this state and is held while a
 * request is answered, callbacks included.
 */
#include "testing/fake_youtube.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <nlohmann/json.hpp>

namespace testing_fakes {
namespace {

using json = nlohmann::json;

// Items get timestamps from here on, a millisecond apart, unless told.
constexpr long long FIRST_TIMESTAMP_USEC = 1767225600000000LL;

// Wraps text as {"runs":[{"text":"hi"}]}. json::array is spelled out because nlohmann's brace
// lists can otherwise be taken for an object.
json runs(const std::string& text) { return {{"runs", json::array({{{"text", text}}})}}; }

// YouTube's answer to a token it no longer accepts.
Reply stale_token() { return youtube_error(400); }

// The number in `text` that runs to its end, if it is all digits.
std::optional<size_t> number(const std::string& text) {
  // Eighteen digits stay below 2^64, so std::stoull cannot overflow. An empty text, a sign or a
  // blank gives no number, while leading zeros are accepted.
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<size_t>(std::stoull(text));
}

}  // namespace

Reply json_reply(int status, const nlohmann::json& body) {
  Reply reply;
  reply.status = status;
  reply.content_type = "application/json; charset=utf-8";
  // dump throws if a string in body is not valid UTF-8; within a request the server turns that
  // into its 500 answer.
  reply.body = body.dump();
  return reply;
}

Reply youtube_error(int status) {
  // A status without a word of its own counts as INTERNAL, so 500 gives
  // {"error":{"code":500,"status":"INTERNAL"}}.
  const char* word = status == 400   ? "INVALID_ARGUMENT"
                     : status == 403 ? "PERMISSION_DENIED"
                     : status == 404 ? "NOT_FOUND"
                     : status == 429 ? "RESOURCE_EXHAUSTED"
                     : status == 503 ? "UNAVAILABLE"
                                     : "INTERNAL";
  return json_reply(status, {{"error", {{"code", status}, {"status", word}}}});
}

FakeYouTube::FakeYouTube(Options options) : options_(std::move(options)) {
  // Created in the body, after the members are initialised, because requests can reach handle as
  // soon as the server listens. The handler captures this, so the object must stay where it is.
  server_ = std::make_unique<Server>(
      [this](const Request& request) { return handle(request); }, options_.server);
}

// Stops the server first: its destructor joins the threads that run handle, so none of them can
// touch the other members while those are destroyed.
FakeYouTube::~FakeYouTube() { server_.reset(); }

std::string FakeYouTube::origin() const {
  const bool tls = !options_.server.cert_file.empty();
  return std::string(tls ? "https://" : "http://") + server_->authority();
}

std::string FakeYouTube::post(const std::string& text, long long timestamp_usec) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++messages_;
  // A wanted action size needs the padding that add_locked does, so this case takes the slower way
  // through a JSON tree.
  if (options_.action_bytes != 0) {
    return add_locked("liveChatTextMessageRenderer",
                      {{"authorName", {{"simpleText", Author().name}}}, {"message", runs(text)}},
                      timestamp_usec);
  }
  // The same action as add_locked makes, written out: soaks post tens of
  // thousands, and building each as a JSON tree cost most of their time.
  const size_t position = dropped_ + actions_.size();
  const std::string id = "m" + std::to_string(position);
  // Zero stands for no timestamp given. Position 8 then lands 8000 microseconds after the first,
  // so the order of times follows the order of posting.
  if (timestamp_usec == 0) {
    timestamp_usec = FIRST_TIMESTAMP_USEC + 1000 * static_cast<long long>(position);
  }
  // Keys are in alphabetical order because nlohmann's default objects are sorted, which makes this
  // text equal to add_locked's. A change to one has to be made in the other. json(text).dump()
  // adds the quotes and escapes the content.
  append("{\"addChatItemAction\":{\"item\":{\"liveChatTextMessageRenderer\":{"
         "\"authorName\":{\"simpleText\":" + json(Author().name).dump() + "},\"id\":\"" + id +
         "\",\"message\":{\"runs\":[{\"text\":" + json(text).dump() +
         "}]},\"timestampUsec\":\"" + std::to_string(timestamp_usec) +
         "\"}}},\"clickTrackingParams\":\"x\"}");
  return id;
}

std::string FakeYouTube::post(const Author& author, const std::string& text, bool paid) {
  json renderer = {{"authorName", {{"simpleText", author.name}}}, {"message", runs(text)}};
  // Left out when empty, and then hide_author has no channel id in this message to match.
  if (!author.channel_id.empty()) renderer["authorExternalChannelId"] = author.channel_id;
  json badges = json::array();
  for (const auto& [has, type] : {std::pair{author.owner, "OWNER"},
                                  std::pair{author.moderator, "MODERATOR"},
                                  std::pair{author.verified, "VERIFIED"}}) {
    if (has) {
      badges.push_back({{"liveChatAuthorBadgeRenderer",
                         {{"icon", {{"iconType", type}}}, {"tooltip", type}}}});
    }
  }
  // Membership is shown by a custom thumbnail instead of an icon type, so it does not fit the loop
  // above.
  if (author.member) {
    badges.push_back(
        {{"liveChatAuthorBadgeRenderer",
          {{"customThumbnail",
            {{"thumbnails", json::array({{{"url", "https://yt3.ggpht.com/badge"}}})}}},
           {"tooltip", "Member (2 months)"}}}});
  }
  // An author without badges gets no badge key at all instead of an empty array.
  if (!badges.empty()) renderer["authorBadges"] = badges;
  if (paid) renderer["purchaseAmountText"] = {{"simpleText", "20,00 zł"}};
  // Taken only now, since everything above works on the arguments and local values alone.
  std::lock_guard<std::mutex> lock(mutex_);
  ++messages_;
  return add_locked(paid ? "liveChatPaidMessageRenderer" : "liveChatTextMessageRenderer",
                    std::move(renderer), 0);
}

// Accepts whatever renderer name and fields the test wants, but an id or timestampUsec among the
// fields is overwritten by add_locked.
std::string FakeYouTube::add(const std::string& renderer, json fields, long long timestamp_usec) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++messages_;
  return add_locked(renderer, std::move(fields), timestamp_usec);
}

// The caller holds mutex_ and counts the message; this assigns id and timestamp, pads if asked and
// appends. The id it returns is what delete_message expects.
std::string FakeYouTube::add_locked(const std::string& kind, json renderer,
                                    long long timestamp_usec) {
  const size_t position = dropped_ + actions_.size();
  const std::string id = "m" + std::to_string(position);
  if (timestamp_usec == 0) {
    timestamp_usec = FIRST_TIMESTAMP_USEC + 1000 * static_cast<long long>(position);
  }
  renderer["id"] = id;
  renderer["timestampUsec"] = std::to_string(timestamp_usec);
  const json action = {{"clickTrackingParams", "x"},
                       {"addChatItemAction", {{"item", {{kind, renderer}}}}}};
  std::string text_json = action.dump();
  // Brings a short action to roughly action_bytes: with 1000 wanted and 300 present, 640 filler
  // characters go into a photo address. Adding on the left side keeps the unsigned subtraction
  // below from wrapping, and an action_bytes of 0 never pads.
  if (text_json.size() + 60 < options_.action_bytes) {
    json padded = action;
    padded["addChatItemAction"]["item"][kind]["authorPhoto"] = {
        {"thumbnails", json::array({{{"url", "https://yt4.ggpht.com/" +
                                                 std::string(options_.action_bytes -
                                                                 text_json.size() - 60, 'p')},
                                     {"width", 64}, {"height", 64}}})}};
    text_json = padded.dump();
  }
  append(std::move(text_json));
  return id;
}

// Takes up a position like a message does, but message_count does not see it.
void FakeYouTube::add_action(const json& action) { post_action(action.dump(), false); }

// Posts a further action that names the target; the original stays in the deque and is still
// served. With mark the message is to be shown as deleted, otherwise removed. The id is not
// checked against what was posted.
void FakeYouTube::delete_message(const std::string& id, bool mark) {
  const json action =
      mark ? json{{"markChatItemAsDeletedAction",
                   {{"deletedStateMessage", {{"runs", json::array({{{"text", "[message deleted]"}}})}}},
                    {"targetItemId", id}}}}
           : json{{"removeChatItemAction", {{"targetItemId", id}}}};
  post_action(action.dump(), false);
}

void FakeYouTube::hide_author(const std::string& channel_id) {
  post_action(json{{"removeChatItemByAuthorAction", {{"externalChannelId", channel_id}}}}.dump(),
              false);
}

void FakeYouTube::post_action(const std::string& action_json, bool counts_as_message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored without parsing, so it must be valid JSON: polls splice it into their answer as it is,
  // and a page with history parses it again.
  append(action_json);
  if (counts_as_message) ++messages_;
}

// The caller holds mutex_. With retained at 3, a fourth action pushes the first out and dropped_
// becomes 1, so dropped_ plus the deque's size still comes to 4. One removal is enough because
// actions arrive one at a time. A retained of 0 keeps everything.
void FakeYouTube::append(std::string action) {
  actions_.push_back(std::move(action));
  if (options_.retained != 0 && actions_.size() > options_.retained) {
    actions_.pop_front();
    ++dropped_;
  }
}

void FakeYouTube::script(std::vector<Step> steps) {
  std::lock_guard<std::mutex> lock(mutex_);
  // New steps queue behind those not yet used, and each poll takes one from the front.
  script_.insert(script_.end(), std::make_move_iterator(steps.begin()),
                 std::make_move_iterator(steps.end()));
}

void FakeYouTube::answer_other_polls(Step step) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The fallback for polls once the script is used up, as long as no fault source is set.
  other_polls_ = std::move(step);
}

void FakeYouTube::set_fault_source(std::function<Fault()> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The source is called from a poll with mutex_ held, so it must not call back into this object.
  // An empty function turns it off.
  fault_source_ = std::move(source);
}

// Freezes what polls can see at the present end: held at 10 with 3 more posted, they stop at 10
// until release, when all 13 are visible. Switching on twice keeps the first mark.
void FakeYouTube::hold_back(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!on) {
    held_end_.reset();
  } else if (!held_end_) {
    held_end_ = dropped_ + actions_.size();
  }
}

void FakeYouTube::end_chat(Page page) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Later polls get a successful answer without a chat in it, and the chat page shows the given
  // state. The watch page follows set_stream and is not changed here.
  ended_ = true;
  page_ = page;
}

void FakeYouTube::set_stream(Stream stream, long long scheduled_start) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_ = stream;
  scheduled_start_ = scheduled_start;
}

void FakeYouTube::set_live_page(LivePage page) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_page_ = page;
}

void FakeYouTube::redirect_live_page(const std::string& location) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Selects the redirect as well as storing its target, so no separate set_live_page call is
  // needed.
  live_page_ = LivePage::kRedirect;
  live_page_location_ = location;
}

void FakeYouTube::start_next_stream(const std::string& video_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The old id is saved before it is overwritten: from now on its chat page is a replay and its
  // watch page an ended stream.
  past_videos_.push_back(options_.video_id);
  options_.video_id = video_id;
  stream_ = Stream::kOnAir;
  page_ = Page::kLive;
  ended_ = false;
  // Tokens of the previous stream no longer match. Whether they are refused or answered with
  // nothing still depends on the last expire_tokens call.
  ++generation_;
}

size_t FakeYouTube::live_page_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_pages_;
}

void FakeYouTube::set_page(Page page) {
  std::lock_guard<std::mutex> lock(mutex_);
  page_ = page;
}

void FakeYouTube::set_page_shows_history(bool shows) {
  std::lock_guard<std::mutex> lock(mutex_);
  page_shows_history_ = shows;
}

void FakeYouTube::set_history(size_t items) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.history = items;
}

void FakeYouTube::log_with(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Logging starts when a clock is set and ends when an empty function is given. The clock is
  // called with mutex_ held.
  log_clock_ = std::move(now);
}

std::vector<FakeYouTube::Logged> FakeYouTube::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

// Chat pages loaded after this carry the new generation. Tokens of the old one are refused with
// status 400, or, if silently is set, accepted but answered with no actions.
void FakeYouTube::expire_tokens(bool silently) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++generation_;
  silent_ = silently;
}

void FakeYouTube::on_poll_answer(std::function<void(size_t, size_t)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Called with mutex_ held, before the answer is sent, with the first position and the number of
  // actions served; it must not call back into this object.
  hook_ = std::move(hook);
}

size_t FakeYouTube::poll_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return polls_;
}

size_t FakeYouTube::page_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pages_;
}

size_t FakeYouTube::message_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

size_t FakeYouTube::action_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts dropped actions too, along with deletions and other actions that are not messages. It
  // is also the position the next action will get.
  return dropped_ + actions_.size();
}

size_t FakeYouTube::served_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return served_;
}

size_t FakeYouTube::passed_over_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return passed_over_;
}

Reply FakeYouTube::handle(const Request& request) {
  // Held until the reply is built, so a request sees one consistent state and requests are
  // answered one after another, although the server calls in from several threads.
  std::lock_guard<std::mutex> lock(mutex_);
  if (log_clock_) log_.push_back({request.method, log_clock_()});
  const std::string& target = request.target;
  // rfind with position 0 tests for a prefix. The closing "&" keeps an id from matching a longer
  // one that starts the same, so v has to come first with another parameter after it.
  if (request.method == "GET" &&
      target.rfind("/live_chat?v=" + options_.video_id + "&", 0) == 0) {
    ++pages_;
    return page(page_);
  }
  for (const std::string& past : past_videos_) {
    if (request.method == "GET" && target.rfind("/live_chat?v=" + past + "&", 0) == 0) {
      ++pages_;
      return page(Page::kReplay);
    }
  }
  // Compared whole, so a query string after the path ends in the 404 below.
  if (request.method == "GET" && target == options_.channel_path + "/live") {
    ++live_pages_;
    return live_page();
  }
  if (request.method == "GET" && target.rfind("/watch?v=", 0) == 0) {
    // Watch pages and the channel's live page share this counter.
    ++live_pages_;
    // "/watch?v=" has 9 characters. All that follows is taken as the id, so a further parameter
    // makes it an unknown video.
    return watch_page(target.substr(9));
  }
  if (request.method == "POST" &&
      target.rfind("/youtubei/v1/live_chat/get_live_chat?", 0) == 0) {
    ++polls_;
    return poll(request);
  }
  Reply reply;
  reply.status = 404;
  reply.body = "not found";
  return reply;
}

// Cases that are not a chat page return at once. The others only fill in renderer and share the
// page text around it at the end.
Reply FakeYouTube::page(Page shown) const {
  Reply reply;
  json renderer;
  switch (shown) {
    case Page::kMissing:
      reply.status = 404;
      reply.body = "<html>404</html>";
      return reply;
    case Page::kUnavailable:
      return json_reply(503, {{"error", {{"code", 503}, {"status", "UNAVAILABLE"}}}});
    case Page::kBotCheck:
      reply.content_type = "text/html";
      reply.body = "<html>Sign in to confirm you\u2019re not a bot</html>";
      return reply;
    case Page::kHuge:
      reply.content_type = "text/html";
      // One byte more than 8 MiB of blanks, 8388609 in all.
      reply.body = std::string((8 << 20) + 1, ' ');
      return reply;
    case Page::kReplay:
      renderer["liveChatRenderer"] = {
          {"isReplay", true},
          {"continuations",
           json::array({{{"liveChatReplayContinuationData", {{"continuation", "replay"}}}}})}};
      break;
    case Page::kDisabled:
      renderer["messageRenderer"] = {{"text", runs("Chat is disabled for this live stream.")}};
      break;
    case Page::kUnknownShape:
      renderer["liveChatRendererV2"] = json::object();
      break;
    // Leaves renderer null, so the page has its usual frame but null contents.
    case Page::kNotOpen:
      break;
    case Page::kLive: {
      json history = json::array();
      if (page_shows_history_) {
        // The newest actions, at most history of them: 10 held and a history of 3 start at index
        // 7. The comparison keeps the unsigned difference from wrapping when fewer are held.
        const size_t from =
            actions_.size() > options_.history ? actions_.size() - options_.history : 0;
        for (size_t i = from; i < actions_.size(); ++i) history.push_back(json::parse(actions_[i]));
      }
      // The generation inside each token is what lets expire_tokens and start_next_stream
      // invalidate pages already handed out.
      const std::string g = std::to_string(generation_);
      // Top chat is the selected view and its token also stands in the page's own continuations,
      // but this fake serves nothing under it. A client has to pick the second entry's token to
      // receive messages.
      const json items = json::array({
          {{"title", "Top chat"}, {"selected", true},
           {"continuation", {{"reloadContinuationData", {{"continuation", "top." + g}}}}}},
          {{"title", "Live chat"}, {"selected", false},
           {"continuation", {{"reloadContinuationData",
                              {{"continuation", "reload." + g}}}}}},
      });
      renderer["liveChatRenderer"] = {
          {"continuations", json::array({{{"invalidationContinuationData",
                                           {{"continuation", "top." + g},
                                            {"timeoutMs", 10000}}}}})},
          {"actions", history},
          {"header", {{"liveChatHeaderRenderer",
                       {{"viewSelector", {{"sortFilterSubMenuRenderer",
                                           {{"subMenuItems", items}}}}}}}}}};
      break;
    }
  }
  // The page carries what a client reads from the HTML: the settings for later polls in one script
  // and the chat data in another.
  const json data = {{"responseContext", json::object()}, {"contents", renderer}};
  reply.content_type = "text/html; charset=utf-8";
  reply.body =
      "<!DOCTYPE html><html><head><script>ytcfg.set({\"INNERTUBE_API_KEY\":"
      "\"k+1\",\"INNERTUBE_CLIENT_VERSION\":\"2.20261029.01.00\","
      "\"INNERTUBE_CLIENT_NAME\":\"WEB\",\"VISITOR_DATA\":\"visitor\"});"
      "</script></head><body><script>window[\"ytInitialData\"] = " +
      data.dump() + ";</script></body></html>";
  return reply;
}

Reply FakeYouTube::live_page() const {
  Reply reply;
  switch (live_page_) {
    case LivePage::kStream:
      // Gives the same page as asking for the current video directly, whatever state its stream is
      // in.
      return watch_page(options_.video_id);
    case LivePage::kMissing:
      reply.status = 404;
      reply.body = "<html>404</html>";
      return reply;
    case LivePage::kUnavailable:
      return youtube_error(503);
    case LivePage::kUnreadable:
      reply.content_type = "text/html; charset=utf-8";
      reply.body = "<!DOCTYPE html><html><body>Something else</body></html>";
      return reply;
    case LivePage::kRedirect:
      reply.status = 302;
      reply.headers = {{"Location", live_page_location_}};
      return reply;
    // The channel is there but no stream: the canonical link names the channel rather than a
    // video.
    case LivePage::kChannelPage:
      break;
  }
  reply.content_type = "text/html; charset=utf-8";
  reply.body =
      "<!DOCTYPE html><html><head><link rel=\"canonical\" href=\"https://www.youtube.com/"
      "channel/UCabcdefghijklmnopqrstuv\"></head><body><script>var ytInitialData = "
      "{\"metadata\":{\"channelMetadataRenderer\":{\"title\":\"Kana\u0142\"}}};"
      "</script></body></html>";
  return reply;
}

// A watch page in YouTube's shape: the canonical link, the player response
// whose details say what the stream is, and the microformat's broadcast.
Reply FakeYouTube::watch_page(const std::string& video_id) const {
  // If an id is both current and past, as after returning to an earlier video, the current
  // stream's state is used.
  const bool current = video_id == options_.video_id;
  const bool past = std::find(past_videos_.begin(), past_videos_.end(), video_id) !=
                    past_videos_.end();
  json player;
  std::string canonical = "https://www.youtube.com/watch?v=" + video_id;
  if (!current && !past) {
    player["playabilityStatus"] = {{"status", "ERROR"}, {"reason", "Video unavailable"}};
  } else if (current && stream_ == Stream::kPrivate) {
    // No details at all, as YouTube serves it, and no canonical address.
    player["playabilityStatus"] = {
        {"status", "LOGIN_REQUIRED"},
        {"messages", {"This is a private video. Please sign in to verify that you may see it."}}};
    canonical = "null";
  } else {
    // Earlier videos count as ended, whatever state the current stream is in.
    const Stream stream = current ? stream_ : Stream::kEnded;
    json details = {{"videoId", video_id},
                    {"title", "Transmisja " + video_id},
                    {"author", "Kanał Testowy"},
                    {"isLiveContent", stream != Stream::kNotStream}};
    json broadcast = {{"isLiveNow", stream == Stream::kOnAir}};
    json playability = {{"status", "OK"}};
    if (stream == Stream::kOnAir) details["isLive"] = true;
    if (stream == Stream::kUpcoming) {
      details["isUpcoming"] = true;
      playability = {{"status", "LIVE_STREAM_OFFLINE"},
                     {"reason", "This live event will begin in a few moments."}};
      // Without a start time the page still says upcoming, but has no slate to read the time from.
      if (scheduled_start_ != 0) {
        playability["liveStreamability"] = {
            {"liveStreamabilityRenderer",
             {{"offlineSlate",
               {{"liveStreamOfflineSlateRenderer",
                 {{"scheduledStartTime", std::to_string(scheduled_start_)}}}}}}}};
      }
    }
    if (stream == Stream::kEnded) broadcast["endTimestamp"] = "2026-12-01T22:00:00+00:00";
    player = {{"videoDetails", details},
              {"playabilityStatus", playability},
              {"microformat", {{"playerMicroformatRenderer",
                                {{"liveBroadcastDetails", broadcast}}}}}};
  }
  Reply reply;
  reply.content_type = "text/html; charset=utf-8";
  reply.body = "<!DOCTYPE html><html><head><link rel=\"canonical\" href=\"" + canonical +
               "\"></head><body><script>var ytInitialPlayerResponse = " + player.dump() +
               ";</script><script>var ytInitialData = {};</script></body></html>";
  return reply;
}

// Joins text instead of building a tree, because actions is already a JSON array in text form. The
// comma belongs to the continuations part, so leaving that out still gives valid JSON.
Reply FakeYouTube::answer(const std::string& actions, const std::string& next_token, bool top,
                          bool continuation) {
  std::string continuations;
  if (continuation) {
    continuations = "\"continuations\":[" +
                    json({{"invalidationContinuationData",
                           {{"continuation", next_token}, {"timeoutMs", options_.timeout_ms}}}})
                        .dump() +
                    "],";
  }
  Reply reply;
  reply.content_type = "application/json; charset=utf-8";
  reply.body = "{\"responseContext\":{},\"continuationContents\":{\"liveChatContinuation\":{" +
               continuations + "\"actions\":" + actions + ",\"liveChatCurrentFilter\":\"" +
               (top ? "LIVE_CHAT_FILTER_MODE_DEFAULT" : "LIVE_CHAT_FILTER_MODE_UNFILTERED") +
               "\"}}}";
  return reply;
}

// Decides one poll's fate: the script first, then the fault source, then the standing answer. A
// scripted step is used up even if the poll turns out to have a bad token.
FakeYouTube::Step FakeYouTube::next_step() {
  if (!script_.empty()) {
    Step step = std::move(script_.front());
    script_.pop_front();
    return step;
  }
  if (fault_source_) return fault_source_();
  return other_polls_;
}

Reply FakeYouTube::poll(const Request& request) {
  const Step step = next_step();
  // A ready-made reply goes out as it is and takes precedence over the step's fault; the token is
  // not looked at and nothing counts as served.
  if (step.reply) return *step.reply;
  Reply reply;
  switch (step.fault) {
    case Fault::kStatus500:
      return youtube_error(500);
    case Fault::kStatus429:
      return youtube_error(429);
    case Fault::kStaleToken:
      return stale_token();
    case Fault::kReset:
      reply.action = Reply::Action::kReset;
      return reply;
    case Fault::kHang:
      reply.action = Reply::Action::kHang;
      return reply;
    case Fault::kMalformed:
      // JSON that breaks off in the middle, sent with status 200, so only parsing reveals the
      // failure.
      reply.body = "{\"continuationContents\": {\"liveChatContinuation\": [";
      return reply;
    // These need a real answer first: serve builds it and then applies the fault.
    case Fault::kNone:
    case Fault::kTruncated:
    case Fault::kNoContinuation:
      break;
  }
  // Comes after the faults, so a script can still make polls fail once the chat is over. The end
  // shows as a missing continuationContents.
  if (ended_) return json_reply(200, {{"responseContext", json::object()}});
  return serve(request, step.fault);
}

// The chat from the position the request's token names: the answer of a
// poll that is not scripted to fail before reaching it.
Reply FakeYouTube::serve(const Request& request, Fault fault) {
  const bool continuation = fault != Fault::kNoContinuation;
  // With exceptions off, invalid JSON gives a discarded value that is not an object. The token
  // then stays empty and is refused like a stale one.
  json body = json::parse(request.body, nullptr, false);
  std::string token;
  if (body.is_object() && body.contains("continuation") && body["continuation"].is_string()) {
    token = body["continuation"].get<std::string>();
  }
  // kind.generation[.position]
  const size_t dot = token.find('.');
  const size_t next_dot = dot == std::string::npos ? dot : token.find('.', dot + 1);
  const std::string kind = token.substr(0, dot);
  const std::optional<size_t> generation =
      dot == std::string::npos ? std::nullopt
                               : number(token.substr(dot + 1, next_dot - dot - 1));
  const bool has_position = next_dot != std::string::npos;
  const bool top = kind == "top" && !has_position;
  const bool reload = kind == "reload" && !has_position;
  // Position and kind must agree: "live.2" lacks one and "top.2.5" has one too many, so both are
  // refused.
  if (!generation || !(top || reload || (kind == "live" && has_position))) {
    return stale_token();
  }
  if (*generation != generation_) {
    // The silent form returns the client's own token, so it keeps polling and receives nothing
    // until it loads the page again.
    return silent_ ? answer("[]", token, top, continuation) : stale_token();
  }
  const std::string g = std::to_string(generation_);
  // Positions count every action ever posted; the deque holds the last ones.
  const size_t end = std::min(dropped_ + actions_.size(), held_end_.value_or(SIZE_MAX));
  size_t first = end;
  size_t last = end;
  if (top) {
    // Top chat is filtered: this fake's filter hides everything.
  } else if (reload) {
    // Reload gives the last few actions. With 100 dropped, 50 held and a history of 20 it starts
    // at 130 of 150; if polls are held back at 110, the third term limits it to 10 and it starts
    // at 100, the oldest still kept.
    first = end - std::min({actions_.size(), options_.history, end - dropped_});
  } else {
    const std::optional<size_t> position = number(token.substr(next_dot + 1));
    // A position equal to end is a client that is up to date and gets an empty list. One below
    // dropped_ asks for actions that are gone, so it has to reload.
    if (!position || *position > end || *position < dropped_) return stale_token();
    first = *position;
    // From position 10 with 100 posted and a batch of 30, actions 10 to 39 go out and the next
    // token says 40.
    last = std::min(end, first + options_.max_batch);
  }
  std::string actions = "[";
  for (size_t i = first; i < last; ++i) {
    if (i > first) actions += ',';
    // Positions include dropped actions, and the deque starts at position dropped_.
    actions += actions_[i - dropped_];
  }
  actions += "]";
  // A reload is followed by live tokens that carry on where it stopped, while top keeps returning
  // the same token.
  Reply reply =
      answer(actions, top ? token : "live." + g + "." + std::to_string(last), top, continuation);
  // A cut-off answer does not count as served, since the client cannot use it; its old token is
  // still valid for another try.
  if (fault == Fault::kTruncated) {
    reply.action = Reply::Action::kTruncate;
  } else {
    // Actions a reload jumps over never reach the client: with 50 served and a reload starting at
    // 80, 30 are added.
    if (reload && first > served_) passed_over_ += first - served_;
    // The maximum keeps a repeated older token from moving the mark back.
    served_ = std::max(served_, last);
  }
  if (hook_) hook_(first, last - first);
  return reply;
}

}  // namespace testing_fakes
