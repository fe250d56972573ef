// Reads the live-chat page (/live_chat?v=...): the client settings the poll
// needs, the token of the all-messages view, the page's own history, and
// whether the page is a chat at all or a refusal by YouTube.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "streamtap/youtube/chat_item.h"

namespace youtube {

struct PageConfig {
  std::string client_version;  // empty if the page names none
  std::string client_name = "WEB";
  std::string visitor_data;
  std::string api_key;  // optional
};

// The client settings from the page's ytcfg.set({...}) calls. The first call
// naming a key wins; INNERTUBE_CONTEXT_CLIENT_VERSION stands in for a missing
// INNERTUBE_CLIENT_VERSION.
PageConfig find_page_config(std::string_view html);

// The text of the JSON object assigned to ytInitialData (window["..."] = or
// var ... =), from its first `{` to the matching `}`; braces inside strings do
// not count. nullopt if there is no such assignment or the object never closes.
std::optional<std::string_view> cut_initial_data(std::string_view html);

// The same for the object assigned to any global `name` (ytInitialData,
// ytInitialPlayerResponse).
std::optional<std::string_view> cut_assigned_object(std::string_view html,
                                                    std::string_view name);

// The JSON object that starts at `text[start]` (which must be `{`), up to its
// matching brace, skipping strings and their escapes; nullopt if unclosed.
std::optional<std::string_view> cut_json_object(std::string_view text, size_t start);

enum class Refusal {
  kNone,
  kConsent,   // redirected to the cookie-consent page
  kBotCheck,  // "confirm you're not a bot" / "unusual traffic"
  kTooManyRequests,  // YouTube's own CAPTCHA page: "Sorry for the interruption..."
};

// Whether the page is YouTube refusing to serve the chat. `final_url` is the
// address after redirects. Only the URL is checked for consent; the body for
// bot-check wording and for YouTube's CAPTCHA form on a page without initial
// data (callers skip this on a page that does hold a chat, whose messages
// may quote the same words).
Refusal find_refusal(std::string_view final_url, std::string_view html);

struct ChatPage {
  enum class Kind {
    kLive,        // a live chat: token is set
    kReplay,      // the stream has ended
    kNoChat,      // YouTube's message instead of a chat; reason holds its words
    kRefused,     // consent page or bot check: refusal says which
    kUnreadable,  // not a page this reader understands; reason says why
  };
  Kind kind = Kind::kUnreadable;
  Refusal refusal = Refusal::kNone;
  std::string reason;
  // The all-messages ("Live chat") reload token; Top chat's token only when
  // the page has no view selector.
  std::string token;
  PageConfig config;
  std::vector<ChatItem> history;  // chat items already on the page
};

// Reads a fetched chat page in time linear in its size; never throws on odd
// content. Of ytInitialData only the parts read are built, each action or
// other piece within MAX_PIECE_VALUES (a piece over it is passed over
// whole), and each action is read and dropped as it ends; initial data
// nested deeper than MAX_JSON_DEPTH makes the page kUnreadable.
ChatPage read_chat_page(std::string_view html, std::string_view final_url);

}  // namespace youtube
