// A poll answer to chat items, their texts, authors and removals. The answer
// is read as a stream; what it yields must match what the whole parsed
// document says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "streamtap/youtube/chat_answer.h"
#include "streamtap/youtube/json_limits.h"
#include "streamtap/youtube/json_path.h"

namespace {

using nlohmann::json;

// The shape of a text read without building it: whether it is JSON, whether
// its root is an object, its deepest nesting and how many values it holds.
struct ShapeReader {
  size_t depth = 0, deepest = 0, values = 0;
  bool root_object = false;
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(); }
  bool string(json::string_t&) { return value(); }
  bool binary(json::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    if (depth == 0) root_object = true;
    return open();
  }
  bool start_array(std::size_t) { return open(); }
  bool key(json::string_t&) { return true; }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    return false;
  }
  bool value() {
    ++values;
    return true;
  }
  bool open() {
    ++values;
    if (++depth > deepest) deepest = depth;
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
};

bool same_item(const youtube::ChatItem& a, const youtube::ChatItem& b) {
  const auto fields = [](const youtube::ChatItem& item) {
    const youtube::Author& author = item.author;
    return std::tie(item.kind, item.id, item.text, item.timestamp_usec, item.paid, author.name,
                    author.channel_id, author.owner, author.moderator, author.member,
                    author.verified);
  };
  return fields(a) == fields(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ShapeReader shape;
  const bool object = json::sax_parse(text.begin(), text.end(), &shape) && shape.root_object;
  youtube::ChatAnswer answer;
  try {
    answer = youtube::parse_chat_answer(text);
  } catch (const youtube::ParseError&) {
    // Not a JSON object: the reader retries the poll.
    if (object) std::abort();
    return 0;
  }
  if (!object) std::abort();
  const bool live = answer.token_kind == youtube::TokenKind::kInvalidation ||
                    answer.token_kind == youtube::TokenKind::kTimed ||
                    answer.token_kind == youtube::TokenKind::kReload;
  if (!live && !answer.next_token.empty()) std::abort();
  if (!answer.may_have_ended && !live) std::abort();

  // The whole document agrees, where building it is cheap and no action can
  // be past the bounds at which the streamed reader skips it unread.
  if (shape.deepest > 60 || shape.values > youtube::MAX_PIECE_VALUES) return 0;
  const json root = json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) std::abort();
  const json* chat = youtube::path(&root, {"continuationContents", "liveChatContinuation"});
  const json* actions = youtube::child(chat, "actions");
  const std::vector<youtube::ChatItem> items =
      actions != nullptr ? youtube::read_actions(*actions) : std::vector<youtube::ChatItem>();
  if (items.size() != answer.items.size()) std::abort();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!same_item(items[i], answer.items[i])) std::abort();
  }
  const bool message = youtube::path(&root, {"contents", "messageRenderer"}) != nullptr;
  if (message && !answer.may_have_ended) std::abort();
  return 0;
}
