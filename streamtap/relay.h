// The chat command relay: reads the live chat and sends the payload of every
// chat command to the display, one at a time, in chat order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "streamtap/youtube/live_chat.h"

// The payload of a chat command: the text after the first colon, trimmed, when
// `message` begins with one of the command prefixes (case-sensitive, at the
// very start); nullopt for an ordinary message.
std::optional<std::string> command_payload(std::string_view message);

// Opens the live chat of `video_id` and sends every command's payload to the
// display at `esp32_ip` until the chat ends. Failures of the live-chat reader
// are thrown to the caller.
void run_relay(const std::string& video_id, const std::string& esp32_ip,
               youtube::LiveChatOptions options = {});
