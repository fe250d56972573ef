#include "streamtap/youtube/live_chat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fake_http_server.h"
#include "testing/fake_youtube.h"
#include "testing/sandbox.h"
#include "testing/sandbox_gtest.h"

namespace youtube {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_fakes::json_reply;
using testing_fakes::Reply;
using testing_fakes::Request;

constexpr const char* VIDEO = "abcDEF_-123";
constexpr size_t HISTORY = 5;  // recent items on the page and in a reload answer

json runs(const std::string& text) { return {{"runs", json::array({{{"text", text}}})}}; }

json add_item(const std::string& renderer, json fields) {
  return {{"clickTrackingParams", "x"}, {"addChatItemAction", {{"item", {{renderer, fields}}}}}};
}

// YouTube's chat page and poll endpoint over a chat the test writes to.
// Tokens name the page generation that issued them ("live.G.P": next item P),
// so the test can make every earlier token stale at once.
class FakeYouTube {
 public:
  enum class Page { kLive, kReplay, kDisabled, kNoChat, kMissing, kBotCheck };

  FakeYouTube() : server_([this](const Request& request) { return handle(request); }) {}

  std::string origin() const { return "http://" + server_.authority(); }
  const testing_fakes::Server& server() const { return server_; }

  // Appends a chat action with the next id and timestamp filled in (for
  // renderers that have them); returns the id.
  std::string add(const std::string& renderer, json fields) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = "m" + std::to_string(actions_.size());
    fields["id"] = id;
    fields["timestampUsec"] = std::to_string(1767225600000000LL + 1000 * actions_.size());
    actions_.push_back(add_item(renderer, fields));
    return id;
  }
  std::string post(const std::string& text) {
    return add("liveChatTextMessageRenderer", {{"message", runs(text)}});
  }
  void add_raw(json action) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.push_back(std::move(action));
  }

  void set_page(Page page) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_ = page;
  }
  void set_page_shows_history(bool shows) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_shows_history_ = shows;
  }
  // The next poll answers, one each, instead of the chat.
  void fail(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.insert(faults_.end(), replies.begin(), replies.end());
  }
  // Tokens issued so far get HTTP 400 or, if silently, empty answers forever.
  void expire_tokens(bool silently) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    silent_ = silently;
  }
  void reject_all_polls() {
    std::lock_guard<std::mutex> lock(mutex_);
    reject_all_ = true;
  }
  // The next poll answer has no continuation, the chat itself goes on.
  void drop_continuation_once() {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_continuation_ = true;
  }
  void end_chat() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    page_ = Page::kReplay;
  }

  size_t pages() const { return count("GET"); }
  size_t polls() const { return count("POST"); }

 private:
  size_t count(const std::string& method) const {
    size_t n = 0;
    for (const Request& request : server_.requests()) n += request.method == method;
    return n;
  }

  Reply handle(const Request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.method == "GET" &&
        request.target.rfind(std::string("/live_chat?v=") + VIDEO + "&", 0) == 0) {
      return serve_page();
    }
    if (request.method == "POST" &&
        request.target.rfind("/youtubei/v1/live_chat/get_live_chat?", 0) == 0) {
      return serve_poll(request);
    }
    Reply missing;
    missing.status = 404;
    return missing;
  }

  json recent() const {
    const size_t from = actions_.size() > HISTORY ? actions_.size() - HISTORY : 0;
    return json(std::vector<json>(actions_.begin() + static_cast<long>(from), actions_.end()));
  }

  Reply serve_page() const {
    json contents;
    switch (page_) {
      case Page::kMissing: {
        Reply reply;
        reply.status = 404;
        reply.body = "<html>404</html>";
        return reply;
      }
      case Page::kBotCheck: {
        Reply reply;
        reply.content_type = "text/html";
        reply.body = "<html>Sign in to confirm you\u2019re not a bot</html>";
        return reply;
      }
      case Page::kLive: {
        const std::string g = std::to_string(generation_);
        const json views = json::array(
            {{{"title", "Top chat"},
              {"selected", true},
              {"continuation", {{"reloadContinuationData", {{"continuation", "top." + g}}}}}},
             {{"title", "Live chat"},
              {"selected", false},
              {"continuation", {{"reloadContinuationData", {{"continuation", "reload." + g}}}}}}});
        contents["liveChatRenderer"] = {
            {"continuations",
             json::array({{{"invalidationContinuationData", {{"continuation", "top." + g}}}}})},
            {"actions", page_shows_history_ ? recent() : json::array()},
            {"header",
             {{"liveChatHeaderRenderer",
               {{"viewSelector", {{"sortFilterSubMenuRenderer", {{"subMenuItems", views}}}}}}}}}};
        break;
      }
      case Page::kReplay:
        contents["liveChatRenderer"] = {
            {"isReplay", true},
            {"continuations",
             json::array({{{"liveChatReplayContinuationData", {{"continuation", "r"}}}}})}};
        break;
      case Page::kDisabled:
        contents["messageRenderer"] = {{"text", runs("Chat is disabled for this live stream.")}};
        break;
      case Page::kNoChat:
        contents["twoColumnWatchNextResults"] = json::object();
        break;
    }
    Reply reply;
    reply.content_type = "text/html; charset=utf-8";
    reply.body =
        "<!DOCTYPE html><html><head><script>ytcfg.set({\"INNERTUBE_API_KEY\":\"k+1\","
        "\"INNERTUBE_CLIENT_VERSION\":\"2.20261029.01.00\",\"VISITOR_DATA\":\"visitor\"});"
        "</script></head><body><script>window[\"ytInitialData\"] = " +
        json({{"contents", contents}}).dump() + ";</script></body></html>";
    return reply;
  }

  Reply answer(const json& actions, const std::string& next) {
    json chat = {{"actions", actions}};
    if (drop_continuation_) {
      drop_continuation_ = false;
    } else {
      chat["continuations"] = json::array(
          {{{"invalidationContinuationData", {{"continuation", next}, {"timeoutMs", 10000}}}}});
    }
    return json_reply(200, {{"responseContext", json::object()},
                      {"continuationContents", {{"liveChatContinuation", chat}}}});
  }

  Reply serve_poll(const Request& request) {
    if (!faults_.empty()) {
      Reply fault = faults_.front();
      faults_.pop_front();
      return fault;
    }
    const json stale = {{"error", {{"code", 400}, {"status", "INVALID_ARGUMENT"}}}};
    if (reject_all_) return json_reply(400, stale);
    if (ended_) return json_reply(200, {{"responseContext", json::object()}});

    const json body = json::parse(request.body, nullptr, false);
    std::string token = body.value("continuation", "");
    // kind.generation[.position]
    const size_t dot = token.find('.');
    const std::string kind = token.substr(0, dot);
    const size_t generation = std::stoul(token.substr(dot + 1));
    const size_t next_dot = token.find('.', dot + 1);
    if (generation != generation_) {
      return silent_ ? answer(json::array(), token) : json_reply(400, stale);
    }
    const std::string g = std::to_string(generation_);
    const std::string next = "live." + g + "." + std::to_string(actions_.size());
    if (kind == "top") return answer(json::array(), "top." + g);  // hides everything here
    if (kind == "reload") return answer(recent(), next);
    const size_t from = std::stoul(token.substr(next_dot + 1));
    return answer(
        json(std::vector<json>(actions_.begin() + static_cast<long>(from), actions_.end())), next);
  }

  mutable std::mutex mutex_;
  std::vector<json> actions_;
  std::deque<Reply> faults_;
  Page page_ = Page::kLive;
  bool page_shows_history_ = true;
  size_t generation_ = 0;
  bool silent_ = false;
  bool reject_all_ = false;
  bool drop_continuation_ = false;
  bool ended_ = false;
  testing_fakes::Server server_;  // last: stops serving before the state goes
};

LiveChatOptions fast_options(const std::string& origin) {
  LiveChatOptions options;
  options.origin = origin;
  options.min_poll_interval = 1ms;
  options.max_poll_interval = 5ms;
  options.first_backoff = 1ms;
  options.max_backoff = 5ms;
  options.timeout_seconds = 1;
  return options;
}

// Fetches until `count` items have come (or many polls brought nothing more),
// then a few times more to catch any extra delivery.
std::vector<std::string> texts(LiveChat& chat, size_t count) {
  std::vector<std::string> texts;
  for (int i = 0; i < 500 && texts.size() < count && chat.alive(); ++i) {
    for (const ChatItem& item : chat.fetch()) texts.push_back(item.text);
  }
  for (int i = 0; i < 3 && chat.alive(); ++i) {
    for (const ChatItem& item : chat.fetch()) texts.push_back(item.text);
  }
  return texts;
}

TEST(LiveChatTest, ReadsTheLiveChatViewFromNowOn) {
  FakeYouTube youtube;
  youtube.post("from before 1");
  youtube.post("from before 2");
  LiveChat chat(VIDEO, fast_options(youtube.origin()));
  youtube.post("TEXT: first");
  youtube.post("second");
  EXPECT_EQ(texts(chat, 2), (std::vector<std::string>{"TEXT: first", "second"}));
  EXPECT_TRUE(chat.alive());

  std::vector<Request> requests = youtube.server().requests();
  ASSERT_GE(requests.size(), 3u);
  const Request& page = requests[0];
  EXPECT_EQ(page.target, std::string("/live_chat?v=") + VIDEO + "&is_popout=1&hl=en");
  for (const Request& request : {requests[0], requests[1]}) {
    EXPECT_NE(request.headers.at("user-agent").find("Mozilla/5.0"), std::string::npos);
    EXPECT_EQ(request.headers.at("accept-language"), "en");
    EXPECT_EQ(request.headers.at("cookie"), "SOCS=CAI");
    EXPECT_TRUE(request.headers.count("accept-encoding"));
  }
  const Request& poll = requests[1];
  EXPECT_EQ(poll.target, "/youtubei/v1/live_chat/get_live_chat?prettyPrint=false&key=k%2B1");
  EXPECT_EQ(poll.headers.at("content-type"), "application/json");
  const json body = json::parse(poll.body);
  EXPECT_EQ(body["continuation"], "reload.0");  // Live chat, not Top chat
  EXPECT_EQ(body["context"]["client"]["clientName"], "WEB");
  EXPECT_EQ(body["context"]["client"]["clientVersion"], "2.20261029.01.00");
  EXPECT_EQ(body["context"]["client"]["visitorData"], "visitor");
  EXPECT_EQ(body["context"]["client"]["hl"], "en");
  EXPECT_EQ(json::parse(requests[2].body)["continuation"], "live.0.2");
  EXPECT_EQ(youtube.server().connection_count(), 1u);  // one kept-alive connection
}

TEST(LiveChatTest, DeliversEveryKindOfMessageOnce) {
  FakeYouTube youtube;
  LiveChat chat(VIDEO, fast_options(youtube.origin()));
  const json standard = {{"emoji", {{"emojiId", "🧐"}, {"shortcuts", {":face_with_monocle:"}}}}};
  const json custom = {
      {"emoji",
       {{"emojiId", "UC/abc"}, {"shortcuts", {":_hello:", ":hello:"}}, {"isCustomEmoji", true}}}};
  youtube.add("liveChatTextMessageRenderer",
              {{"message", {{"runs", {{{"text", "TXT: hi "}}, standard, custom}}}}});
  const std::string paid = youtube.add(
      "liveChatPaidMessageRenderer",
      {{"purchaseAmountText", {{"simpleText", "$5.00"}}}, {"message", runs("TEKST: super")}});
  // The ticker repeats the Super Chat inside it.
  youtube.add_raw({{"addLiveChatTickerItemAction",
                   {{"item",
                     {{"liveChatTickerPaidMessageItemRenderer",
                       {{"id", paid},
                        {"showItemEndpoint",
                         {{"showLiveChatItemEndpoint",
                           {{"renderer",
                             {{"liveChatPaidMessageRenderer",
                               {{"id", paid}, {"message", runs("TEKST: super")}}}}}}}}}}}}}}}});
  youtube.add("liveChatMembershipItemRenderer", {{"headerPrimaryText", runs("Member for 8 months")},
                                                 {"message", runs("txt: member")}});
  youtube.add("liveChatMembershipItemRenderer", {{"headerSubtext", runs("Welcome!")}});
  const std::string held = youtube.add("liveChatPlaceholderItemRenderer", json::object());
  youtube.add("liveChatPaidStickerRenderer", {{"purchaseAmountText", {{"simpleText", "$2"}}}});
  youtube.add("giftMessageViewModel", {{"text", {{"content", "gifted"}}}});
  youtube.add_raw({{"removeChatItemAction", {{"targetItemId", paid}}}});
  youtube.add_raw({{"actionFromNextYear", {{"item", {{"whatever", 1}}}}}});
  youtube.add("liveChatNewKindRenderer", {{"message", runs("unknown")}});
  youtube.add_raw({{"replaceChatItemAction",
                   {{"targetItemId", held},
                    {"replacementItem",
                     {{"liveChatTextMessageRenderer",
                       {{"id", held},
                        {"timestampUsec", "1767225700000000"},
                        {"message", runs("text: released")}}}}}}}});
  youtube.post("last");

  EXPECT_EQ(texts(chat, 5), (std::vector<std::string>{"TXT: hi 🧐:_hello:", "TEKST: super",
                                                      "txt: member", "text: released", "last"}));
}

TEST(LiveChatTest, RidesOutTransientFailures) {
  FakeYouTube youtube;
  std::vector<std::string> troubles;
  LiveChatOptions options = fast_options(youtube.origin());
  options.on_trouble = [&troubles](const std::string& line) { troubles.push_back(line); };
  LiveChat chat(VIDEO, options);
  youtube.post("one");
  ASSERT_EQ(texts(chat, 1), std::vector<std::string>{"one"});

  Reply reset, closed, truncated, garbage, hang, not_json, overloaded, busy;
  reset.action = Reply::Action::kReset;
  closed.action = Reply::Action::kClose;
  garbage.action = Reply::Action::kGarbage;
  hang.action = Reply::Action::kHang;  // the reader's 1 s wait for data runs out
  truncated = json_reply(200, {{"continuationContents", {{"liveChatContinuation", json::object()}}}});
  truncated.action = Reply::Action::kTruncate;
  not_json.content_type = "text/html";
  not_json.body = "<html>Oops</html>";
  overloaded = json_reply(500, {{"error", {{"code", 500}, {"status", "INTERNAL"}}}});
  busy = json_reply(429, {{"error", {{"code", 429}, {"status", "RESOURCE_EXHAUSTED"}}}});
  youtube.fail({overloaded, busy, reset, closed, truncated, garbage, not_json, hang});
  youtube.post("two");
  youtube.post("three");

  EXPECT_EQ(texts(chat, 2), (std::vector<std::string>{"two", "three"}));
  EXPECT_TRUE(chat.alive());
  // Each failure is told (libcurl itself may retry a kept-alive connection
  // that closed without a word).
  EXPECT_GE(troubles.size(), 7u);
  std::string told;
  for (const std::string& line : troubles) told += line + "\n";
  for (const char* cause : {"HTTP 500 (INTERNAL)", "HTTP 429 (RESOURCE_EXHAUSTED)",
                            "not valid JSON", "Ponowna próba za"}) {
    EXPECT_NE(told.find(cause), std::string::npos) << cause << " in:\n" << told;
  }
  EXPECT_EQ(youtube.pages(), 1u);  // riding out is not re-opening
}

TEST(LiveChatTest, StaleTokenIsReplacedWithoutLossOrRepeat) {
  struct Case {
    bool page_shows_history;  // else only the reload answer repeats history
    size_t remembered_ids;    // 3: the oldest ids have left the set by then
  };
  for (const Case& c : {Case{true, 20000}, Case{false, 20000}, Case{true, 3}, Case{false, 3}}) {
    SCOPED_TRACE(std::to_string(c.page_shows_history) + " " + std::to_string(c.remembered_ids));
    FakeYouTube youtube;
    youtube.set_page_shows_history(c.page_shows_history);
    youtube.post("before");
    LiveChatOptions options = fast_options(youtube.origin());
    options.remembered_ids = c.remembered_ids;
    LiveChat chat(VIDEO, options);
    for (const char* text : {"a1", "a2", "a3"}) youtube.post(text);
    ASSERT_EQ(texts(chat, 3), (std::vector<std::string>{"a1", "a2", "a3"}));

    youtube.expire_tokens(/*silently=*/false);
    youtube.post("b, written while the token was stale");
    youtube.post("c");
    EXPECT_EQ(texts(chat, 2),
              (std::vector<std::string>{"b, written while the token was stale", "c"}));
    youtube.post("d");
    EXPECT_EQ(texts(chat, 1), std::vector<std::string>{"d"});
    EXPECT_EQ(youtube.pages(), 2u);
  }
}

TEST(LiveChatTest, RejectedFreshTokensAreReported) {
  FakeYouTube youtube;
  LiveChatOptions options = fast_options(youtube.origin());
  options.max_token_refreshes = 2;
  LiveChat chat(VIDEO, options);
  youtube.reject_all_polls();
  try {
    for (int i = 0; i < 50; ++i) chat.fetch();
    FAIL() << "no error";
  } catch (const LiveChatError& e) {
    EXPECT_NE(std::string(e.what()).find("HTTP 400 (INVALID_ARGUMENT)"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(youtube.pages(), 3u);  // the opening and two refreshes
}

TEST(LiveChatTest, SilentTokenIsRefreshedAfterAStall) {
  FakeYouTube youtube;
  LiveChatOptions options = fast_options(youtube.origin());
  options.stall_refresh_after = 30ms;
  LiveChat chat(VIDEO, options);
  youtube.expire_tokens(/*silently=*/true);
  youtube.post("after the stall");
  EXPECT_EQ(texts(chat, 1), std::vector<std::string>{"after the stall"});
  EXPECT_EQ(youtube.pages(), 2u);
}

TEST(LiveChatTest, EndIsConfirmedByThePage) {
  FakeYouTube youtube;
  LiveChat chat(VIDEO, fast_options(youtube.origin()));
  youtube.post("one");
  ASSERT_EQ(texts(chat, 1), std::vector<std::string>{"one"});

  // An answer without a continuation while the page still shows a live chat.
  youtube.drop_continuation_once();
  youtube.post("two");
  EXPECT_EQ(texts(chat, 1), std::vector<std::string>{"two"});
  EXPECT_TRUE(chat.alive());
  EXPECT_EQ(youtube.pages(), 2u);

  youtube.end_chat();
  for (int i = 0; i < 20 && chat.alive(); ++i) EXPECT_TRUE(chat.fetch().empty());
  EXPECT_FALSE(chat.alive());
  EXPECT_EQ(youtube.pages(), 3u);
  const size_t requests = youtube.server().request_count();
  EXPECT_TRUE(chat.fetch().empty());
  EXPECT_EQ(youtube.server().request_count(), requests);
}

TEST(LiveChatTest, GivesUpOnlyAfterFailuresLast) {
  FakeYouTube youtube;
  LiveChatOptions options = fast_options(youtube.origin());
  options.give_up_after = 100ms;
  LiveChat chat(VIDEO, options);
  youtube.fail(std::vector<Reply>(100000, json_reply(503, {{"error", {{"status", "UNAVAILABLE"}}}})));
  int fetches = 0;
  try {
    for (; fetches < 100000; ++fetches) chat.fetch();
    FAIL() << "no error";
  } catch (const LiveChatError& e) {
    EXPECT_NE(std::string(e.what()).find("HTTP 503 (UNAVAILABLE)"), std::string::npos) << e.what();
  }
  EXPECT_GT(fetches, 3);  // retried, with waits between, before reporting
}

TEST(LiveChatTest, ReportsWhyTheChatCannotBeOpened) {
  struct Case {
    FakeYouTube::Page page;
    const char* video;
    const char* says;
  };
  const Case cases[] = {
      {FakeYouTube::Page::kMissing, VIDEO, "nie istnieje"},
      {FakeYouTube::Page::kDisabled, VIDEO, "„Chat is disabled for this live stream.”"},
      {FakeYouTube::Page::kNoChat, VIDEO, "nie ma czatu na żywo"},
      {FakeYouTube::Page::kReplay, VIDEO, "już się zakończyła"},
      {FakeYouTube::Page::kBotCheck, VIDEO, "nie jesteś botem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    FakeYouTube youtube;
    youtube.set_page(c.page);
    try {
      LiveChat chat(c.video, fast_options(youtube.origin()));
      ADD_FAILURE() << "opened";
    } catch (const LiveChatError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
  FakeYouTube youtube;
  EXPECT_THROW(LiveChat("no such/video", fast_options(youtube.origin())), LiveChatError);
  EXPECT_EQ(youtube.server().requests().at(0).target,
            "/live_chat?v=no%20such%2Fvideo&is_popout=1&hl=en");

  std::string origin;
  {
    FakeYouTube gone;
    origin = gone.origin();
  }
  try {
    LiveChat chat(VIDEO, fast_options(origin));
    ADD_FAILURE() << "opened";
  } catch (const LiveChatError& e) {
    EXPECT_NE(std::string(e.what()).find("Nie można połączyć się z YouTube"), std::string::npos)
        << e.what();
  }
}

// Needs its own network namespace: the consent host must resolve to loopback.
TEST(LiveChatTest, ConsentRedirectIsARefusal) {
  if (!testing_fakes::in_sandbox()) {
    if (!testing_fakes::sandbox_available()) GTEST_SKIP() << "needs root and unshare";
    EXPECT_EQ(testing_fakes::rerun_in_sandbox(testing_fakes::current_test_filter()), 0);
    return;
  }
  testing_fakes::setup_sandbox("127.0.0.1 localhost\n127.0.0.1 consent.youtube.com\n",
                               "/etc/ssl/certs/ca-certificates.crt");
  testing_fakes::Server server([](const Request& request) {
    Reply reply;
    if (request.target.rfind("/live_chat?", 0) == 0) {
      const std::string host = request.headers.at("host");
      reply.status = 302;
      reply.headers = {{"Location", "http://consent.youtube.com" + host.substr(host.find(':')) +
                                        "/ml?continue=https://www.youtube.com/live_chat"}};
    } else {
      reply.content_type = "text/html";
      reply.body = "<html>Before you continue to YouTube</html>";
    }
    return reply;
  });
  try {
    LiveChat chat(VIDEO, fast_options("http://" + server.authority()));
    ADD_FAILURE() << "opened";
  } catch (const LiveChatError& e) {
    EXPECT_NE(std::string(e.what()).find("zgody na pliki cookie"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace youtube
