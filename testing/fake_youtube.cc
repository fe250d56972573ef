#include "testing/fake_youtube.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <nlohmann/json.hpp>

namespace testing_fakes {
namespace {

using json = nlohmann::json;

const char* const LIVE_PREFIX = "live-";
const char* const TOP_TOKEN = "top-reload";

long long now_usec() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// YouTube's answer to a token it no longer accepts.
Reply stale_token() {
  return json_reply(400, {{"error", {{"code", 400}, {"status", "INVALID_ARGUMENT"}}}});
}

json live_token(size_t position, int timeout_ms) {
  return {{"invalidationContinuationData",
           {{"continuation", LIVE_PREFIX + std::to_string(position)},
            {"timeoutMs", timeout_ms}}}};
}

}  // namespace

Reply json_reply(int status, const nlohmann::json& body) {
  Reply reply;
  reply.status = status;
  reply.content_type = "application/json; charset=utf-8";
  reply.body = body.dump();
  return reply;
}

FakeYouTube::FakeYouTube(Options options) : options_(std::move(options)) {
  server_ = std::make_unique<Server>(
      [this](const Request& request) { return handle(request); }, options_.server);
}

FakeYouTube::~FakeYouTube() { server_.reset(); }

std::string FakeYouTube::origin() const {
  const bool tls = !options_.server.cert_file.empty();
  return std::string(tls ? "https://" : "http://") + server_->authority();
}

std::string FakeYouTube::post(const std::string& text) { return post(Author(), text); }

std::string FakeYouTube::post(const Author& author, const std::string& text, bool paid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string id = "msg-" + std::to_string(dropped_ + actions_.size());
  json renderer = {{"id", id},
                   {"timestampUsec", std::to_string(now_usec())},
                   {"authorName", {{"simpleText", author.name}}},
                   {"message", {{"runs", json::array({{{"text", text}}})}}}};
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
  if (author.member) {
    badges.push_back(
        {{"liveChatAuthorBadgeRenderer",
          {{"customThumbnail",
            {{"thumbnails", json::array({{{"url", "https://yt3.ggpht.com/badge"}}})}}},
           {"tooltip", "Member (2 months)"}}}});
  }
  if (!badges.empty()) renderer["authorBadges"] = badges;
  if (paid) renderer["purchaseAmountText"] = {{"simpleText", "20,00 zł"}};
  const char* kind = paid ? "liveChatPaidMessageRenderer" : "liveChatTextMessageRenderer";
  const json action = {{"clickTrackingParams", "x"},
                       {"addChatItemAction", {{"item", {{kind, renderer}}}}}};
  std::string text_json = action.dump();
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
  ++messages_;
  return id;
}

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
  append(action_json);
  if (counts_as_message) ++messages_;
}

void FakeYouTube::append(std::string action) {
  actions_.push_back(std::move(action));
  if (options_.retained != 0 && actions_.size() > options_.retained) {
    actions_.pop_front();
    ++dropped_;
  }
}

void FakeYouTube::set_fault_source(std::function<Fault()> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_source_ = std::move(source);
}

void FakeYouTube::hold_back(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!on) {
    held_end_.reset();
  } else if (!held_end_) {
    held_end_ = dropped_ + actions_.size();
  }
}

void FakeYouTube::end_chat() {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
}

void FakeYouTube::inject(std::vector<Fault> faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.insert(faults_.end(), faults.begin(), faults.end());
}

void FakeYouTube::on_poll_answer(std::function<void(size_t, size_t)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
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

Reply FakeYouTube::handle(const Request& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string& target = request.target;
  if (request.method == "GET" &&
      target.rfind("/live_chat?v=" + options_.video_id + "&", 0) == 0) {
    ++pages_;
    return page();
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

Reply FakeYouTube::page() const {
  json renderer;
  if (ended_) {
    renderer = {{"isReplay", true},
                {"continuations",
                 json::array({{{"liveChatReplayContinuationData",
                                {{"continuation", "replay"}}}}})}};
  } else {
    json history = json::array();
    const size_t from = actions_.size() > options_.history ? actions_.size() - options_.history : 0;
    for (size_t i = from; i < actions_.size(); ++i) history.push_back(json::parse(actions_[i]));
    const json items = json::array({
        {{"title", "Top chat"}, {"selected", true},
         {"continuation", {{"reloadContinuationData", {{"continuation", TOP_TOKEN}}}}}},
        {{"title", "Live chat"}, {"selected", false},
         {"continuation", {{"reloadContinuationData",
                            {{"continuation", std::string(LIVE_PREFIX) + "reload"}}}}}},
    });
    renderer = {
        {"continuations", json::array({{{"invalidationContinuationData",
                                         {{"continuation", TOP_TOKEN}, {"timeoutMs", 10000}}}}})},
        {"actions", history},
        {"header", {{"liveChatHeaderRenderer",
                     {{"viewSelector", {{"sortFilterSubMenuRenderer",
                                         {{"subMenuItems", items}}}}}}}}}};
  }
  const json data = {{"responseContext", json::object()},
                     {"contents", {{"liveChatRenderer", renderer}}}};
  Reply reply;
  reply.content_type = "text/html; charset=utf-8";
  reply.body =
      "<!DOCTYPE html><html><head><script>ytcfg.set({\"INNERTUBE_API_KEY\":"
      "\"fake-key\",\"INNERTUBE_CLIENT_VERSION\":\"2.20261029.01.00\","
      "\"INNERTUBE_CLIENT_NAME\":\"WEB\",\"VISITOR_DATA\":\"fake-visitor\"});"
      "</script></head><body><script>window[\"ytInitialData\"] = " +
      data.dump() + ";</script></body></html>";
  return reply;
}

Reply FakeYouTube::poll(const Request& request) {
  Fault fault = Fault::kNone;
  if (fault_source_) {
    fault = fault_source_();
  } else if (!faults_.empty()) {
    fault = faults_.front();
    faults_.erase(faults_.begin());
  }
  Reply reply;
  switch (fault) {
    case Fault::kNone:
      break;
    case Fault::kStatus500:
      return json_reply(500, {{"error", {{"code", 500}, {"status", "INTERNAL"}}}});
    case Fault::kStatus429:
      return json_reply(429, {{"error", {{"code", 429}, {"status", "RESOURCE_EXHAUSTED"}}}});
    case Fault::kStaleToken:
      return stale_token();
    case Fault::kReset:
      reply.action = Reply::Action::kReset;
      return reply;
    case Fault::kHang:
      reply.action = Reply::Action::kHang;
      return reply;
    case Fault::kMalformed:
      reply.body = "{\"continuationContents\": {\"liveChatContinuation\": [";
      return reply;
    case Fault::kTruncated:
      break;  // a real answer, cut below
  }

  json body = json::parse(request.body, nullptr, false);
  std::string token;
  if (body.is_object() && body.contains("continuation") && body["continuation"].is_string()) {
    token = body["continuation"].get<std::string>();
  }
  if (ended_) {
    return json_reply(200, {{"responseContext", json::object()}});
  }
  // Positions count every action ever posted; the deque holds the last ones.
  const size_t end = std::min(dropped_ + actions_.size(), held_end_.value_or(SIZE_MAX));
  size_t first = end;
  size_t last = end;
  if (token == std::string(LIVE_PREFIX) + "reload") {
    first = end - std::min(actions_.size(), options_.history);
  } else if (token.rfind(LIVE_PREFIX, 0) == 0) {
    try {
      first = std::stoul(token.substr(std::char_traits<char>::length(LIVE_PREFIX)));
    } catch (const std::exception&) {
      return stale_token();
    }
    if (first > end || first < dropped_) {
      return stale_token();
    }
    last = std::min(end, first + options_.max_batch);
  } else if (token != TOP_TOKEN) {
    return stale_token();
  }
  // Top chat is filtered: this fake's filter hides everything.
  std::string actions = "[";
  if (token != TOP_TOKEN) {
    for (size_t i = first; i < last; ++i) {
      if (i > first) actions += ',';
      actions += actions_[i - dropped_];
    }
  }
  actions += "]";
  const std::string next =
      token == TOP_TOKEN
          ? json({{"invalidationContinuationData",
                   {{"continuation", TOP_TOKEN}, {"timeoutMs", options_.timeout_ms}}}}).dump()
          : live_token(last, options_.timeout_ms).dump();
  reply = Reply();
  reply.content_type = "application/json; charset=utf-8";
  reply.body = "{\"responseContext\":{},\"continuationContents\":{\"liveChatContinuation\":"
               "{\"continuations\":[" + next + "],\"actions\":" + actions +
               ",\"liveChatCurrentFilter\":\"" +
               (token == TOP_TOKEN ? "LIVE_CHAT_FILTER_MODE_DEFAULT" : "LIVE_CHAT_FILTER_MODE_UNFILTERED") +
               "\"}}}";
  if (fault == Fault::kTruncated) {
    reply.action = Reply::Action::kTruncate;
  }
  if (hook_) hook_(first, last - first);
  return reply;
}

}  // namespace testing_fakes
