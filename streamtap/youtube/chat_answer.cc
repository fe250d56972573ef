#include "streamtap/youtube/chat_answer.h"

#include "streamtap/youtube/json_limits.h"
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

// Reads an answer as a stream of parse events, building one action (or one
// continuation entry) at a time, so that memory follows the largest action
// rather than the whole answer. An action nested deeper than any real one, or
// holding more values, is skipped rather than built.
// json::parse with a callback would need less code, but that parser keeps a
// pointer for every open container, even one it discards (16 MB of nested
// brackets peaked at 216 MB there, 50 MB here), and after each object it
// keeps it scans the parent for discarded values (an action of 10,000 empty
// objects read 28 times slower).
class AnswerReader {
 public:
  using string_t = json::string_t;

  ChatAnswer answer;
  bool root_is_object = false;
  bool message_renderer = false;

  bool null() { return value(json()); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const string_t&) { return value(json(v)); }
  bool string(string_t& v) { return value(json(v)); }
  bool binary(json::binary_t&) { return value(json()); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (piece_depth_ > 0) {
      key_ = k;
    } else if (depth_ == places_.size()) {
      next_ = child_place(places_.back(), k);
      forget_earlier(next_);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) {
    return false;
  }

 private:
  // Where a value sits, as far as the reader cares; kOther for the rest.
  enum class Place {
    kOther, kRoot, kContinuationContents, kContents, kMessageRenderer, kChat, kActions,
    kContinuations, kAction, kContinuation,
  };
  static constexpr size_t TRACKED_DEPTH = 4;  // root ... actions

  static Place child_place(Place parent, std::string_view key) {
    switch (parent) {
      case Place::kRoot:
        if (key == "continuationContents") return Place::kContinuationContents;
        if (key == "contents") return Place::kContents;
        break;
      case Place::kContinuationContents:
        if (key == "liveChatContinuation") return Place::kChat;
        break;
      case Place::kContents:
        if (key == "messageRenderer") return Place::kMessageRenderer;
        break;
      case Place::kChat:
        if (key == "actions") return Place::kActions;
        if (key == "continuations") return Place::kContinuations;
        break;
      default:
        break;
    }
    return Place::kOther;
  }

  // A repeated key replaces the earlier value, as in a parsed document: what
  // was read from that value no longer counts.
  void forget_earlier(Place place) {
    const bool chat = place == Place::kContinuationContents || place == Place::kChat;
    if (chat || place == Place::kActions) answer.items.clear();
    if (chat || place == Place::kContinuations) {
      answer.token_kind = TokenKind::kNone;
      answer.next_token.clear();
      answer.timeout_ms = 0;
    }
    if (place == Place::kContents) message_renderer = false;
    if (place == Place::kMessageRenderer) message_renderer = true;
  }

  // The place of the value that starts now, outside a piece.
  Place place_of_value() const {
    if (depth_ == 0) return Place::kRoot;
    if (depth_ != places_.size()) return Place::kOther;
    if (!in_array_.back()) return next_;
    if (places_.back() == Place::kActions) return Place::kAction;
    if (places_.back() == Place::kContinuations) return Place::kContinuation;
    return Place::kOther;
  }

  bool value(json v) {
    if (piece_depth_ > 0) {
      if (within_budget()) add(std::move(v));
      return true;
    }
    const Place place = place_of_value();
    if (place == Place::kAction || place == Place::kContinuation) {
      piece_place_ = place;
      piece_ = std::move(v);
      finish_piece();
    }
    return true;
  }

  bool open(json container) {
    const bool array = container.is_array();
    if (piece_depth_ > 0) {
      ++piece_depth_;
      if (building_.size() >= MAX_JSON_DEPTH) piece_skipped_ = true;
      if (within_budget()) building_.push_back(add(std::move(container)));
    } else {
      const Place place = place_of_value();
      if (place == Place::kAction || place == Place::kContinuation) {
        piece_place_ = place;
        piece_ = std::move(container);
        building_.assign(1, &piece_);
        piece_depth_ = 1;
        piece_values_ = 1;
        piece_skipped_ = false;
      } else if (depth_ == places_.size() && depth_ < TRACKED_DEPTH) {
        if (place == Place::kRoot) root_is_object = !array;
        places_.push_back(place);
        in_array_.push_back(array);
      }
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (piece_depth_ > 0) {
      // Once skipped, nothing more was opened in it.
      if (!piece_skipped_ || building_.size() == piece_depth_) building_.pop_back();
      if (--piece_depth_ == 0) finish_piece();
      return true;
    }
    if (places_.size() > depth_) {
      places_.pop_back();
      in_array_.pop_back();
    }
    return true;
  }

  // Counts one more value of the piece; false once it is skipped.
  bool within_budget() {
    if (++piece_values_ > MAX_PIECE_VALUES) piece_skipped_ = true;
    return !piece_skipped_;
  }

  // Adds a value to the container being built; returns where it went.
  json* add(json v) {
    json& parent = *building_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  void finish_piece() {
    if (!piece_skipped_) {
      if (piece_place_ == Place::kAction) {
        read_action(piece_, answer.items);
      } else if (answer.token_kind == TokenKind::kNone) {
        answer.token_kind = read_continuation(piece_, answer.next_token, answer.timeout_ms);
      }
    }
    piece_ = json();
    building_.clear();
  }

  size_t depth_ = 0;               // containers open
  std::vector<Place> places_;      // of the open containers, while tracked
  std::vector<bool> in_array_;     // beside places_
  Place next_ = Place::kOther;     // of the value after the last key
  // The action or continuation entry being built.
  json piece_;
  Place piece_place_ = Place::kOther;
  size_t piece_depth_ = 0;         // containers open inside it
  size_t piece_values_ = 0;
  bool piece_skipped_ = false;     // too deep or too many values: not read
  std::vector<json*> building_;    // its open containers
  string_t key_;
};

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
  AnswerReader reader;
  if (!json::sax_parse(json_text.begin(), json_text.end(), &reader)) {
    throw ParseError("answer is not valid JSON");
  }
  if (!reader.root_is_object) throw ParseError("answer is not a JSON object");
  ChatAnswer answer = std::move(reader.answer);
  if (answer.token_kind == TokenKind::kReplay) answer.next_token.clear();
  bool live = answer.token_kind == TokenKind::kInvalidation ||
              answer.token_kind == TokenKind::kTimed || answer.token_kind == TokenKind::kReload;
  answer.may_have_ended = !live || reader.message_renderer;
  return answer;
}

}  // namespace youtube
