// A poll answer to chat items and their texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "streamtap/youtube/chat_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const youtube::ChatAnswer answer = youtube::parse_chat_answer(text);
    const bool live = answer.token_kind == youtube::TokenKind::kInvalidation ||
                      answer.token_kind == youtube::TokenKind::kTimed ||
                      answer.token_kind == youtube::TokenKind::kReload;
    if (!live && !answer.next_token.empty()) std::abort();
  } catch (const youtube::ParseError&) {
    // Not a JSON object: the reader retries the poll.
  }
  return 0;
}
