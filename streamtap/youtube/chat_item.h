// One chat event as the reader hands it on: the shape shared by the page
// reader, the poll-answer reader and the live-chat reader. Most events are
// messages; the chat's own moderation (a message deleted, a viewer hidden)
// comes in the same stream, in chat order.
#pragma once

#include <string>

namespace youtube {

// Who wrote a message, as the chat shows it. Roles come from YouTube's author
// badges; a membership item's author is a member.
struct Author {
  std::string name;        // as shown, today mostly an "@handle"; may be empty
  std::string channel_id;  // "UC..." when known; stable across name changes
  bool owner = false;
  bool moderator = false;
  bool member = false;
  bool verified = false;
};

struct ChatItem {
  enum class Kind {
    kMessage,       // a message: id, text, timestamp, author, paid
    kDeleted,       // a moderator deleted the message whose id is `id`
    kAuthorHidden,  // every message of author.channel_id hidden (timeout, ban)
  };
  Kind kind = Kind::kMessage;
  std::string id;                // opaque, unique within the chat
  std::string text;              // runs concatenated, emoji rendered as text
  long long timestamp_usec = 0;  // microseconds since the epoch; 0 if unknown
  Author author;
  bool paid = false;  // a Super Chat's message
};

}  // namespace youtube
