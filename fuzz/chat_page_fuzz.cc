// The chat page: configuration values, the initial data cut out of it, and
// what the page says about the chat.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "streamtap/youtube/chat_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  youtube::find_page_config(html);
  if (const auto initial = youtube::cut_initial_data(html)) {
    // The cut is a piece of the page that opens and closes an object.
    if (initial->empty() || initial->front() != '{' || initial->back() != '}') std::abort();
    if (initial->data() < html.data() || initial->data() + initial->size() > html.data() + html.size()) {
      std::abort();
    }
  }
  const youtube::ChatPage page = youtube::read_chat_page(html, "https://www.youtube.com/live_chat");
  if (page.kind == youtube::ChatPage::Kind::kLive && page.token.empty()) std::abort();
  return 0;
}
