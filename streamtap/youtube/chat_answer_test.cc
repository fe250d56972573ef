#include "streamtap/youtube/chat_answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "streamtap/youtube/samples_test_util.h"

namespace youtube {
namespace {

using nlohmann::json;

const ChatItem* find_item(const ChatAnswer& answer, const std::string& id) {
  for (const ChatItem& item : answer.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// A live answer holding `actions`, as get_live_chat sends it.
std::string live_answer(const json& actions) {
  json answer;
  answer["continuationContents"]["liveChatContinuation"] = {
      {"continuations",
       {{{"invalidationContinuationData", {{"continuation", "next"}, {"timeoutMs", 10000}}}}}},
      {"actions", actions}};
  return answer.dump();
}

json add_item(const std::string& renderer, const json& fields) {
  return {{"clickTrackingParams", "x"}, {"addChatItemAction", {{"item", {{renderer, fields}}}}}};
}

json text_runs(const std::string& text) { return {{"runs", {{{"text", text}}}}}; }

std::vector<std::string> ids_of(const ChatAnswer& answer) {
  std::vector<std::string> ids;
  for (const ChatItem& item : answer.items) ids.push_back(item.id);
  return ids;
}

struct AnswerCase {
  const char* file;
  size_t items;
  const char* id;  // one item to check
  const char* text;
  long long timestamp_usec;
  TokenKind kind;
  long long timeout_ms;
};

// Checks one answer against a row of a table.
void expect_answer(const ChatAnswer& answer, const AnswerCase& c) {
  EXPECT_EQ(answer.items.size(), c.items);
  EXPECT_EQ(answer.token_kind, c.kind);
  EXPECT_EQ(answer.timeout_ms, c.timeout_ms);
  EXPECT_FALSE(answer.next_token.empty());
  EXPECT_FALSE(answer.may_have_ended);
  const ChatItem* item = find_item(answer, c.id);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text, c.text);
  EXPECT_EQ(item->timestamp_usec, c.timestamp_usec);
}

TEST(ChatAnswerTest, ReadsAnswersInYouTubesShapes) {
  const AnswerCase cases[] = {
      // The first answer to the Live chat token: header, filter and ticker
      // sentinel are not items; the welcome notice is skipped.
      {"first_answer.json", 2, "fx-page-1", "TEXT: a };{ b \" \\ & <c>", 1796147990000000,
       TokenKind::kInvalidation, 10000},
      {"batch_text.json", 4, "fx-text-1", "TEXT: hello display", 1796148010000000,
       TokenKind::kInvalidation, 3000},
      // A standard emoji is its own character, whatever its shortcuts.
      {"batch_text.json", 4, "fx-text-2", "good evening 👋!", 1796148012500000,
       TokenKind::kInvalidation, 3000},
      // A custom emoji is its first shortcut, in order with the text.
      {"batch_text.json", 4, "fx-text-3", ":_wave: TXT: hi", 1796148011000000,
       TokenKind::kInvalidation, 3000},
      // Without shortcuts, its label; a link run is plain text.
      {"batch_text.json", 4, "fx-text-4", "TEKST: zażółć party gęślą", 1796148009000000,
       TokenKind::kInvalidation, 3000},
      {"batch_paid.json", 3, "fx-paid-1", "TEXT: thanks for the stream", 1796148020000000,
       TokenKind::kTimed, 5000},
      // A milestone's text is the member's message, not its header.
      {"batch_paid.json", 3, "fx-member-1", "TXT: eight months :_heart:", 1796148018000000,
       TokenKind::kTimed, 5000},
      // The held message, delivered when its replacement comes.
      {"batch_held.json", 3, "fx-held-1", "TEXT: held for review", 1796148013000000,
       TokenKind::kInvalidation, 10000},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.id);
    expect_answer(parse_chat_answer(read_fixture(c.file)), c);
  }
}

TEST(ChatAnswerTest, KeepsChatOrderAndSkipsNonMessages) {
  const struct {
    const char* file;
    const char* next_token;
    std::vector<std::string> ids;
  } cases[] = {
      {"first_answer.json", "FX-1", {"fx-page-1", "fx-hist-2"}},
      // The placeholder is not an item until its replacement comes.
      {"batch_text.json", "FX-2", {"fx-text-1", "fx-text-2", "fx-text-3", "fx-text-4"}},
      // The ticker's copies of the Super Chat and the milestone must not make
      // second items; no text, new members and stickers make none. A removal
      // names the message it removes.
      {"batch_paid.json", "FX-3", {"fx-paid-1", "fx-member-1", "fx-text-1"}},
      {"batch_held.json", "FX-4", {"fx-held-1", "fx-text-5", "fx-text-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ChatAnswer answer = parse_chat_answer(read_fixture(c.file));
    EXPECT_EQ(ids_of(answer), c.ids);
    EXPECT_EQ(answer.next_token, c.next_token);
  }

  // Timestamps within a batch are out of order, as YouTube sends them: the
  // order stays as sent, never sorted by time.
  ChatAnswer text = parse_chat_answer(read_fixture("batch_text.json"));
  ASSERT_EQ(text.items.size(), 4u);
  EXPECT_GT(text.items[1].timestamp_usec, text.items[2].timestamp_usec);
  EXPECT_GT(text.items[2].timestamp_usec, text.items[3].timestamp_usec);
}

// Who wrote an item, as one row of a table: name, channel and the flags.
struct AuthorCase {
  const char* id;
  const char* name;
  const char* channel_id;
  bool owner, moderator, member, verified, paid;
};

void expect_author(const ChatAnswer& answer, const AuthorCase& c) {
  SCOPED_TRACE(c.id);
  const ChatItem* item = find_item(answer, c.id);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->kind, ChatItem::Kind::kMessage);
  EXPECT_EQ(item->author.name, c.name);
  EXPECT_EQ(item->author.channel_id, c.channel_id);
  EXPECT_EQ(item->author.owner, c.owner);
  EXPECT_EQ(item->author.moderator, c.moderator);
  EXPECT_EQ(item->author.member, c.member);
  EXPECT_EQ(item->author.verified, c.verified);
  EXPECT_EQ(item->paid, c.paid);
}

TEST(ChatAnswerTest, ReadsAuthorsRolesAndPaidOfEveryShape) {
  const ChatAnswer answer = parse_chat_answer(read_fixture("authors.json"));
  EXPECT_EQ(answer.items.size(), 16u);
  const AuthorCase cases[] = {
      //                                                       owner  mod    member verif  paid
      {"au-plain", "@plain", "UCfixtureviewer0000000011", false, false, false, false, false},
      {"au-owner", "@streamer", "UCfixturechannel000000000", true, false, false, false, false},
      {"au-mod", "@mod", "UCfixtureviewer0000000012", false, true, false, false, false},
      {"au-verified", "Known Channel", "UCfixtureviewer0000000013", false, false, false, true,
       false},
      // A member's badge is the channel's own picture; its tooltip varies.
      {"au-member", "@fan", "UCfixtureviewer0000000014", false, false, true, false, false},
      {"au-several", "@busy-mod", "UCfixtureviewer0000000015", false, true, true, true, false},
      // Tooltips and labels alone, unknown icons and other renderers grant
      // nothing; a picture badge is a member's whatever its tooltip says.
      {"au-words", "@pretender", "UCfixtureviewer0000000016", false, false, false, false, false},
      {"au-picture", "@picture", "UCfixtureviewer0000000017", false, false, true, false, false},
      // A Super Chat is paid whoever sends it.
      {"au-paid", "@donor", "UCfixtureviewer0000000018", false, false, false, false, true},
      {"au-paid-member", "@member-donor", "UCfixtureviewer0000000019", false, false, true, false,
       true},
      {"au-paid-mod", "@mod", "UCfixtureviewer0000000012", false, true, false, false, true},
      // A milestone's author is a member, badge or not.
      {"au-milestone", "@loyal", "UCfixtureviewer0000000020", false, false, true, false, false},
      {"au-milestone-badge", "@veteran", "UCfixtureviewer0000000021", false, false, true, false,
       false},
      // A held message keeps its author and kind when it is released.
      {"au-held", "@streamer", "UCfixturechannel000000000", true, false, false, false, false},
      {"au-held-paid", "@donor", "UCfixtureviewer0000000018", false, false, false, false, true},
      // Fields of the wrong type are left empty.
      {"au-nameless", "", "", false, false, false, false, false},
  };
  for (const AuthorCase& c : cases) expect_author(answer, c);

  // The fixtures of a session: a milestone with a tooltip-only badge, a
  // replacement, a page message.
  expect_author(parse_chat_answer(read_fixture("batch_paid.json")),
                {"fx-member-1", "@member", "UCfixtureviewer0000000008", false, false, true, false,
                 false});
  expect_author(parse_chat_answer(read_fixture("batch_held.json")),
                {"fx-held-1", "@viewer-d", "UCfixtureviewer0000000010", false, false, false, false,
                 false});
}

// One item as "kind:id-or-channel", to compare sequences in chat order.
std::string event_of(const ChatItem& item) {
  switch (item.kind) {
    case ChatItem::Kind::kMessage:
      return "message:" + item.id;
    case ChatItem::Kind::kDeleted:
      return "deleted:" + item.id;
    case ChatItem::Kind::kAuthorHidden:
      return "hidden:" + item.author.channel_id;
  }
  return "?";
}

std::vector<std::string> events_of(const ChatAnswer& answer) {
  std::vector<std::string> events;
  for (const ChatItem& item : answer.items) events.push_back(event_of(item));
  return events;
}

TEST(ChatAnswerTest, DeliversRemovalsInChatOrder) {
  const ChatAnswer answer = parse_chat_answer(read_fixture("removals.json"));
  // Removals that name nothing, a removal inside a ticker item and unknown
  // moderation commands make no items.
  const std::vector<std::string> want = {
      "message:rm-insult",
      "message:rm-fine",
      "deleted:rm-insult",
      "message:rm-again",
      "deleted:rm-again",
      "hidden:UCfixtureviewer0000000030",
      "hidden:UCfixtureviewer0000000031",
      "deleted:fx-text-1",  // from an earlier answer
      "message:rm-after",
  };
  EXPECT_EQ(events_of(answer), want);
  for (const ChatItem& item : answer.items) {
    if (item.kind == ChatItem::Kind::kMessage) continue;
    SCOPED_TRACE(event_of(item));
    // Nothing that a message could be mistaken for.
    EXPECT_EQ(item.text, "");
    EXPECT_EQ(item.timestamp_usec, 0);
    EXPECT_FALSE(item.paid);
    EXPECT_EQ(item.author.name, "");
    EXPECT_EQ(item.kind == ChatItem::Kind::kDeleted, item.author.channel_id.empty());
    EXPECT_EQ(item.kind == ChatItem::Kind::kAuthorHidden, item.id.empty());
  }
}

TEST(ChatAnswerTest, ReplayIsNotLive) {
  ChatAnswer answer = parse_chat_answer(read_fixture("replay_answer.json"));
  EXPECT_EQ(answer.token_kind, TokenKind::kReplay);
  EXPECT_TRUE(answer.may_have_ended);
  EXPECT_TRUE(answer.next_token.empty());
  EXPECT_TRUE(answer.items.empty());  // replay wrappers are not live messages
}

TEST(ChatAnswerTest, ChoosesWhichActionsBecomeItems) {
  const json custom_emoji_label = {
      {"emoji",
       {{"emojiId", "UC/x"},
        {"isCustomEmoji", true},
        {"image", {{"accessibility", {{"accessibilityData", {{"label", "wave"}}}}}}}}}};
  const json custom_emoji_bare = {{"emoji", {{"emojiId", "UC/y"}, {"isCustomEmoji", true}}}};
  const json placeholder =
      add_item("liveChatPlaceholderItemRenderer", {{"id", "p1"}, {"timestampUsec", "5"}});
  json replace;
  replace["replaceChatItemAction"]["targetItemId"] = "p1";
  replace["replaceChatItemAction"]["replacementItem"]["liveChatTextMessageRenderer"] = {
      {"id", "p1"}, {"timestampUsec", "5"}, {"message", text_runs("held")}};
  // The ticker carries a full copy of a paid message that was sent already.
  json ticker;
  json& ticker_item =
      ticker["addLiveChatTickerItemAction"]["item"]["liveChatTickerPaidMessageItemRenderer"];
  ticker_item["id"] = "paid";
  ticker_item["showItemEndpoint"]["showLiveChatItemEndpoint"]["renderer"]
             ["liveChatPaidMessageRenderer"] = {{"id", "paid"}, {"message", text_runs("copy")}};
  const json actions = {
      add_item("liveChatTextMessageRenderer",
              {{"id", "t1"}, {"timestampUsec", "1"}, {"message", text_runs("hello")}}),
      add_item("liveChatTextMessageRenderer",
              {{"id", "t2"},
               {"timestampUsec", "2"},
               {"message",
                {{"runs", json::array({{{"text", "a"}, {"bold", true}},
                                       custom_emoji_label,
                                       custom_emoji_bare,
                                       {{"text", "b"}}})}}}}),
      add_item("liveChatPaidMessageRenderer", {{"id", "paid-no-text"}, {"timestampUsec", "3"}}),
      add_item("liveChatMembershipItemRenderer", {{"id", "new-member"}, {"timestampUsec", "4"}}),
      placeholder,
      replace,
      ticker,
      add_item("liveChatPaidStickerRenderer", {{"id", "sticker"}, {"timestampUsec", "6"}}),
      add_item("giftMessageViewModel", {{"id", "gift"}, {"text", {{"content", "gift"}}}}),
      {{"removeChatItemAction", {{"targetItemId", "t1"}}}},
      {{"someActionFromNextYear", {{"item", {{"liveChatTextMessageRenderer", {}}}}}}},
      add_item("liveChatSomethingNewRenderer", {{"id", "new"}, {"message", text_runs("?")}}),
      add_item("liveChatPaidMessageRenderer",
              {{"id", "paid"}, {"timestampUsec", "7"}, {"message", text_runs("TEXT: thanks")}}),
      add_item("liveChatMembershipItemRenderer",
              {{"id", "milestone"}, {"timestampUsec", "8"}, {"message", text_runs("8 months")}}),
  };
  ChatAnswer answer = parse_chat_answer(live_answer(actions));
  std::vector<std::pair<std::string, std::string>> got;
  for (const ChatItem& item : answer.items) got.emplace_back(item.id, item.text);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"t1", "hello"},          {"t2", "awaveb"},          {"p1", "held"},
      {"t1", ""},  // the removal
      {"paid", "TEXT: thanks"}, {"milestone", "8 months"},
  };
  EXPECT_EQ(got, want);
  ASSERT_EQ(answer.items.size(), want.size());
  EXPECT_EQ(answer.items.back().timestamp_usec, 8);
}

TEST(ChatAnswerTest, TellsTokenKindsAndPossibleEnd) {
  struct Case {
    const char* name;
    json answer;
    TokenKind kind;
    const char* token;
    long long timeout_ms;
    bool may_have_ended;
  };
  auto with_continuations = [](const json& continuations) {
    json answer;
    answer["continuationContents"]["liveChatContinuation"]["continuations"] = continuations;
    return answer;
  };
  const Case cases[] = {
      {"timed",
       with_continuations(
           {{{"timedContinuationData", {{"continuation", "T"}, {"timeoutMs", 4000}}}}}),
       TokenKind::kTimed, "T", 4000, false},
      {"reload", with_continuations({{{"reloadContinuationData", {{"continuation", "R"}}}}}),
       TokenKind::kReload, "R", 0, false},
      {"timeout as string",
       with_continuations(
           {{{"timedContinuationData", {{"continuation", "T"}, {"timeoutMs", "2500"}}}}}),
       TokenKind::kTimed, "T", 2500, false},
      {"unknown kind first",
       with_continuations({{{"futureContinuationData", {{"continuation", "F"}}}},
                           {{"invalidationContinuationData", {{"continuation", "I"}}}}}),
       TokenKind::kInvalidation, "I", 0, false},
      {"no continuations", with_continuations(json::array()), TokenKind::kNone, "", 0, true},
      {"token not a string",
       with_continuations({{{"timedContinuationData", {{"continuation", 7}}}}}), TokenKind::kNone,
       "", 0, true},
      {"no continuationContents",
       {{"responseContext", json::object()}},
       TokenKind::kNone,
       "",
       0,
       true},
      {"message renderer",
       {{"contents", {{"messageRenderer", {{"text", text_runs("Chat is disabled")}}}}}},
       TokenKind::kNone,
       "",
       0,
       true},
      {"error envelope", json::parse(read_fixture("error_400.json")), TokenKind::kNone,
       "",
       0,
       true},
      {"empty object", json::object(), TokenKind::kNone, "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatAnswer answer = parse_chat_answer(c.answer.dump());
    EXPECT_EQ(answer.token_kind, c.kind);
    EXPECT_EQ(answer.next_token, c.token);
    EXPECT_EQ(answer.timeout_ms, c.timeout_ms);
    EXPECT_EQ(answer.may_have_ended, c.may_have_ended);
  }
}

TEST(ChatAnswerTest, MalformedInputIsAParseErrorOrSkipped) {
  const std::string whole = read_fixture("batch_paid.json");
  for (const std::string& text :
       {std::string(), std::string("<html>Service Unavailable</html>"),
        whole.substr(0, whole.size() / 3), whole.substr(0, whole.size() / 2),
        whole.substr(0, whole.size() - 2), std::string("[]"), std::string("null"),
        std::string("\"text\""), std::string("{\"a\":1} trailing")}) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_THROW(parse_chat_answer(text), ParseError);
  }

  // Fields of the wrong type are skipped, never trusted.
  const json odd_runs = json::array(
      {{{"text", 3}}, 7, {{"emoji", "e"}}, {{"emoji", {{"shortcuts", "s"}}}}, {{"text", "ok"}}});
  const json odd_actions = {
      42,
      "text",
      {{"addChatItemAction", "not an object"}},
      {{"addChatItemAction", {{"item", json::array()}}}},
      add_item("liveChatTextMessageRenderer", "renderer as a string"),
      add_item("liveChatTextMessageRenderer", {{"id", 5}, {"message", {{"runs", "not runs"}}}}),
      add_item("liveChatTextMessageRenderer",
              {{"id", "odd"}, {"timestampUsec", "12x"}, {"message", {{"runs", odd_runs}}}}),
  };
  ChatAnswer answer = parse_chat_answer(live_answer(odd_actions));
  ASSERT_EQ(answer.items.size(), 2u);
  EXPECT_EQ(answer.items[0].id, "");
  EXPECT_EQ(answer.items[0].text, "");
  EXPECT_EQ(answer.items[1].text, "ok");
  EXPECT_EQ(answer.items[1].timestamp_usec, 0);
  EXPECT_NO_THROW(parse_chat_answer(live_answer("actions as a string")));

  json wrong_shapes = {{"continuationContents", {{"liveChatContinuation", json::array()}}}};
  EXPECT_TRUE(parse_chat_answer(wrong_shapes.dump()).may_have_ended);

  // Deep nesting must neither overflow the stack nor be mistaken for chat.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(parse_chat_answer(deep).may_have_ended);
}


// The same reading over answers captured from YouTube, when they are beside
// the repository.
using ChatAnswerSamplesTest = SamplesTest;

TEST_F(ChatAnswerSamplesTest, ReadsRealAnswers) {
  const AnswerCase cases[] = {
      // Standard emoji become their character; gifts, moderation commands and
      // the engagement notice are not chat items; the ten removals are.
      {"get-live-chat-a.2026-10.json", 66, "msg-0030", "글21😶‍🌫", 1767225697994200,
       TokenKind::kInvalidation, 10000},
      // Custom emoji become their first shortcut, mixed with text in order.
      {"get-live-chat-a.2026-10.json", 66, "msg-0052", ":_custom:글37", 1767225778705135,
       TokenKind::kInvalidation, 10000},
      // Twelve placeholders are skipped; a flag emoji has no shortcut at all.
      {"get-live-chat-b.2026-10.json", 63, "msg-0034", "🔥글35🇰🇷글36", 1767227426009303,
       TokenKind::kInvalidation, 3000},
      // The ticker's copy of the milestone must not make a second item.
      {"membership-milestone.2023-05.json", 1,
       "Ci8KLUNNcU9vUENmbF84Q0ZadkJsQWtkLVpNUFV3LUxveU1lc0lELTMzNzEyNDYxNQ%3D%3D",
       ":_DDD::_222:晚上好 :_OOO::_WWW::_OOO:", 1685623078427912, TokenKind::kInvalidation, 10000},
      {"superchat.2023-12.json", 2, "ChwKGkNOdUZnWXFBaElNREZjMFFyUVlkRDJvRTFn",
       "ローソンで団長＆フブさんタペストリー、みこちアクスタ、フブさんティッシュカバー×2をお迎えし"
       "ました！",
       1702181492022767, TokenKind::kInvalidation, 10000},
      {"superchat.2023-12.json", 2, "ChwKGkNJbW9qcG1BaElNREZjMFFyUVlkRDJvRTFn",
       "ごめん団長の挨拶知らんちなみに牛丼は汁だく100が好きなんだぁ", 1702181491526862,
       TokenKind::kInvalidation, 10000},
      {"superchat-replies.2026-11-17.json", 1, "ChwKGkNJR3RnNENDajVnREZTZ1lyUVlkcFFreEZR",
       "Thanks for the stream", 1794918948140448, TokenKind::kInvalidation, 10000},
      {"youtube-IzopCEgh2G8-live-chat-first.json", 69, "ChwKGkNOR0g2ZnVqLVpRREZXS255d0VkMnFjUGNn",
       "What is crodie", 1780977973741971, TokenKind::kInvalidation, 10000},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.id);
    expect_answer(parse_chat_answer(read_sample(c.file)), c);
  }
}

TEST_F(ChatAnswerSamplesTest, KeepsChatOrderAndSkipsNonMessages) {
  ChatAnswer a = parse_chat_answer(read_sample("get-live-chat-a.2026-10.json"));
  ASSERT_FALSE(a.items.empty());
  EXPECT_EQ(a.items.front().id, "msg-0004");
  EXPECT_EQ(a.items.back().id, "msg-0069");
  // The source has msg-0051 slightly before msg-0050 in time: order stays as sent.
  for (size_t i = 1; i < a.items.size(); ++i) {
    EXPECT_LT(a.items[i - 1].id, a.items[i].id);
  }
  for (const char* skipped : {"msg-0001", "msg-0070"}) {  // gift, engagement notice
    EXPECT_EQ(find_item(a, skipped), nullptr) << skipped;
  }
  EXPECT_EQ(a.next_token, "CONT-0001");

  ChatAnswer b = parse_chat_answer(read_sample("get-live-chat-b.2026-10.json"));
  EXPECT_EQ(find_item(b, "msg-0020"), nullptr);  // placeholder
}

TEST_F(ChatAnswerSamplesTest, DeliversRealRemovalsInChatOrder) {
  // The ten removals name messages deleted before this answer; each comes
  // where it stands among the messages.
  const ChatAnswer a = parse_chat_answer(read_sample("get-live-chat-a.2026-10.json"));
  const std::vector<std::string> events = events_of(a);
  std::vector<std::string> removals;
  for (const std::string& event : events) {
    if (event.rfind("deleted:", 0) == 0) removals.push_back(event);
  }
  EXPECT_EQ(removals, (std::vector<std::string>{
                          "deleted:msg-0011", "deleted:msg-0017", "deleted:msg-0027",
                          "deleted:msg-0035", "deleted:msg-0036", "deleted:msg-0038",
                          "deleted:msg-0045", "deleted:msg-0048", "deleted:msg-0053",
                          "deleted:msg-0061"}));
  const auto at = [&events](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  EXPECT_EQ(at("deleted:msg-0011"), at("message:msg-0010") + 1);
  EXPECT_EQ(at("message:msg-0012"), at("deleted:msg-0011") + 1);
  EXPECT_EQ(at("deleted:msg-0036"), at("deleted:msg-0035") + 1);
  EXPECT_EQ(at("message:msg-0037"), at("deleted:msg-0036") + 1);
}

TEST_F(ChatAnswerSamplesTest, ReadsRealAuthors) {
  // A member's Super Chat, whose badge tooltip is Japanese; the ordinary
  // message beside it has no badges.
  const ChatAnswer superchat = parse_chat_answer(read_sample("superchat.2023-12.json"));
  expect_author(superchat, {"ChwKGkNOdUZnWXFBaElNREZjMFFyUVlkRDJvRTFn", "けろっちゅ",
                            "UC63LhSwS5Km-mHals6j16pg", false, false, true, false, true});
  expect_author(superchat, {"ChwKGkNJbW9qcG1BaElNREZjMFFyUVlkRDJvRTFn", "れいむちゃん",
                            "UCXpuc6V47OffAS6NsyKd_wg", false, false, false, false, false});
  expect_author(parse_chat_answer(read_sample("superchat-replies.2026-11-17.json")),
                {"ChwKGkNJR3RnNENDajVnREZTZ1lyUVlkcFFreEZR", "@viewer", "UCviewer", false, false,
                 false, false, true});
  expect_author(
      parse_chat_answer(read_sample("membership-milestone.2023-05.json")),
      {"Ci8KLUNNcU9vUENmbF84Q0ZadkJsQWtkLVpNUFV3LUxveU1lc0lELTMzNzEyNDYxNQ%3D%3D", "Chiwi齊葳",
       "UC_xr7yk-fwpm8tUlvWW62qw", false, false, true, false, false});

  // The owner's OWNER and VERIFIED badges sit in the participants list only:
  // they must not reach any message, and no message here carries a role.
  const ChatAnswer first =
      parse_chat_answer(read_sample("youtube-IzopCEgh2G8-live-chat-first.json"));
  ASSERT_EQ(first.items.size(), 69u);
  expect_author(first, {"ChwKGkNOR0g2ZnVqLVpRREZXS255d0VkMnFjUGNn", "@ronaldmcdonald789",
                        "UCtn4EjCZoRVNOvGIoDMjIAA", false, false, false, false, false});
  for (const ChatItem& item : first.items) {
    SCOPED_TRACE(item.id);
    EXPECT_EQ(item.author.name.rfind('@', 0), 0u);
    EXPECT_EQ(item.author.channel_id.size(), 24u);
    EXPECT_FALSE(item.author.owner || item.author.moderator || item.author.member ||
                 item.author.verified || item.paid);
  }
}

TEST_F(ChatAnswerSamplesTest, ReplayIsNotLive) {
  ChatAnswer answer = parse_chat_answer(read_sample("replay-api.9vqIZADqR7Y.2026-11-17.json"));
  EXPECT_EQ(answer.token_kind, TokenKind::kReplay);
  EXPECT_TRUE(answer.may_have_ended);
  EXPECT_TRUE(answer.next_token.empty());
  EXPECT_TRUE(answer.items.empty());
}

TEST_F(ChatAnswerSamplesTest, TruncatedAnswerIsAParseError) {
  const std::string sample = read_sample("superchat.2023-12.json");
  EXPECT_THROW(parse_chat_answer(sample.substr(0, sample.size() / 2)), ParseError);
}

// The answer is read one action at a time: an action nested deeper than any
// real one, or holding far more values, is skipped without building it, and
// the actions around it still count, in order.
TEST(ChatAnswerTest, OversizedActionIsSkippedAndItsNeighboursKept) {
  const auto text_item = [](const std::string& id) {
    return json({{"addChatItemAction",
                  {{"item",
                    {{"liveChatTextMessageRenderer",
                      {{"id", id}, {"message", {{"runs", {{{"text", id}}}}}}}}}}}}});
  };
  std::string many_values = "[{}";
  for (int i = 0; i < 20000; ++i) many_values += ",{}";
  many_values += "]";
  for (const std::string& odd : {std::string(100000, '[') + std::string(100000, ']'),
                                 many_values}) {
    SCOPED_TRACE(odd.substr(0, 10));
    std::string text =
        live_answer(json::array({text_item("before"), "ODD", text_item("after")}));
    text.replace(text.find("\"ODD\""), 5,
                 "{\"addChatItemAction\":{\"item\":{\"liveChatTextMessageRenderer\":{"
                 "\"id\":\"odd\",\"message\":{\"runs\":[{\"text\":\"odd\"}]},\"x\":" +
                     odd + "}}}}");
    const ChatAnswer answer = parse_chat_answer(text);
    EXPECT_EQ(ids_of(answer), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(answer.next_token, "next");
    EXPECT_FALSE(answer.may_have_ended);
  }
}

}  // namespace
}  // namespace youtube
