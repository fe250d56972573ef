/*
 * Pins down, string by string, how a typed line is read, how a length of time is worded and how
 * the status block is laid out for both bridges. Every test builds its own input and calls
 * functions that only return values, so the tests share no state and need no order. The expected
 * answers are whole Polish lines, so a change of wording, punctuation or line order has to be made
 * here too.
 */
#include "shared/operator_command.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Kind = OperatorCommand::Kind;
using std::chrono::seconds;

TEST(OperatorCommandTest, ReadsCommandsAndTexts) {
  // `{}` is the default command: kNothing with an empty text. U+3000 is a space outside ASCII, so
  // trimming has to know Unicode white space, and "/WYCZYŚĆ" needs lower-casing that reaches
  // letters of two UTF-8 bytes.
  const std::vector<std::pair<std::string, OperatorCommand>> cases = {
      {"", {}},
      {"  \t\u3000", {}},
      {"  Dzięki za suby! ", {Kind::kText, "Dzięki za suby!"}},
      {"a/b", {Kind::kText, "a/b"}},
      {"//", {Kind::kText, "/"}},
      {"//pauza", {Kind::kText, "/pauza"}},  // a text that begins with "/"
      {"/czysc", {Kind::kClear, ""}},
      {"/wyczyść", {Kind::kClear, ""}},
      {"/WYCZYŚĆ", {Kind::kClear, ""}},
      {"/clear", {Kind::kClear, ""}},
      {" /Pauza ", {Kind::kPause, ""}},
      {"/pause", {Kind::kPause, ""}},
      {"/dalej", {Kind::kResume, ""}},
      {"/resume", {Kind::kResume, ""}},
      {"/pomin", {Kind::kSkip, ""}},
      {"/POMIŃ", {Kind::kSkip, ""}},
      {"/skip", {Kind::kSkip, ""}},
      {"/stan", {Kind::kStatus, ""}},
      {"/status", {Kind::kStatus, ""}},
      {"/pomoc", {Kind::kHelp, ""}},
      {"/help", {Kind::kHelp, ""}},
      {"/?", {Kind::kHelp, ""}},
      {"/", {Kind::kUnknown, "/"}},
      {"/pauza teraz", {Kind::kUnknown, "/pauza teraz"}},  // commands take nothing more
      {"/ pauza", {Kind::kUnknown, "/ pauza"}},
      {"/stop", {Kind::kUnknown, "/stop"}},
  };
  for (const auto& [line, command] : cases) {
    const OperatorCommand read = read_operator_line(line);
    // Kind and text are compared apart, so that a failure shows which one differs, with the typed
    // line beside it.
    EXPECT_EQ(read.kind, command.kind) << line;
    EXPECT_EQ(read.text, command.text) << line;
  }
  EXPECT_EQ(unknown_command_line("/stop"), "Nieznane polecenie: /stop. Lista poleceń: /pomoc");
}

TEST(OperatorCommandTest, DurationsRoundDownToTheirTwoLargestUnits) {
  // Zero parts are left out (3600 is "1 h") and a negative length reads as zero. 3661 is 1 h 1 min
  // 1 s and loses its second; 90000 is 25 * 3600, and hours are not gathered into days.
  const std::vector<std::pair<long long, std::string>> cases = {
      {-3, "0 s"},     {0, "0 s"},        {59, "59 s"},          {60, "1 min"},
      {61, "1 min 1 s"}, {3599, "59 min 59 s"}, {3600, "1 h"}, {3661, "1 h 1 min"},
      {90000, "25 h"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(duration_text(seconds(s)), text) << s;
}

TEST(OperatorCommandTest, StatusBlockInEachState) {
  // `rules_summary` stays empty here, which in the chat block yields the line about the missing
  // rules.txt rather than no line.
  BridgeStatus fine;
  fine.source_for = seconds(192);
  fine.shown = "hej";
  fine.shown_author = "@anna";
  fine.shown_for = seconds(12);
  fine.displays = {{"led.lan", std::nullopt}};
  EXPECT_EQ(status_lines(Bridge::kChat, fine),
            (std::vector<std::string>{
                "YouTube: czat czytany bez kłopotów od 3 min 12 s.",
                "Na ledomacie: „hej” (@anna), od 12 s.",
                "Ledomat led.lan: przyjmuje teksty.",
                "Kolejka: pusta; teksty widzów: wysyłane.",
                "Zasady: brak rules.txt, więc piszą wszyscy, bez ograniczeń.",
            }));

  BridgeStatus troubled;
  troubled.source_ok = false;
  troubled.source_for = seconds(45);
  troubled.source_problem = "HTTP 503";
  // An empty text that was sent, unlike an unset `shown`: the sign is reported as blank, with
  // author and time.
  troubled.shown = "";
  troubled.shown_author = "operator";
  troubled.shown_for = seconds(3);
  troubled.displays = {{"led.lan", std::nullopt}, {"10.0.0.9:8080", seconds(20)}};
  troubled.waiting = 2;
  troubled.rules_summary = "Zasady: piszą: członkowie";
  troubled.paused = true;
  EXPECT_EQ(status_lines(Bridge::kChat, troubled),
            (std::vector<std::string>{
                "YouTube: kłopoty z czytaniem czatu od 45 s (HTTP 503).",
                "Ledomat: pusty (operator), od 3 s.",
                "Ledomat led.lan: przyjmuje teksty.",
                "Ledomat 10.0.0.9:8080: nie przyjmuje tekstów od 20 s.",
                "Kolejka: 2 teksty; teksty widzów: wstrzymane (/dalej wznawia).",
                "Zasady: piszą: członkowie",
            }));

  // `source_ok` keeps its default true, yet nothing is reported as read, because `source_for` is
  // empty.
  BridgeStatus waiting;
  waiting.source_waiting = "czekam na transmisję kanału @grzes";
  waiting.displays = {{"led.lan", seconds(7)}};
  EXPECT_EQ(status_lines(Bridge::kChat, waiting)[0],
            "YouTube: czekam na transmisję kanału @grzes.");
  EXPECT_EQ(status_lines(Bridge::kChat, waiting)[1], "Ledomat: nic jeszcze nie wysłano.");

  // With `source_waiting` empty as well, the source line falls back to "not read yet". The feed
  // block has no queue or rules line.
  BridgeStatus feed;
  feed.displays = {{"led.lan", std::nullopt}};
  EXPECT_EQ(status_lines(Bridge::kFeed, feed),
            (std::vector<std::string>{
                "Wiadomość: jeszcze nie odczytana.",
                "Ledomat: nic jeszcze nie wysłano.",
                "Ledomat led.lan: przyjmuje teksty.",
                "Zmiany wiadomości: wysyłane.",
            }));
  feed.source_ok = false;
  feed.source_for = seconds(6);
  feed.source_problem = "HTTP 404";
  feed.paused = true;
  EXPECT_EQ(status_lines(Bridge::kFeed, feed)[0],
            "Wiadomość: nie można jej odczytać od 6 s (HTTP 404).");
  // Index 3 holds for one display: source, sign, display, then changes. Each further display would
  // move it down by one.
  EXPECT_EQ(status_lines(Bridge::kFeed, feed)[3], "Zmiany wiadomości: wstrzymane (/dalej wznawia).");
}

}  // namespace
