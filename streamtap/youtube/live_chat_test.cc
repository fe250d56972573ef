#include "streamtap/youtube/live_chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http_server.h"
#include "testing/fake_youtube.h"
#include "testing/sandbox.h"
#include "testing/sandbox_gtest.h"
#include "testing/sim_env.h"

namespace youtube {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_fakes::FakeYouTube;
using testing_fakes::json_reply;
using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::youtube_error;

constexpr const char* VIDEO = "abcDEF_-123";
using Clock = Env::Clock;

// Time that passes only when the reader waits: minutes of waiting take no
// time at all, and every wait can be checked to the millisecond. The reader
// keeps its real default waits, their spread seeded so that each is known;
// its HTTP time-outs stay real, and as long as its own, so a loaded machine
// never turns a slow answer into a failure.
class SimulatedClock : public testing_fakes::SimEnv {
 public:
  SimulatedClock() : SimEnv(".") {}
  LiveChatOptions options(const std::string& origin) const {
    LiveChatOptions options;
    options.origin = origin;
    options.retries.jitter_seed = 1;
    return options;
  }
};

json runs(const std::string& text) { return {{"runs", json::array({{{"text", text}}})}}; }

// The shared fake as these tests read it: five items of history, and the
// server's guidance on waits above the reader's range.
FakeYouTube::Options reader_options() {
  FakeYouTube::Options options;
  options.history = 5;
  options.timeout_ms = 10000;
  return options;
}

// Short real waits for tests whose outcome does not depend on time; the HTTP
// time-outs keep their defaults, so that load cannot fail an exchange.
LiveChatOptions fast_options(const std::string& origin) {
  LiveChatOptions options;
  options.origin = origin;
  options.min_poll_interval = 1ms;
  options.max_poll_interval = 5ms;
  options.retries.first_backoff = 1ms;
  options.retries.max_backoff = 5ms;
  return options;
}

// Fetches until `count` items have come (or many polls brought nothing more),
// then a few times more to catch any extra delivery. Each item is described
// by `describe`; the default takes a message's text and skips removals.
std::vector<std::string> texts(
    LiveChat& chat, size_t count,
    const std::function<std::optional<std::string>(const ChatItem&)>& describe = {}) {
  std::vector<std::string> texts;
  const auto take = [&](const ChatItem& item) {
    if (describe) {
      if (std::optional<std::string> text = describe(item)) texts.push_back(*text);
    } else if (item.kind == ChatItem::Kind::kMessage) {
      texts.push_back(item.text);
    }
  };
  for (int i = 0; i < 500 && texts.size() < count && chat.alive(); ++i) {
    for (const ChatItem& item : chat.fetch()) take(item);
  }
  for (int i = 0; i < 3 && chat.alive(); ++i) {
    for (const ChatItem& item : chat.fetch()) take(item);
  }
  return texts;
}

TEST(LiveChatTest, ReadsTheLiveChatViewFromNowOn) {
  FakeYouTube youtube(reader_options());
  youtube.post("from before 1");
  youtube.post("from before 2");
  LiveChat chat = LiveChat::open(VIDEO, system_env(), fast_options(youtube.origin()));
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
  FakeYouTube youtube(reader_options());
  LiveChat chat = LiveChat::open(VIDEO, system_env(), fast_options(youtube.origin()));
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
  youtube.add_action({{"addLiveChatTickerItemAction",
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
  youtube.add_action({{"removeChatItemAction", {{"targetItemId", paid}}}});
  youtube.add_action({{"actionFromNextYear", {{"item", {{"whatever", 1}}}}}});
  youtube.add("liveChatNewKindRenderer", {{"message", runs("unknown")}});
  youtube.add_action({{"replaceChatItemAction",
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

// Every item, removals included, as "text" or "deleted:id" / "hidden:channel".
std::optional<std::string> every_item(const ChatItem& item) {
  switch (item.kind) {
    case ChatItem::Kind::kMessage:
      return item.text;
    case ChatItem::Kind::kDeleted:
      return "deleted:" + item.id;
    case ChatItem::Kind::kAuthorHidden:
      return "hidden:" + item.author.channel_id;
  }
  return std::nullopt;
}

json deletion(const std::string& action, const std::string& target) {
  return {{"clickTrackingParams", "x"}, {action, {{"targetItemId", target}}}};
}

json hiding(const std::string& channel) {
  return {{"clickTrackingParams", "x"},
          {"removeChatItemByAuthorAction", {{"externalChannelId", channel}}}};
}

TEST(LiveChatTest, DeliversRemovalsInChatOrderBesideMessages) {
  FakeYouTube youtube(reader_options());
  youtube.set_history(20);
  // Set aside with the history: neither the message nor its removal.
  const std::string old = youtube.post("TEXT: from before");
  youtube.add_action(deletion("removeChatItemAction", old));
  youtube.add_action(hiding("UCbefore"));
  LiveChat chat = LiveChat::open(VIDEO, system_env(), fast_options(youtube.origin()));

  const std::string insult = youtube.add(
      "liveChatTextMessageRenderer",
      {{"message", runs("TEXT: insult")}, {"authorExternalChannelId", "UCtroll"}});
  const std::string fine = youtube.post("TEXT: fine");
  youtube.add_action(deletion("removeChatItemAction", insult));  // same answer
  youtube.add_action(hiding("UCtroll"));
  youtube.add_action(deletion("markChatItemAsDeletedAction", "never-seen"));
  EXPECT_EQ(texts(chat, 5, every_item),
            (std::vector<std::string>{"TEXT: insult", "TEXT: fine", "deleted:" + insult,
                                      "hidden:UCtroll", "deleted:never-seen"}));

  // In a later answer: a message already delivered can still be removed, a
  // viewer hidden again is told again, and a removal marks nothing as
  // delivered: the message it names ahead of time still comes.
  youtube.add_action(deletion("removeChatItemAction", insult));  // told already
  const std::string later = "m10";  // the id post() hands out after the next action
  youtube.add_action(deletion("markChatItemAsDeletedAction", later));
  ASSERT_EQ(youtube.post("TEXT: later"), later);
  youtube.add_action(hiding("UCtroll"));
  EXPECT_EQ(texts(chat, 3, every_item),
            (std::vector<std::string>{"deleted:" + later, "TEXT: later", "hidden:UCtroll"}));

  // A re-open repeats the recent history, removals included: none comes
  // twice, and what is new comes in order.
  youtube.expire_tokens(/*silently=*/false);
  youtube.add_action(deletion("removeChatItemAction", fine));
  youtube.post("TEXT: after the re-open");
  EXPECT_EQ(texts(chat, 2, every_item),
            (std::vector<std::string>{"deleted:" + fine, "TEXT: after the re-open"}));
  EXPECT_EQ(youtube.page_count(), 2u);
}

TEST(LiveChatTest, RidesOutTransientFailures) {
  Reply reset, closed, truncated, garbage, hang, not_json, overloaded, busy, huge, trickle;
  reset.action = Reply::Action::kReset;
  closed.action = Reply::Action::kClose;
  garbage.action = Reply::Action::kGarbage;
  hang.action = Reply::Action::kHang;  // the reader's wait for data runs out
  truncated = json_reply(200, {{"continuationContents", {{"liveChatContinuation", json::object()}}}});
  truncated.action = Reply::Action::kTruncate;
  not_json.content_type = "text/html";
  not_json.body = "<html>Oops</html>";
  overloaded = json_reply(500, {{"error", {{"code", 500}, {"status", "INTERNAL"}}}});
  busy = json_reply(429, {{"error", {{"code", 429}, {"status", "RESOURCE_EXHAUSTED"}}}});
  huge.body = std::string((16 << 20) + 1, ' ');  // over the cap on answers
  trickle.body = std::string(50, ' ');  // 10 s: far past the deadline, no wait near T
  trickle.action = Reply::Action::kTrickle;
  trickle.body_pause = 200ms;
  // Answers that fail at once get the reader's own time-outs, which no load
  // reaches (16 MB can take seconds on a busy machine); the two that fail by
  // time alone get short ones, still far from anything load could reach.
  struct Case {
    const char* name;
    std::vector<Reply> faults;
    int timeout_seconds, deadline_seconds;
    std::vector<const char*> told;
  };
  const Case cases[] = {
      {"failing answers",
       {overloaded, overloaded, busy, reset, closed, truncated, garbage, not_json, huge},
       10,
       30,
       {"HTTP 500 (INTERNAL)", "HTTP 429 (RESOURCE_EXHAUSTED)", "not valid JSON",
        "exceeds the limit of 16777216 bytes"}},
      {"answers that never come whole", {hang, trickle, hang}, 2, 3,
       {"Operation timed out after", "within 3 s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeYouTube youtube(reader_options());
    SimulatedClock clock;
    LiveChatOptions options = clock.options(youtube.origin());
    options.timeout_seconds = c.timeout_seconds;
    options.deadline_seconds = c.deadline_seconds;
    // Every failure after the first is told, each with its cause.
    options.retries.tell_after = options.retries.remind_every = 0ms;
    LiveChat chat = LiveChat::open(VIDEO, clock, options);
    youtube.post("one");
    ASSERT_EQ(texts(chat, 1), std::vector<std::string>{"one"});

    youtube.script({c.faults.begin(), c.faults.end()});
    youtube.post("two");
    youtube.post("three");
    EXPECT_EQ(texts(chat, 2), (std::vector<std::string>{"two", "three"}));
    EXPECT_TRUE(chat.alive());
    // Each failure but the first is told (libcurl itself may retry a
    // kept-alive connection that closed without a word), then the end.
    const std::vector<testing_fakes::SimEnv::Line> lines = clock.lines();
    ASSERT_GE(lines.size(), c.faults.size() - 1);
    EXPECT_EQ(lines.back().text, "YouTube znów odpowiada poprawnie; czat jest czytany dalej.");
    std::string told;
    for (const testing_fakes::SimEnv::Line& line : lines) told += line.text + "\n";
    for (const char* cause : c.told) {
      EXPECT_NE(told.find(cause), std::string::npos) << cause << " in:\n" << told;
    }
    EXPECT_EQ(youtube.page_count(), 1u);  // riding out is not re-opening
  }
}

TEST(LiveChatTest, StaleTokenIsReplacedWithoutLossOrRepeat) {
  struct Case {
    bool page_shows_history;  // else only the reload answer repeats history
    size_t remembered_ids;    // 3: the oldest ids have left the set by then
  };
  for (const Case& c : {Case{true, 20000}, Case{false, 20000}, Case{true, 3}, Case{false, 3}}) {
    SCOPED_TRACE(std::to_string(c.page_shows_history) + " " + std::to_string(c.remembered_ids));
    FakeYouTube youtube(reader_options());
    youtube.set_page_shows_history(c.page_shows_history);
    youtube.post("before");
    LiveChatOptions options = fast_options(youtube.origin());
    options.remembered_ids = c.remembered_ids;
    LiveChat chat = LiveChat::open(VIDEO, system_env(), options);
    for (const char* text : {"a1", "a2", "a3"}) youtube.post(text);
    ASSERT_EQ(texts(chat, 3), (std::vector<std::string>{"a1", "a2", "a3"}));

    youtube.expire_tokens(/*silently=*/false);
    youtube.post("b, written while the token was stale");
    youtube.post("c");
    EXPECT_EQ(texts(chat, 2),
              (std::vector<std::string>{"b, written while the token was stale", "c"}));
    youtube.post("d");
    EXPECT_EQ(texts(chat, 1), std::vector<std::string>{"d"});
    EXPECT_EQ(youtube.page_count(), 2u);
  }
}

TEST(LiveChatTest, CatchUpKeepsMessagesWhateverTheirTimestampOrder) {
  // Timestamps within an answer are not in order. After a re-open, only what
  // is older than every remembered item counts as history already seen.
  struct Case {
    bool page_shows_history;  // else only the reload answer repeats history
    size_t remembered_ids;    // 3: "old" has left the memory by the re-open
  };
  for (const Case& c : {Case{true, 20000}, Case{false, 20000}, Case{true, 3}, Case{false, 3}}) {
    SCOPED_TRACE(std::to_string(c.page_shows_history) + " " + std::to_string(c.remembered_ids));
    const long long t = 1767225600000000LL;
    FakeYouTube youtube(reader_options());
    youtube.set_history(10);
    youtube.set_page_shows_history(c.page_shows_history);
    youtube.post("old", t + 1000);
    LiveChatOptions options = fast_options(youtube.origin());
    options.remembered_ids = c.remembered_ids;
    LiveChat chat = LiveChat::open(VIDEO, system_env(), options);
    youtube.post("x1", t + 5000);
    youtube.post("x2", t + 3000);
    youtube.post("x3", t + 4000);
    ASSERT_EQ(texts(chat, 3), (std::vector<std::string>{"x1", "x2", "x3"}));

    // Written while the token was stale, older than the newest seen.
    youtube.expire_tokens(/*silently=*/false);
    youtube.post("y1", t + 3500);
    youtube.post("y2", t + 3200);
    EXPECT_EQ(texts(chat, 2), (std::vector<std::string>{"y1", "y2"}));
    youtube.post("z", t + 6000);
    EXPECT_EQ(texts(chat, 1), std::vector<std::string>{"z"});
    EXPECT_EQ(youtube.page_count(), 2u);
  }
}

TEST(LiveChatTest, FreshTokensRefusedAtStartUpAreReported) {
  FakeYouTube youtube(reader_options());
  youtube.answer_other_polls(youtube_error(400));
  try {
    LiveChat chat = LiveChat::open(VIDEO, system_env(), fast_options(youtube.origin()));
    FAIL() << "opened";
  } catch (const LiveChatError& e) {
    EXPECT_NE(std::string(e.what()).find("HTTP 400 (INVALID_ARGUMENT)"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(youtube.page_count(), 4u);  // the opening and three refreshes
}

// Twelve minutes of trouble in simulated time, in two parts: nine minutes
// that end well, then trouble until the reader reports it.
struct TroubleRun {
  size_t pages = 0, polls = 0;  // requests during the nine minutes
  std::chrono::milliseconds longest_wait{0};
  std::vector<std::string> delivered;  // after the nine minutes
  std::chrono::milliseconds reported_after{0};
  std::string report;
};

TroubleRun run_trouble(FakeYouTube& youtube, const std::function<void(bool)>& set_trouble) {
  SimulatedClock clock;
  youtube.log_with([&clock] { return clock.now(); });
  LiveChat chat = LiveChat::open(VIDEO, clock, clock.options(youtube.origin()));
  youtube.post("before");
  EXPECT_EQ(texts(chat, 1), std::vector<std::string>{"before"});

  TroubleRun run;
  const size_t logged = youtube.log().size();
  set_trouble(true);
  youtube.post("during");
  const Clock::time_point start = clock.now();
  // The count bounds a reader that would not wait (simulated time stands still).
  for (int i = 0; i < 5000 && clock.now() - start < std::chrono::minutes(9); ++i) {
    EXPECT_TRUE(chat.fetch().empty());
    EXPECT_TRUE(chat.alive());
  }
  const std::vector<FakeYouTube::Logged> log = youtube.log();
  for (size_t i = logged; i < log.size(); ++i) {
    run.pages += log[i].method == "GET";
    run.polls += log[i].method == "POST";
    if (i > logged) {
      run.longest_wait = std::max(run.longest_wait,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      log[i].at - log[i - 1].at));
    }
  }
  set_trouble(false);
  youtube.post("after");
  for (int i = 0; i < 3; ++i) {
    for (const ChatItem& item : chat.fetch()) run.delivered.push_back(item.text);
  }

  set_trouble(true);
  const Clock::time_point second = clock.now();
  try {
    for (int i = 0; i < 5000 && clock.now() - second < std::chrono::minutes(12); ++i) chat.fetch();
    ADD_FAILURE() << "not reported within 12 minutes";
  } catch (const LiveChatError& e) {
    run.report = e.what();
    run.reported_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - second);
  }
  return run;
}

TEST(LiveChatTest, RefusedFreshTokensAreRiddenOutWithGrowingWaits) {
  for (const int status : {400, 403, 404}) {
    SCOPED_TRACE(status);
    FakeYouTube youtube(reader_options());
    const TroubleRun run =
        run_trouble(youtube, [&](bool on) {
          youtube.answer_other_polls(on ? FakeYouTube::Step(youtube_error(status))
                                        : FakeYouTube::Fault::kNone);
        });
    // Waits of 1, 2, 4 ... 30 s: a page and a poll every half minute or so,
    // not one a second.
    EXPECT_GE(run.pages, 10u);
    EXPECT_LE(run.pages, 40u);
    EXPECT_LE(run.polls, run.pages + 1);
    EXPECT_GE(run.longest_wait, std::chrono::seconds(15));
    // What was written during the trouble still comes, once.
    EXPECT_EQ(run.delivered, (std::vector<std::string>{"during", "after"}));
    // Reported only once the trouble has lasted ten minutes, counted afresh.
    EXPECT_GE(run.reported_after, std::chrono::minutes(10));
    EXPECT_LE(run.reported_after, std::chrono::minutes(10) + std::chrono::seconds(40));
    EXPECT_NE(run.report.find("HTTP " + std::to_string(status)), std::string::npos) << run.report;
  }
}

TEST(LiveChatTest, PageTroubleOnReopeningIsRiddenOut) {
  struct Case {
    FakeYouTube::Page page;
    const char* reported;
  };
  const Case cases[] = {
      {FakeYouTube::Page::kMissing, "HTTP 404"},
      {FakeYouTube::Page::kUnknownShape, "Nie udało się zrozumieć strony czatu"},
      {FakeYouTube::Page::kBotCheck, "nie jesteś botem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    FakeYouTube youtube(reader_options());
    const TroubleRun run = run_trouble(youtube, [&](bool on) {
      // A stale token sends the reader to the page, which fails.
      if (on) youtube.expire_tokens(/*silently=*/false);
      youtube.set_page(on ? c.page : FakeYouTube::Page::kLive);
    });
    EXPECT_LE(run.pages, 40u);
    EXPECT_EQ(run.delivered, (std::vector<std::string>{"during", "after"}));
    EXPECT_GE(run.reported_after, std::chrono::minutes(10));
    EXPECT_NE(run.report.find(c.reported), std::string::npos) << run.report;
  }
}

TEST(LiveChatTest, PossibleEndWhileThePageIsLiveWaitsLongerEachTime) {
  FakeYouTube youtube(reader_options());
  SimulatedClock clock;
  youtube.log_with([&clock] { return clock.now(); });
  LiveChat chat = LiveChat::open(VIDEO, clock, clock.options(youtube.origin()));
  youtube.answer_other_polls(FakeYouTube::Fault::kNoContinuation);
  std::vector<std::string> delivered;
  const Clock::time_point start = clock.now();
  int minute = 0;
  for (int i = 0; i < 5000 && clock.now() - start < std::chrono::minutes(12); ++i) {
    if (minute < 11 && clock.now() - start >= std::chrono::minutes(minute)) {
      youtube.post("minute " + std::to_string(minute++));
    }
    for (const ChatItem& item : chat.fetch()) delivered.push_back(item.text);
  }
  EXPECT_TRUE(chat.alive());
  EXPECT_EQ(delivered.size(), 11u);  // each once, through the re-opened pages
  EXPECT_EQ(delivered.front(), "minute 0");
  size_t pages = 0;
  for (const FakeYouTube::Logged& entry : youtube.log()) pages += entry.method == "GET";
  EXPECT_LE(pages, 40u);  // not 720

  youtube.answer_other_polls(FakeYouTube::Fault::kNone);
  youtube.post("back to normal");
  EXPECT_EQ(texts(chat, 1), std::vector<std::string>{"back to normal"});
}

TEST(LiveChatTest, BusyAnswersAreRetriedAfterRetryAfterWithinACap) {
  struct Case {
    int status;
    const char* retry_after;
    std::chrono::milliseconds waited;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {429, "20", milliseconds(20000)},
      {503, "20", milliseconds(20000)},
      {503, "100000", milliseconds(120000)},  // capped
      {500, "20", milliseconds(500)},         // not the server's word here: the first wait
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retry_after);
    FakeYouTube youtube(reader_options());
    SimulatedClock clock;
    LiveChat chat = LiveChat::open(VIDEO, clock, clock.options(youtube.origin()));
    Reply busy = json_reply(c.status, {{"error", {{"code", c.status}}}});
    busy.headers = {{"Retry-After", c.retry_after}};
    youtube.script({busy});
    youtube.log_with([&clock] { return clock.now(); });
    youtube.post("after the wait");
    EXPECT_EQ(texts(chat, 1), std::vector<std::string>{"after the wait"});
    const std::vector<FakeYouTube::Logged> log = youtube.log();
    ASSERT_GE(log.size(), 2u);
    const auto waited = std::chrono::duration_cast<milliseconds>(log[1].at - log[0].at);
    EXPECT_EQ(waited, c.waited);
  }
}

TEST(LiveChatTest, SilentTokenIsRefreshedAfterAStall) {
  FakeYouTube youtube(reader_options());
  SimulatedClock clock;
  youtube.log_with([&clock] { return clock.now(); });
  LiveChatOptions options = clock.options(youtube.origin());
  options.stall_refresh_after = std::chrono::minutes(1);
  LiveChat chat = LiveChat::open(VIDEO, clock, options);
  // Every answer is empty from the opening on.
  youtube.expire_tokens(/*silently=*/true);
  youtube.post("after the stall");
  EXPECT_EQ(texts(chat, 1), std::vector<std::string>{"after the stall"});
  EXPECT_EQ(youtube.page_count(), 2u);
  // The page is fetched again once the stall has lasted, within a poll or two.
  const std::vector<FakeYouTube::Logged> log = youtube.log();
  for (size_t i = 1; i < log.size(); ++i) {
    if (log[i].method != "GET") continue;
    const auto stall = log[i].at - log.front().at;
    EXPECT_GE(stall, options.stall_refresh_after);
    EXPECT_LE(stall, options.stall_refresh_after + 2 * options.max_poll_interval);
  }
}

TEST(LiveChatTest, EndIsConfirmedByThePage) {
  // The replay flag, or YouTube's message in place of the chat.
  for (const FakeYouTube::Page end : {FakeYouTube::Page::kReplay, FakeYouTube::Page::kDisabled}) {
    SCOPED_TRACE(static_cast<int>(end));
    FakeYouTube youtube(reader_options());
    LiveChat chat = LiveChat::open(VIDEO, system_env(), fast_options(youtube.origin()));
    youtube.post("one");
    ASSERT_EQ(texts(chat, 1), std::vector<std::string>{"one"});

    // An answer without a continuation while the page still shows a live chat.
    youtube.script({FakeYouTube::Fault::kNoContinuation});
    youtube.post("two");
    EXPECT_EQ(texts(chat, 1), std::vector<std::string>{"two"});
    EXPECT_TRUE(chat.alive());
    EXPECT_EQ(youtube.page_count(), 2u);

    youtube.end_chat(end);
    for (int i = 0; i < 20 && chat.alive(); ++i) EXPECT_TRUE(chat.fetch().empty());
    EXPECT_FALSE(chat.alive());
    EXPECT_EQ(youtube.page_count(), 3u);
    const size_t requests = youtube.server().request_count();
    EXPECT_TRUE(chat.fetch().empty());
    EXPECT_EQ(youtube.server().request_count(), requests);
  }
}

TEST(LiveChatTest, GivesUpOnlyAfterFailuresLast) {
  FakeYouTube youtube(reader_options());
  SimulatedClock clock;
  LiveChatOptions options = clock.options(youtube.origin());
  options.give_up_after = std::chrono::minutes(1);
  LiveChat chat = LiveChat::open(VIDEO, clock, options);
  youtube.script(std::vector<FakeYouTube::Step>(
      1000, json_reply(503, {{"error", {{"status", "UNAVAILABLE"}}}})));
  int fetches = 1;
  chat.fetch();
  const Clock::time_point failing_since = clock.now();
  try {
    for (; fetches < 1000; ++fetches) chat.fetch();
    FAIL() << "no error";
  } catch (const LiveChatError& e) {
    EXPECT_NE(std::string(e.what()).find("HTTP 503 (UNAVAILABLE)"), std::string::npos) << e.what();
  }
  EXPECT_GT(fetches, 3);  // retried, with waits between, before reporting
  // At the first failure once they have lasted a minute.
  EXPECT_EQ(clock.now() - failing_since, 68669ms);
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
      {FakeYouTube::Page::kUnknownShape, VIDEO, "Nie udało się zrozumieć strony czatu YouTube"},
      {FakeYouTube::Page::kHuge, VIDEO, "exceeds the limit of 8388608 bytes"},
      {FakeYouTube::Page::kReplay, VIDEO, "już się zakończyła"},
      {FakeYouTube::Page::kBotCheck, VIDEO, "nie jesteś botem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    FakeYouTube youtube(reader_options());
    youtube.set_page(c.page);
    try {
      LiveChat chat = LiveChat::open(c.video, system_env(), fast_options(youtube.origin()));
      ADD_FAILURE() << "opened";
    } catch (const LiveChatError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
  FakeYouTube youtube(reader_options());
  EXPECT_THROW(LiveChat::open("no such/video", system_env(), fast_options(youtube.origin())), LiveChatError);
  EXPECT_EQ(youtube.server().requests().at(0).target,
            "/live_chat?v=no%20such%2Fvideo&is_popout=1&hl=en");

  std::string origin;
  {
    FakeYouTube gone(reader_options());
    origin = gone.origin();
  }
  // A network that stays down is ridden out, and reported as a running chat's
  // trouble is.
  SimulatedClock clock;
  try {
    LiveChat chat = LiveChat::open(VIDEO, clock, clock.options(origin));
    ADD_FAILURE() << "opened";
  } catch (const LiveChatError& e) {
    EXPECT_NE(std::string(e.what()).find("Nie można połączyć się z YouTube"), std::string::npos)
        << e.what();
  }
  EXPECT_GE(clock.elapsed(), std::chrono::minutes(10));
}

// Trouble in simulated time, told on the error stream once it has lasted 30 s
// (whatever the waits between tries), again every 10 minutes while it lasts,
// and once it is over; the opening rides it out as a running chat does.
TEST(LiveChatTest, LastingTroubleIsToldAt30sEvery10MinutesAndAtItsEnd) {
  FakeYouTube youtube(reader_options());
  SimulatedClock clock;
  youtube.set_page(FakeYouTube::Page::kUnavailable);
  clock.schedule(90s, [&youtube] { youtube.set_page(FakeYouTube::Page::kLive); });
  LiveChatOptions options = clock.options(youtube.origin());
  options.give_up_after = std::chrono::minutes(20);
  LiveChat chat = LiveChat::open(VIDEO, clock, options);

  // One failed poll is a blip: nothing is told.
  youtube.script({FakeYouTube::Fault::kStatus500});
  youtube.post("one");
  EXPECT_EQ(texts(chat, 1), std::vector<std::string>{"one"});

  // Polls failing for eleven minutes.
  youtube.answer_other_polls(testing_fakes::youtube_error(503));
  const auto failing = clock.elapsed();
  clock.schedule(failing + 660s,
                 [&youtube] { youtube.answer_other_polls(FakeYouTube::Fault::kNone); });
  for (int i = 0; i < 1000 && clock.elapsed() < failing + 670s; ++i) chat.fetch();

  const std::string page = "YouTube nie wydał strony czatu: HTTP 503 (UNAVAILABLE).";
  const std::string poll = "YouTube odpowiedział błędem: HTTP 503 (UNAVAILABLE).";
  EXPECT_EQ(clock.transcript(),
            (std::vector<std::string>{
                "30 s ! YouTube nie odpowiada poprawnie od 30 s; próbuję dalej. Ostatni błąd: " +
                    page,
                // The opening's end: no chat was read yet.
                "108.582 s ! YouTube znów odpowiada poprawnie.",
                // The polls fail from 134.454 s.
                "164.454 s ! YouTube nie odpowiada poprawnie od 30 s; próbuję dalej. Ostatni błąd: " +
                    poll,
                "764.454 s ! YouTube nie odpowiada poprawnie od 630 s; próbuję dalej. Ostatni błąd: " +
                    poll,
                "794.602 s ! YouTube znów odpowiada poprawnie; czat jest czytany dalej."}));
}

// Needs its own network namespace: the consent host must resolve to loopback.
TEST(LiveChatSandboxTest, ConsentRedirectIsARefusal) {
  if (!testing_fakes::enter_sandbox()) return;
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
    LiveChat chat = LiveChat::open(VIDEO, system_env(), fast_options("http://" + server.authority()));
    ADD_FAILURE() << "opened";
  } catch (const LiveChatError& e) {
    EXPECT_NE(std::string(e.what()).find("zgody na pliki cookie"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace youtube
