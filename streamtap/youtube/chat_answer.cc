#include "streamtap/youtube/chat_answer.h"

#include "streamtap/youtube/json_path.h"
#include "streamtap/youtube/json_pieces.h"

namespace youtube {
namespace {

using nlohmann::json;

// Renderers whose `message` is what a viewer typed. A paid or membership item
// without a message has nothing to show and is skipped.
constexpr std::string_view TEXT_RENDERERS[] = {
    "liveChatTextMessageRenderer",
    "liveChatPaidMessageRenderer",
    "liveChatMembershipItemRenderer",
};

std::string render_emoji(const json* emoji) {
  const json* custom = child(emoji, "isCustomEmoji");
  bool is_custom = custom != nullptr && custom->is_boolean() && custom->get<bool>();
  std::string_view shortcut = string_of(element(child(emoji, "shortcuts"), 0));
  std::string_view label =
      string_of(path(emoji, {"image", "accessibility", "accessibilityData", "label"}));
  if (!is_custom) {
    // For standard emoji the id is the character itself.
    std::string_view id = string_of(child(emoji, "emojiId"));
    if (!id.empty()) return std::string(id);
  }
  return std::string(!shortcut.empty() ? shortcut : label);
}

// The author of a message renderer. Roles come from the badges' shapes only:
// their tooltips are translated ("Member (2 months)", "會員 (6 個月)").
Author read_author(const json* renderer) {
  Author author;
  if (const json* name = child(renderer, "authorName"); name != nullptr && name->is_object()) {
    author.name = render_message(*name);
  }
  author.channel_id = std::string(string_of(child(renderer, "authorExternalChannelId")));
  const json* badges = child(renderer, "authorBadges");
  if (badges == nullptr || !badges->is_array()) return author;
  for (const json& entry : *badges) {
    const json* badge = child(&entry, "liveChatAuthorBadgeRenderer");
    if (const json* icon = child(badge, "icon")) {
      const std::string_view type = string_of(child(icon, "iconType"));
      author.owner |= type == "OWNER";
      author.moderator |= type == "MODERATOR";
      author.verified |= type == "VERIFIED";
    } else if (child(badge, "customThumbnail") != nullptr) {
      author.member = true;  // the channel's own picture for its members
    }
  }
  return author;
}

// Reads a chat item holder (`item` or `replacementItem`) into `out`.
void read_item(const json* holder, std::vector<ChatItem>& out) {
  for (std::string_view name : TEXT_RENDERERS) {
    const json* renderer = child(holder, name);
    if (renderer == nullptr) continue;
    const json* message = child(renderer, "message");
    if (message == nullptr || !message->is_object()) return;
    ChatItem item;
    item.id = std::string(string_of(child(renderer, "id")));
    item.text = render_message(*message);
    item.timestamp_usec = integer_of(child(renderer, "timestampUsec"));
    item.author = read_author(renderer);
    item.author.member |= name == "liveChatMembershipItemRenderer";
    item.paid = name == "liveChatPaidMessageRenderer";
    out.push_back(std::move(item));
    return;
  }
}

// One entry of `continuations`: the first kind it holds that the reader
// knows, or kNone to look at the next entry.
TokenKind read_continuation(const json& entry, std::string& token, long long& timeout_ms) {
  struct Known {
    std::string_view key;
    TokenKind kind;
  };
  static constexpr Known KNOWN[] = {
      {"invalidationContinuationData", TokenKind::kInvalidation},
      {"timedContinuationData", TokenKind::kTimed},
      {"reloadContinuationData", TokenKind::kReload},
      {"liveChatReplayContinuationData", TokenKind::kReplay},
      {"playerSeekContinuationData", TokenKind::kReplay},
  };
  for (const Known& known : KNOWN) {
    const json* data = child(&entry, known.key);
    if (data == nullptr) continue;
    if (known.kind == TokenKind::kReplay) return TokenKind::kReplay;
    std::string_view value = string_of(child(data, "continuation"));
    if (value.empty()) continue;
    token = std::string(value);
    timeout_ms = integer_of(child(data, "timeoutMs"));
    return known.kind;
  }
  return TokenKind::kNone;
}

}  // namespace

void read_action(const json& action, std::vector<ChatItem>& out) {
  // Only these two carry chat text; ticker copies and unknown kinds must not
  // surface as messages.
  if (const json* item = path(&action, {"addChatItemAction", "item"})) {
    read_item(item, out);
    return;
  }
  if (const json* replacement = path(&action, {"replaceChatItemAction", "replacementItem"})) {
    read_item(replacement, out);
    return;
  }
  // The chat's own moderation. A removal that names nothing acts on nothing.
  for (const char* name : {"removeChatItemAction", "markChatItemAsDeletedAction"}) {
    const std::string_view target = string_of(path(&action, {name, "targetItemId"}));
    if (target.empty()) continue;
    ChatItem deleted;
    deleted.kind = ChatItem::Kind::kDeleted;
    deleted.id = std::string(target);
    out.push_back(std::move(deleted));
    return;
  }
  for (const char* name : {"removeChatItemByAuthorAction", "markChatItemsByAuthorAsDeletedAction"}) {
    const std::string_view channel = string_of(path(&action, {name, "externalChannelId"}));
    if (channel.empty()) continue;
    ChatItem hidden;
    hidden.kind = ChatItem::Kind::kAuthorHidden;
    hidden.author.channel_id = std::string(channel);
    out.push_back(std::move(hidden));
    return;
  }
}

std::string render_message(const json& message) {
  const json* runs = child(&message, "runs");
  if (runs == nullptr || !runs->is_array()) {
    return std::string(string_of(child(&message, "simpleText")));
  }
  std::string text;
  for (const json& run : *runs) {
    if (const json* part = child(&run, "text")) {
      text += string_of(part);
    } else if (const json* emoji = child(&run, "emoji")) {
      text += render_emoji(emoji);
    }
  }
  return text;
}

std::vector<ChatItem> read_actions(const json& actions) {
  std::vector<ChatItem> items;
  if (!actions.is_array()) return items;
  for (const json& action : actions) read_action(action, items);
  return items;
}

ChatAnswer parse_chat_answer(std::string_view json_text) {
  // Read as a stream, one action (or continuation entry) built at a time, so
  // that memory follows the largest action rather than the whole answer. A
  // repeated key replaces the earlier value, as in a parsed document: what
  // was read from that value no longer counts.
  ChatAnswer answer;
  bool message_renderer = false;
  auto forget_items = [&answer] { answer.items.clear(); };
  auto forget_token = [&answer] {
    answer.token_kind = TokenKind::kNone;
    answer.next_token.clear();
    answer.timeout_ms = 0;
  };
  const JsonPieces pieces = read_json_pieces(
      json_text,
      [&](const JsonPath& at) {
        if (at.empty()) return Take::kEnter;
        if (path_is(at, {"continuationContents"}) ||
            path_is(at, {"continuationContents", "liveChatContinuation"})) {
          forget_items();
          forget_token();
          return Take::kEnter;
        }
        if (path_is(at, {"continuationContents", "liveChatContinuation", "actions"})) {
          forget_items();
          return Take::kEnter;
        }
        if (path_is(at, {"continuationContents", "liveChatContinuation", "continuations"})) {
          forget_token();
          return Take::kEnter;
        }
        if (path_is(at, {"continuationContents", "liveChatContinuation", "actions", "[]"}) ||
            path_is(at, {"continuationContents", "liveChatContinuation", "continuations", "[]"})) {
          return Take::kBuild;
        }
        if (path_is(at, {"contents"})) {
          message_renderer = false;
          return Take::kEnter;
        }
        if (path_is(at, {"contents", "messageRenderer"})) message_renderer = true;
        return Take::kSkip;
      },
      [&answer](const JsonPath& at, json&& piece) {
        if (at[2].key == "actions") {
          read_action(piece, answer.items);
        } else if (answer.token_kind == TokenKind::kNone) {
          answer.token_kind = read_continuation(piece, answer.next_token, answer.timeout_ms);
        }
      });
  if (!pieces.valid) throw ParseError("answer is not valid JSON");
  if (!pieces.root_object) throw ParseError("answer is not a JSON object");
  if (answer.token_kind == TokenKind::kReplay) answer.next_token.clear();
  bool live = answer.token_kind == TokenKind::kInvalidation ||
              answer.token_kind == TokenKind::kTimed || answer.token_kind == TokenKind::kReload;
  answer.may_have_ended = !live || message_renderer;
  return answer;
}

}  // namespace youtube
