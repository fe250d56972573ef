// What the operator types at the running console, read as a command or as a
// text for the sign, and the Polish lines that answer it. Pure: the bridges
// (the relay, the poller) act on what it reads and fill in the status.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct OperatorCommand {
  enum class Kind {
    kNothing,  // an empty line
    kText,     // put `text` on the sign now
    kClear,    // /czysc, /wyczyść, /clear
    kPause,    // /pauza, /pause
    kResume,   // /dalej, /resume
    kSkip,     // /pomin, /pomiń, /skip
    kStatus,   // /stan, /status
    kHelp,     // /pomoc, /help, /?
    kUnknown,  // any other line that begins with "/": `text` as typed
  };
  Kind kind = Kind::kNothing;
  std::string text;

  bool operator==(const OperatorCommand& other) const {
    return kind == other.kind && text == other.text;
  }
};

// Reads one typed line, trimmed of white space. A line that begins with "/"
// is a command: its name (in either case, with or without Polish letters)
// and nothing after it. "//" puts a text that begins with "/" on the sign:
// "//x" is the text "/x". Any other line that is not empty is a text.
OperatorCommand read_operator_line(std::string_view line);

// Which bridge answers: streamtap has viewers, a queue and rules; feedtap a
// feed whose changes it sends.
enum class Bridge { kChat, kFeed };

// The answers, one line each.
std::string unknown_command_line(const std::string& typed);
std::string paused_line(Bridge bridge, bool already);
std::string resumed_line(Bridge bridge, bool already);
// Why a viewer's text was passed over while paused (the reason in
// "Pominięto: TEXT (AUTHOR: REASON)").
extern const char* const PAUSED_REASON;
// A skip with nothing on the sign to take off; a skip asked of feedtap.
std::string nothing_to_skip_line();
std::string no_skip_in_feed_line();
// "Zdjęto z ledomatu: TEXT (AUTHOR: pominięte przez operatora)".
std::string skipped_off_sign_line(const std::string& text, const std::string& author);
// The author an operator's text is sent under: "Wysłano: TEXT (operator)".
extern const char* const OPERATOR_AUTHOR;

// The list of commands, one line each.
std::vector<std::string> help_lines(Bridge bridge);

// What /stan tells, filled in by the bridge.
struct BridgeStatus {
  using Seconds = std::chrono::seconds;

  // YouTube's chat, or the feed: read well for `source_for`, or failing for
  // that long with `source_problem` as the last reason. Not read yet when
  // `source_for` is empty; `source_waiting` says what is awaited instead
  // (a stream still to come).
  bool source_ok = true;
  std::optional<Seconds> source_for;
  std::string source_problem;
  std::string source_waiting;

  // The text on the sign, its author (empty for none) and how long it has
  // been there; nothing sent yet when `shown` is empty.
  std::optional<std::string> shown;
  std::string shown_author;
  Seconds shown_for{0};

  struct Display {
    std::string address;
    std::optional<Seconds> failing_for;  // empty: it takes texts
  };
  std::vector<Display> displays;

  size_t waiting = 0;          // texts in the queue (the chat bridge)
  std::string rules_summary;   // the rules' "Zasady: ..." line; empty: none
  bool paused = false;
};

// The status block: where texts come from, the sign, each display, then
// the queue, the rules and the pause, one line each.
std::vector<std::string> status_lines(Bridge bridge, const BridgeStatus& status);

// "12 s", "3 min 5 s", "2 h 7 min".
std::string duration_text(std::chrono::seconds d);
