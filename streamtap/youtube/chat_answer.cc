#include "streamtap/youtube/chat_answer.h"

#include "streamtap/youtube/json_path.h"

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
    out.push_back(std::move(item));
    return;
  }
}

TokenKind read_continuation(const json* continuations, std::string& token, long long& timeout_ms) {
  if (continuations == nullptr || !continuations->is_array()) return TokenKind::kNone;
  for (const json& entry : *continuations) {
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
  }
  return TokenKind::kNone;
}

}  // namespace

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
  for (const json& action : actions) {
    // Only these two carry chat text; ticker copies, removals and unknown
    // kinds must not surface as messages.
    if (const json* item = path(&action, {"addChatItemAction", "item"})) {
      read_item(item, items);
    } else if (const json* replacement =
                   path(&action, {"replaceChatItemAction", "replacementItem"})) {
      read_item(replacement, items);
    }
  }
  return items;
}

ChatAnswer parse_chat_answer(std::string_view json_text) {
  json root = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) throw ParseError("answer is not valid JSON");
  if (!root.is_object()) throw ParseError("answer is not a JSON object");

  ChatAnswer answer;
  const json* chat = path(&root, {"continuationContents", "liveChatContinuation"});
  if (const json* actions = child(chat, "actions")) answer.items = read_actions(*actions);
  answer.token_kind =
      read_continuation(child(chat, "continuations"), answer.next_token, answer.timeout_ms);
  if (answer.token_kind == TokenKind::kReplay) answer.next_token.clear();
  bool live = answer.token_kind == TokenKind::kInvalidation ||
              answer.token_kind == TokenKind::kTimed || answer.token_kind == TokenKind::kReload;
  answer.may_have_ended =
      chat == nullptr || !live || path(&root, {"contents", "messageRenderer"}) != nullptr;
  return answer;
}

}  // namespace youtube
