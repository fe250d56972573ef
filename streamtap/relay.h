// The chat command relay: reads the live chat and sends the payload of every
// chat command to the display, one at a time, in chat order, and follows the
// chat's own moderation. With rules in force it refuses texts the rules
// forbid, paces the sign, and takes the prefixes the rules name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/env.h"
#include "streamtap/rules.h"
#include "streamtap/video_link.h"
#include "streamtap/youtube/live_chat.h"
#include "streamtap/youtube/stream_finder.h"

// The payload of a chat command: the text after the first of `prefixes` that
// `message` begins with, trimmed; nullopt for an ordinary message. Without
// prefixes given, the standard ones (case-sensitive, at the very start),
// whose payload is the text after the first colon.
std::optional<std::string> command_payload(std::string_view message);
std::optional<std::string> command_payload(std::string_view message,
                                           const std::vector<CommandPrefix>& prefixes);

// "Monitoring czatu dla video ID: X": the chat of X is being read.
std::string monitoring_line(const std::string& video_id);

// How the relay reaches YouTube: the chat reader's settings, and the
// finder's for a stream not found yet.
struct YouTubeOptions {
  youtube::LiveChatOptions chat;
  youtube::StreamFinderOptions finder;
};

// Where the relay's rules come from: those read at start and the file it
// watches for new ones.
struct RulesSource {
  RulesFile* file = nullptr;             // not watched when null
  std::optional<RuleSettings> in_force;  // none: every command goes out at once
};

// Opens the live chat of `video_id` and sends every command's payload to
// `displays` (addresses as display_addresses gives them) through a Delivery:
// a display that did not take it is tried again every 5 s until it does or a
// newer text replaces it, and with several no display waits for another.
// Until the chat ends; texts still waiting then go out in turn, each tried
// once, before it returns. With a hold, texts waiting behind one that no
// display has taken wait, and the hold starts when one takes it. The rules file is
// checked about once a second and before each answer's items are handled; a
// change is read once it has settled (shown with a "Zasady: " line; a bad one
// reported and ignored), a removal once it has lasted a second. Sent texts
// name their author while rules are in force, a blank one too. Failures of
// the live-chat reader and of the finder are thrown to the caller.
// Everything outside (clock and waits, console, display) is reached through
// `env`.
// A stream that has not started (its chat page shows no chat, its watch page
// a stream to come) is waited for, and its chat read once it opens, which is
// told; the end of the chat is told in one line.
// Lines the operator types at the console (Env::typed_line) are obeyed as
// they come, right after a send under way: a text of their own goes out
// ahead of the queue and the rules, "Wysłano: TEXT (operator)", and is held
// as any text; /czysc, /pauza and /dalej (viewers' commands passed over,
// the queue kept), /pomin, /stan and /pomoc (read_operator_line).
void run_relay(Env& env, const std::string& video_id, const std::vector<std::string>& displays,
               YouTubeOptions options = {}, RulesSource rules = {});

// The same for each stream of `channel` in turn: finds the stream it has on
// air or coming (youtube::StreamFinder), reads its chat once open (told with
// monitoring_line), and after the chat's end goes back to waiting for the
// next stream. A chat that fails for as long as run_relay would give up on
// is told once and left, and the channel followed again: the same stream's
// chat is opened again while it is on air. Returns only by throwing: a
// channel that does not exist, or a refusal at the first look. Rules, the
// queue and moderation carry on across streams.
void follow_channel(Env& env, const ChannelLink& channel, const std::vector<std::string>& displays,
                    YouTubeOptions options = {}, RulesSource rules = {});
