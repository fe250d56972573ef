// One chat message as the reader hands it on: the shape shared by the page
// reader, the poll-answer reader and the live-chat reader.
#pragma once

#include <string>

namespace youtube {

struct ChatItem {
  std::string id;                // opaque, unique within the chat
  std::string text;              // runs concatenated, emoji rendered as text
  long long timestamp_usec = 0;  // microseconds since the epoch; 0 if unknown
};

}  // namespace youtube
