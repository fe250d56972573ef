#include "streamtap/relay.h"

#include "shared/display.h"
#include "shared/text.h"

namespace {

// Tried in this order; case matters.
const char* const COMMAND_PREFIXES[] = {"TEKST:", "TEXT:", "TXT:",
                                        "tekst:", "text:", "txt:"};
const int SEND_TIMEOUT_SECONDS = 1;

}  // namespace

std::optional<std::string> command_payload(std::string_view message) {
  for (const std::string_view prefix : COMMAND_PREFIXES) {
    if (message.substr(0, prefix.size()) == prefix) {
      return text::trim(message.substr(message.find(':') + 1));
    }
  }
  return std::nullopt;
}

void run_relay(const std::string& video_id, const std::string& esp32_ip,
               youtube::LiveChatOptions options) {
  youtube::LiveChat chat(video_id, std::move(options));
  while (chat.alive()) {
    for (const youtube::ChatItem& item : chat.fetch()) {
      if (const std::optional<std::string> payload = command_payload(item.text)) {
        send_to_esp32(esp32_ip, *payload, SEND_TIMEOUT_SECONDS);
      }
    }
  }
}
