/*
 * Checks that a live-chat page is cut, classified and read as its header promises: the token of
 * the all-messages view, the client settings, the history, and the reason when there is no chat.
 * Small builders (`view`, `chat_renderer`, `html`) assemble pages from the inside out, so a case
 * states only what makes it differ from an ordinary page. Most checks go through `read_chat_page`;
 * the cutting of ytInitialData and the reading of ytcfg.set calls are also tested alone, on text
 * too odd to come from a JSON library. Two tests read stored pages instead, whose expected values
 * belong to those pages and change with them.
 */
#include "streamtap/youtube/chat_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "streamtap/youtube/samples_test_util.h"

namespace youtube {
namespace {

using nlohmann::json;

// An address that is no consent redirect, so a case using it is judged by its body alone.
constexpr const char* PAGE_URL = "https://www.youtube.com/live_chat?v=abc&is_popout=1&hl=en";

// Wraps `initial_data` in a minimal page, assigned in the window["..."] form. The version 2.1 set
// here is what the tests later expect in `config`.
std::string html(const json& initial_data) {
  return "<html><head><script>ytcfg.set({\"INNERTUBE_CLIENT_VERSION\":\"2.1\"});</script>"
         "</head><body><script>window[\"ytInitialData\"] = " +
         initial_data.dump() + ";</script></body></html>";
}

// One entry of the view selector. By this file's convention the selected entry is Top chat and the
// unselected one shows all messages, so a test expects the token given with `selected` false.
json view(bool selected, const std::string& token) {
  return {{"title", selected ? "Najlepsze" : "Wszystko"},  // titles are translated
          {"selected", selected},
          {"continuation", {{"reloadContinuationData", {{"continuation", token}}}}}};
}

// Initial data of a live chat. Null `views` leaves the whole header out, which stands for a page
// without a selector; the renderer's own continuation, TOP-INV, is present either way, so a reader
// that wrongly falls back to it is caught by its token.
json chat_renderer(const json& views) {
  // The count of braces matters: nlohmann turns a braced list into an object only if each element
  // is a pair starting with a string, otherwise into an array. The extra level here makes
  // `continuations` an array of one object.
  json renderer = {
      {"continuations", {{{"invalidationContinuationData", {{"continuation", "TOP-INV"}}}}}}};
  // operator[] on a null value creates an object, so the path down to subMenuItems needs no setup.
  if (!views.is_null()) {
    renderer["header"]["liveChatHeaderRenderer"]["viewSelector"]["sortFilterSubMenuRenderer"]
            ["subMenuItems"] = views;
  }
  return {{"contents", {{"liveChatRenderer", renderer}}}};
}

TEST(ChatPageTest, ReadsPageInYouTubesShape) {
  ChatPage page = read_chat_page(read_fixture("chat_page.html"), PAGE_URL);
  // Stops here if the page is not live, as the token and history below would then say nothing;
  // `reason` is printed to show why.
  ASSERT_EQ(page.kind, ChatPage::Kind::kLive) << page.reason;
  EXPECT_EQ(page.token, "FX-ALL");  // Live chat, not Top chat nor the page's continuation
  // Settings are spread over two ytcfg.set calls, as on the real page.
  EXPECT_EQ(page.config.client_version, "2.20261201.00.00");
  EXPECT_EQ(page.config.client_name, "WEB");
  EXPECT_EQ(page.config.visitor_data, "fixture-visitor");
  EXPECT_EQ(page.config.api_key, "fixture-key");
  // The gift is not a chat item; the message's braces and quotes do not end
  // the cut.
  ASSERT_EQ(page.history.size(), 1u);
  EXPECT_EQ(page.history[0].id, "fx-page-1");
  EXPECT_EQ(page.history[0].text, "TEXT: a };{ b \" \\ & <c>");
  EXPECT_EQ(page.history[0].timestamp_usec, 1796147990000000);
}

TEST(ChatPageTest, CutsInitialDataPastTrickyStrings) {
  struct Case {
    const char* name;
    std::string html;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"window form", R"(<script>window["ytInitialData"] = {"a":{"b":1}};</script>)",
       R"({"a":{"b":1}})"},
      {"var form", "<script>var ytInitialData={\"a\":2}; var x = {};</script>", R"({"a":2})"},
      {"braces, semicolons and script end in strings",
       R"(<script>window["ytInitialData"] = {"t":"};</script>{{","u":"}"};</script>)",
       R"({"t":"};</script>{{","u":"}"})"},
      {"escaped quote and backslash",
       R"(window["ytInitialData"] = {"t":"say \"}\" \\","n":{}}; trailing})",
       R"({"t":"say \"}\" \\","n":{}})"},
      {"mention before the assignment",
       R"(if (window.ytInitialData) {} window["ytInitialData"] = {"x":1};)", R"({"x":1})"},
      {"never closes", R"(window["ytInitialData"] = {"a":"}")", std::nullopt},
      {"absent", "<html>nothing here</html>", std::nullopt},
  };
  // SCOPED_TRACE puts the case's name into a failure message. The ASSERT ends the whole test, so
  // cases after a failing one do not run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is a view into `c.html`, valid because `cases` outlives the loop body.
    std::optional<std::string_view> got = cut_initial_data(c.html);
    // Compares presence in both directions first, so that `*c.want` is read only when it holds a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want);
    }
  }
}

TEST(ChatPageTest, FindsClientSettings) {
  // The first call offers only the fallback version 2.9, and the last one the proper key with 2.8.
  // Between them stand a call without an object and one that is not JSON; neither may stop the
  // search, or 2.8 would not be found.
  PageConfig split = find_page_config(
      R"(ytcfg.set({"INNERTUBE_CONTEXT_CLIENT_VERSION":"2.9","VISITOR_DATA":"v1"});)"
      R"(ytcfg.set("SINGLE_KEY", 1); ytcfg.set({not json});)"
      R"(ytcfg.set({"INNERTUBE_CLIENT_VERSION":"2.8","VISITOR_DATA":"v2","INNERTUBE_CLIENT_NAME":"WEB_X"});)");
  EXPECT_EQ(split.client_version, "2.8");  // the proper key beats the fallback
  EXPECT_EQ(split.visitor_data, "v1");     // first call naming it wins
  EXPECT_EQ(split.client_name, "WEB_X");
  EXPECT_EQ(split.api_key, "");

  // A client name of the wrong type (the number 5) counts as absent and leaves the default WEB in
  // place.
  PageConfig fallback = find_page_config(
      R"(ytcfg.set({"INNERTUBE_CONTEXT_CLIENT_VERSION":"2.7","INNERTUBE_CLIENT_NAME":5});)");
  EXPECT_EQ(fallback.client_version, "2.7");
  EXPECT_EQ(fallback.client_name, "WEB");

  EXPECT_EQ(find_page_config("").client_version, "");
}

TEST(ChatPageTest, TellsWhatThePageIs) {
  // The message's text holds "unusual traffic", words that make a page without a chat a refusal. A
  // live page carrying it must stay kLive.
  const json history = {
      {{"addChatItemAction",
        {{"item",
          {{"liveChatTextMessageRenderer",
            {{"id", "h1"},
             {"timestampUsec", "100"},
             {"message", {{"runs", {{{"text", "I see unusual traffic"}}}}}}}}}}}}},
  };
  // The selected view comes first here and second in the "all-messages view" case, so a reader
  // choosing by position would fail one of the two.
  json with_history = chat_renderer(json::array({view(true, "TOP"), view(false, "ALL")}));
  with_history["contents"]["liveChatRenderer"]["actions"] = history;
  // Differs from the live page in `isReplay` alone: the flag must win although views, tokens and
  // history are all still there, and no token may be handed out.
  json replay = with_history;
  replay["contents"]["liveChatRenderer"]["isReplay"] = true;
  const json disabled = {
      {"contents",
       {{"messageRenderer",
         {{"text", {{"runs", {{{"text", "Chat is disabled for this live stream."}}}}}}}}}}};

  struct Case {
    const char* name;
    std::string html;
    std::string url;
    ChatPage::Kind kind;
    std::string token;
    std::string reason;
  };
  // In "broken JSON" the braces balance, so the cut succeeds and only parsing fails; the reason is
  // the same as for a page without the assignment. "Unusual Traffic" in capitals checks that case
  // does not matter.
  const Case cases[] = {
      // Views are told apart by `selected`, never by their (translated) titles.
      {"all-messages view",
       html(chat_renderer(json::array({view(false, "ALL"), view(true, "TOP")}))), PAGE_URL,
       ChatPage::Kind::kLive, "ALL", ""},
      {"history quoting bot words is still a chat", html(with_history), PAGE_URL,
       ChatPage::Kind::kLive, "ALL", ""},
      {"no view selector: first continuation", html(chat_renderer(json())), PAGE_URL,
       ChatPage::Kind::kLive, "TOP-INV", ""},
      {"selector without Live chat: never Top chat",
       html(chat_renderer(json::array({view(true, "TOP")}))), PAGE_URL, ChatPage::Kind::kUnreadable,
       "", "no Live chat view token on the page"},
      {"replay", html(replay), PAGE_URL, ChatPage::Kind::kReplay, "", ""},
      {"chat disabled", html(disabled), PAGE_URL, ChatPage::Kind::kNoChat, "",
       "Chat is disabled for this live stream."},
      {"no chat at all", html({{"contents", {{"twoColumnWatchNextResults", json::object()}}}}),
       PAGE_URL, ChatPage::Kind::kUnreadable, "", "no chat and no message in ytInitialData"},
      {"consent redirect", "<html>Before you continue</html>",
       "https://consent.youtube.com/m?continue=x", ChatPage::Kind::kRefused, "", ""},
      {"bot check", "<html>Sign in to confirm you\u2019re not a bot</html>", PAGE_URL,
       ChatPage::Kind::kRefused, "", ""},
      {"unusual traffic", "<html>Our systems have detected Unusual Traffic</html>", PAGE_URL,
       ChatPage::Kind::kRefused, "", ""},
      {"not a chat page", "<html>hello</html>", PAGE_URL, ChatPage::Kind::kUnreadable, "",
       "no readable ytInitialData on the page"},
      {"broken JSON", "<script>var ytInitialData = {\"a\":tru};</script>", PAGE_URL,
       ChatPage::Kind::kUnreadable, "", "no readable ytInitialData on the page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatPage page = read_chat_page(c.html, c.url);
    EXPECT_EQ(page.kind, c.kind);
    EXPECT_EQ(page.token, c.token);
    EXPECT_EQ(page.reason, c.reason);
  }

  ChatPage page = read_chat_page(html(with_history), PAGE_URL);
  // Ends the test unless there is exactly one item, as indexing an empty vector is undefined.
  ASSERT_EQ(page.history.size(), 1u);
  EXPECT_EQ(page.history[0].id, "h1");
  EXPECT_EQ(page.history[0].timestamp_usec, 100);
  EXPECT_EQ(page.config.client_version, "2.1");

  // The table does not compare `refusal`, so both kinds are told apart here. An empty body is
  // enough for consent, since the address decides it.
  EXPECT_EQ(read_chat_page("", "https://consent.google.com/ml?x").refusal, Refusal::kConsent);
  // A straight apostrophe here and U+2019 in the table: both spellings must be recognised.
  EXPECT_EQ(read_chat_page("confirm you're not a bot", PAGE_URL).refusal, Refusal::kBotCheck);
}

// Only what the reader needs is built, each piece within bounds: a page too
// deeply nested is unreadable whatever holds the nesting, a piece with too
// many values is dropped whole, and the rest of the page is never built.
TEST(ChatPageTest, BoundsWhatItBuilds) {
  // nested(2) is "[[]]": valid JSON of exactly `levels` arrays.
  const auto nested = [](size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  const auto message = [](const std::string& id, const std::string& text) {
    return json({{"addChatItemAction",
                  {{"item",
                    {{"liveChatTextMessageRenderer",
                      {{"id", id}, {"message", {{"runs", {{{"text", text}}}}}}}}}}}}});
  };
  // ytInitialData with `raw` JSON put in place of the string "RAW".
  const auto page_with = [&](json data, const std::string& raw) {
    std::string text = html(data);
    // Replaces the five characters of "RAW" with its quotes, first occurrence only. `data` must
    // contain it: otherwise find gives npos and replace throws.
    text.replace(text.find("\"RAW\""), 5, raw);
    return text;
  };
  json live = chat_renderer(json::array({view(true, "TOP"), view(false, "ALL")}));
  // A reference into `live`, so `actions` must be set before `live` is copied below; the copies
  // are deep and can then be changed apart.
  json& renderer = live["contents"]["liveChatRenderer"];
  const std::string brackets(5000, '[');  // in a string: not nesting
  renderer["actions"] = json::array({message("before", brackets), "RAW", message("after", "ok")});
  json elsewhere = live;
  elsewhere["contents"]["liveChatRenderer"]["actions"] =
      json::array({message("before", brackets), message("after", "ok")});
  elsewhere["responseContext"] = "RAW";
  // A message that would be read, but for its values.
  std::string wide =
      "{\"addChatItemAction\":{\"item\":{\"liveChatTextMessageRenderer\":{\"id\":\"wide\","
      "\"message\":{\"runs\":[{\"text\":\"wide\"}]},\"x\":[{}";
  // Together with the first {} this makes 20001 values in `x` alone, twice MAX_PIECE_VALUES.
  for (int i = 0; i < 20000; ++i) wide += ",{}";
  wide += "]}}}}";

  struct Case {
    const char* name;
    std::string html;
    bool live;  // else unreadable for its nesting
  };
  // Grows one action list to 1 MiB with over 340,000 empty objects between two messages. That is
  // far beyond the budget of one piece, so "after" arrives only if each action is counted on its
  // own.
  std::string empties = message("before", brackets).dump();
  while (empties.size() < (1 << 20)) empties += ",{}";
  empties += "," + message("after", "ok").dump();
  json many = live;
  many["contents"]["liveChatRenderer"]["actions"] = "RAW";
  // An action stands at level 5 (root, contents, liveChatRenderer, actions, action), so nested(50)
  // reaches level 54, within the 64 of MAX_JSON_DEPTH, while nested(100) reaches 104.
  const Case cases[] = {
      {"deep as a real shape could be", page_with(live, nested(50)), true},
      // Read and dropped one by one.
      {"a megabyte of empty actions", page_with(many, "[" + empties + "]"), true},
      {"too deep in an action", page_with(live, nested(100)), false},
      {"too deep where the reader never looks", page_with(elsewhere, nested(100000)), false},
      // Dropped whole, its neighbours kept.
      {"an action with too many values", page_with(live, wide), true},
      {"many values where the reader never looks", page_with(elsewhere, wide), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChatPage page = read_chat_page(c.html, PAGE_URL);
    if (!c.live) {
      EXPECT_EQ(page.kind, ChatPage::Kind::kUnreadable);
      EXPECT_EQ(page.reason, "ytInitialData nested too deeply");
      continue;
    }
    ASSERT_EQ(page.kind, ChatPage::Kind::kLive) << page.reason;
    EXPECT_EQ(page.token, "ALL");
    std::vector<std::string> ids;
    for (const ChatItem& item : page.history) ids.push_back(item.id);
    // Also shows that "wide" is gone without a trace and that the page's order is kept.
    EXPECT_EQ(ids, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(page.history.front().text, brackets);
  }

  // A settings call nested too deeply is passed over, not built.
  const PageConfig config = find_page_config(
      "ytcfg.set({\"INNERTUBE_CLIENT_VERSION\":\"9.9\",\"x\":" + nested(100000) +
      "}); ytcfg.set({\"INNERTUBE_CLIENT_VERSION\":\"2.2\"});");
  // Since the first call naming a key wins, 2.2 shows that nothing was taken from the deep call,
  // not even the 9.9 standing before its nesting.
  EXPECT_EQ(config.client_version, "2.2");
}

// The same reading over a page captured from YouTube, when it is beside the
// repository.
using ChatPageSamplesTest = SamplesTest;

TEST_F(ChatPageSamplesTest, ReadsRealPage) {
  ChatPage page = read_chat_page(read_sample("chat-page.2026-10.html"), PAGE_URL);
  ASSERT_EQ(page.kind, ChatPage::Kind::kLive) << page.reason;
  EXPECT_EQ(page.token, "CONT-0006");  // Live chat, not Top chat (0005) nor 0004
  EXPECT_EQ(page.config.client_version, "2.20261029.01.00");
  EXPECT_EQ(page.config.client_name, "WEB");
  EXPECT_EQ(page.config.visitor_data, "fake-visitor");
  EXPECT_EQ(page.config.api_key, "fake-key");
  EXPECT_TRUE(page.history.empty());  // only gifts on the page
}

}  // namespace
}  // namespace youtube
