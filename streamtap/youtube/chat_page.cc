#include "streamtap/youtube/chat_page.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "shared/text.h"
#include "streamtap/youtube/chat_answer.h"
#include "streamtap/youtube/json_limits.h"
#include "streamtap/youtube/json_path.h"
#include "streamtap/youtube/json_pieces.h"

namespace youtube {
namespace {

using nlohmann::json;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_spaces(std::string_view text, size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
  auto it = std::search(
      haystack.begin(), haystack.end(), needle.begin(), needle.end(),
      [](char a, char b) { return text::lower_ascii(a) == text::lower_ascii(b); });
  return it != haystack.end();
}

std::string_view host_of(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) url.remove_prefix(scheme_end + 3);
  size_t end = url.find_first_of("/?#");
  if (end != std::string_view::npos) url = url.substr(0, end);
  size_t at = url.rfind('@');
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  size_t colon = url.find(':');
  if (colon != std::string_view::npos) url = url.substr(0, colon);
  return url;
}

// The Live chat view's token. Top chat filters messages, so its token is
// used only when the page offers no choice of view.
std::string find_token(const json* renderer, bool& view_selector_present) {
  const json* views = path(renderer, {"header", "liveChatHeaderRenderer", "viewSelector",
                                      "sortFilterSubMenuRenderer", "subMenuItems"});
  view_selector_present = views != nullptr && views->is_array();
  if (view_selector_present) {
    for (const json& view : *views) {
      const json* selected = child(&view, "selected");
      if (selected == nullptr || !selected->is_boolean() || selected->get<bool>()) continue;
      std::string_view token =
          string_of(path(&view, {"continuation", "reloadContinuationData", "continuation"}));
      if (!token.empty()) return std::string(token);
    }
    return {};
  }
  const json* first = element(child(renderer, "continuations"), 0);
  for (std::string_view kind :
       {"invalidationContinuationData", "timedContinuationData", "reloadContinuationData"}) {
    std::string_view token = string_of(path(first, {kind, "continuation"}));
    if (!token.empty()) return std::string(token);
  }
  return {};
}

// What the page reader keeps of ytInitialData: under contents,
// liveChatRenderer's isReplay, header and continuations, the items of its
// actions, and messageRenderer.
struct InitialData {
  bool chat = false;                // a liveChatRenderer
  json renderer = json::object();   // its members read, but the actions
  std::vector<ChatItem> history;    // what its actions carry
  json message;                     // messageRenderer, null if none
};

// Reads ytInitialData as a stream: each action is read as it closes and
// dropped, so that neither time nor memory follows more than the page's
// size and its largest action. Nullopt if it is not a JSON object.
std::optional<InitialData> read_initial_data(std::string_view text) {
  InitialData data;
  const JsonPieces pieces = read_json_pieces(
      text,
      [&data](const JsonPath& at) {
        if (path_is(at, {"contents", "liveChatRenderer"})) data.chat = true;
        if (at.empty() || path_is(at, {"contents"}) ||
            path_is(at, {"contents", "liveChatRenderer"}) ||
            path_is(at, {"contents", "liveChatRenderer", "actions"})) {
          return Take::kEnter;
        }
        if (path_is(at, {"contents", "liveChatRenderer", "isReplay"}) ||
            path_is(at, {"contents", "liveChatRenderer", "header"}) ||
            path_is(at, {"contents", "liveChatRenderer", "continuations"}) ||
            path_is(at, {"contents", "liveChatRenderer", "actions", "[]"}) ||
            path_is(at, {"contents", "messageRenderer"})) {
          return Take::kBuild;
        }
        return Take::kSkip;
      },
      [&data](const JsonPath& at, json&& value) {
        if (at.size() == 4) {
          read_action(value, data.history);
        } else if (at.size() == 3) {
          data.renderer[at[2].key] = std::move(value);
        } else {
          data.message = std::move(value);
        }
      });
  if (!pieces.valid || !pieces.root_object) return std::nullopt;
  return data;
}

}  // namespace

std::optional<std::string_view> cut_json_object(std::string_view text, size_t start) {
  if (start >= text.size() || text[start] != '{') return std::nullopt;
  size_t depth = 0;
  std::optional<std::string_view> object;
  text::scan_json_brackets(text, start, [&](size_t i, char c) {
    if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      object = text.substr(start, i - start + 1);
    }
    return !object;
  });
  return object;
}

PageConfig find_page_config(std::string_view html) {
  PageConfig config;
  bool have_name = false;
  std::string context_version;
  constexpr std::string_view CALL = "ytcfg.set(";
  // Each search goes on past the call before it, and stops at a call that
  // never closes: scanning to the end once per call would make a page of
  // unclosed calls cost time in the square of its size.
  for (size_t pos = html.find(CALL); pos != std::string_view::npos;
       pos = html.find(CALL, pos + 1)) {
    size_t open = skip_spaces(html, pos + CALL.size());
    if (open >= html.size() || html[open] != '{') continue;
    std::optional<std::string_view> object = cut_json_object(html, open);
    if (!object) break;
    pos = open + object->size() - 1;
    if (!text::json_nesting_within(*object, MAX_JSON_DEPTH)) continue;
    json values = json::parse(*object, nullptr, /*allow_exceptions=*/false);
    if (!values.is_object()) continue;
    auto take = [&values](std::string_view key, std::string& into) {
      std::string_view value = string_of(child(&values, key));
      if (into.empty() && !value.empty()) into = std::string(value);
    };
    take("INNERTUBE_CLIENT_VERSION", config.client_version);
    take("INNERTUBE_CONTEXT_CLIENT_VERSION", context_version);
    take("VISITOR_DATA", config.visitor_data);
    take("INNERTUBE_API_KEY", config.api_key);
    std::string_view name = string_of(child(&values, "INNERTUBE_CLIENT_NAME"));
    if (!have_name && !name.empty()) {
      config.client_name = std::string(name);
      have_name = true;
    }
  }
  if (config.client_version.empty()) config.client_version = context_version;
  return config;
}

std::optional<std::string_view> cut_initial_data(std::string_view html) {
  return cut_assigned_object(html, "ytInitialData");
}

std::optional<std::string_view> cut_assigned_object(std::string_view html,
                                                    std::string_view name) {
  for (size_t pos = html.find(name); pos != std::string_view::npos;
       pos = html.find(name, pos + 1)) {
    size_t at = pos + name.size();
    // window["name"] and window['name'] close a subscript.
    if (at + 1 < html.size() && (html[at] == '"' || html[at] == '\'') && html[at + 1] == ']') {
      at += 2;
    }
    at = skip_spaces(html, at);
    if (at >= html.size() || html[at] != '=') continue;
    at = skip_spaces(html, at + 1);
    if (at >= html.size() || html[at] != '{') continue;
    // Unclosed, it runs to the end: no later assignment can be read either.
    return cut_json_object(html, at);
  }
  return std::nullopt;
}

Refusal find_refusal(std::string_view final_url, std::string_view html) {
  std::string_view host = host_of(final_url);
  if (text::equals_ignoring_case(host, "consent.youtube.com") ||
      text::equals_ignoring_case(host, "consent.google.com")) {
    return Refusal::kConsent;
  }
  for (std::string_view words : {"confirm you're not a bot", "confirm you\u2019re not a bot",
                                 "confirm that you're not a bot", "unusual traffic"}) {
    if (contains_ignoring_case(html, words)) return Refusal::kBotCheck;
  }
  // YouTube's own "too many requests" page is worded in the viewer's
  // language; its CAPTCHA form is not. A page of YouTube's own with data
  // might mention a CAPTCHA in a title.
  for (std::string_view mark : {"/das_captcha", "g-recaptcha", "Sorry for the interruption"}) {
    if (contains_ignoring_case(html, mark) && !cut_initial_data(html)) {
      return Refusal::kTooManyRequests;
    }
  }
  return Refusal::kNone;
}

ChatPage read_chat_page(std::string_view html, std::string_view final_url) {
  ChatPage page;
  if (find_refusal(final_url, {}) == Refusal::kConsent) {
    page.kind = ChatPage::Kind::kRefused;
    page.refusal = Refusal::kConsent;
    return page;
  }
  page.config = find_page_config(html);

  std::optional<InitialData> data;
  bool too_deep = false;
  if (std::optional<std::string_view> text = cut_initial_data(html)) {
    too_deep = !text::json_nesting_within(*text, MAX_JSON_DEPTH);
    if (!too_deep) data = read_initial_data(*text);
  }
  if (data && data->chat) {
    const json* renderer = &data->renderer;
    const json* replay = child(renderer, "isReplay");
    if (replay != nullptr && replay->is_boolean() && replay->get<bool>()) {
      page.kind = ChatPage::Kind::kReplay;
      return page;
    }
    bool view_selector_present = false;
    page.token = find_token(renderer, view_selector_present);
    if (page.token.empty()) {
      page.kind = ChatPage::Kind::kUnreadable;
      page.reason = view_selector_present ? "no Live chat view token on the page"
                                          : "no chat token on the page";
      return page;
    }
    page.history = std::move(data->history);
    page.kind = ChatPage::Kind::kLive;
    return page;
  }
  if (const json* message = data ? path(&data->message, {"text"}) : nullptr) {
    page.kind = ChatPage::Kind::kNoChat;
    page.reason = render_message(*message);
    return page;
  }
  page.refusal = find_refusal(final_url, html);
  if (page.refusal != Refusal::kNone) {
    page.kind = ChatPage::Kind::kRefused;
  } else {
    // Neither a chat nor YouTube's word on why there is none: a shape this
    // reader does not know, which proves nothing about the chat.
    page.kind = ChatPage::Kind::kUnreadable;
    page.reason = too_deep ? "ytInitialData nested too deeply"
                  : data   ? "no chat and no message in ytInitialData"
                           : "no readable ytInitialData on the page";
  }
  return page;
}

}  // namespace youtube
