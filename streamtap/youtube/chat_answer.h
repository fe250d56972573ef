// Reads the answer of YouTube's get_live_chat poll: the chat items it carries,
// the token for the next poll and whether the chat may have ended.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "streamtap/youtube/chat_item.h"

namespace youtube {

// Thrown when a text is not the JSON object an answer must be.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TokenKind {
  kNone,          // no continuation the reader knows
  kInvalidation,  // live
  kTimed,         // live
  kReload,        // live; its answer carries recent history again
  kReplay,        // a replay of an ended stream, not live
};

struct ChatAnswer {
  std::vector<ChatItem> items;  // in chat order
  std::string next_token;       // empty unless token_kind is a live kind
  TokenKind token_kind = TokenKind::kNone;
  long long timeout_ms = 0;  // server's suggested wait; 0 if absent
  // No chat continuation, a message renderer instead, or no live token: the
  // chat may have ended and the page must be asked to confirm it.
  bool may_have_ended = false;
};

// Parses one poll answer, reading it as a stream: memory follows its largest
// action, not its whole size, and an action nested deeper than
// MAX_JSON_DEPTH or holding more than MAX_PIECE_VALUES values is skipped
// unbuilt. Every field is optional and type-checked; unknown actions are
// skipped. Throws ParseError only when the text is not a
// JSON object (garbage, truncated, an array, ...).
ChatAnswer parse_chat_answer(std::string_view json_text);

// The chat items carried by an `actions` array, in order. Only text messages,
// Super Chats with a message, membership items with a message and
// replacements holding one of these yield items, each with its author and
// roles (from the badges' shapes, never their translated tooltips; a
// membership item's author is a member) and whether it is a Super Chat.
// Removals come beside them, in chat order: a deleted message (its id) and
// a hidden viewer (their channel ID). Anything else is skipped. A value that
// is not an array yields nothing.
std::vector<ChatItem> read_actions(const nlohmann::json& actions);

// Appends the chat item that one entry of `actions` carries, if any, by the
// rules of read_actions.
void read_action(const nlohmann::json& action, std::vector<ChatItem>& out);

// The text of a `message` object: its runs concatenated, standard emoji as
// their character, custom emoji as their first shortcut (else their label).
// Falls back to `simpleText`; anything else renders as "".
std::string render_message(const nlohmann::json& message);

}  // namespace youtube
