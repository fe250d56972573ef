#include "shared/operator_command.h"

#include <utility>

#include "shared/text.h"

namespace {

using Kind = OperatorCommand::Kind;

struct Name {
  const char* name;
  Kind kind;
};
// Typed without Polish letters too: not every keyboard layout has them.
const Name NAMES[] = {
    {"czysc", Kind::kClear},   {"czyść", Kind::kClear},   {"wyczysc", Kind::kClear},
    {"wyczyść", Kind::kClear}, {"clear", Kind::kClear},   {"pauza", Kind::kPause},
    {"pause", Kind::kPause},   {"dalej", Kind::kResume},  {"resume", Kind::kResume},
    {"pomin", Kind::kSkip},    {"pomiń", Kind::kSkip},    {"skip", Kind::kSkip},
    {"stan", Kind::kStatus},   {"status", Kind::kStatus}, {"pomoc", Kind::kHelp},
    {"help", Kind::kHelp},     {"?", Kind::kHelp},
};

// Capitals made small: ASCII and the Polish letters, all a name can hold.
std::string lower_name(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> POLISH[] = {
      {"Ą", "ą"}, {"Ć", "ć"}, {"Ę", "ę"}, {"Ł", "ł"}, {"Ń", "ń"},
      {"Ó", "ó"}, {"Ś", "ś"}, {"Ź", "ź"}, {"Ż", "ż"},
  };
  std::string lower;
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& [capital, small] : POLISH) {
      if (s.substr(i, capital.size()) == capital) {
        lower += small;
        i += capital.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) lower += text::lower_ascii(s[i++]);
  }
  return lower;
}

const char* const LIST_HINT = "Lista poleceń: /pomoc";

}  // namespace

const char* const PAUSED_REASON = "wstrzymane przez operatora";
const char* const OPERATOR_AUTHOR = "operator";

OperatorCommand read_operator_line(std::string_view line) {
  const std::string trimmed = text::trim(line);
  if (trimmed.empty()) return {};
  if (trimmed[0] != '/') return {Kind::kText, trimmed};
  if (text::starts_with(trimmed, "//")) return {Kind::kText, trimmed.substr(1)};
  const std::string name = lower_name(std::string_view(trimmed).substr(1));
  for (const Name& n : NAMES) {
    if (name == n.name) return {n.kind, std::string()};
  }
  return {Kind::kUnknown, trimmed};
}

std::string unknown_command_line(const std::string& typed) {
  return "Nieznane polecenie: " + typed + ". " + LIST_HINT;
}

std::string paused_line(Bridge bridge, bool already) {
  if (bridge == Bridge::kFeed) {
    return already ? "Wysyłanie zmian wiadomości jest już wstrzymane. Wznowienie: /dalej"
                   : "Wstrzymano wysyłanie zmian wiadomości. Wznowienie: /dalej";
  }
  return already ? "Teksty widzów są już wstrzymane. Wznowienie: /dalej"
                 : "Wstrzymano teksty widzów: nowe są pomijane, kolejka czeka. Wznowienie: /dalej";
}

std::string resumed_line(Bridge bridge, bool already) {
  if (bridge == Bridge::kFeed) {
    return already ? "Wysyłanie zmian wiadomości nie było wstrzymane."
                   : "Wznowiono wysyłanie zmian wiadomości.";
  }
  return already ? "Teksty widzów nie były wstrzymane." : "Wznowiono teksty widzów.";
}

std::string nothing_to_skip_line() {
  return "Na ledomacie nie ma tekstu do pominięcia.";
}

std::string no_skip_in_feed_line() {
  return "feedtap nie ma kolejki do pominięcia: ledomat pokazuje bieżącą wiadomość. " +
         std::string(LIST_HINT);
}

std::string skipped_off_sign_line(const std::string& text, const std::string& author) {
  return "Zdjęto z ledomatu: " + text + " (" + (author.empty() ? "" : author + ": ") +
         "pominięte przez operatora)";
}

std::vector<std::string> help_lines(Bridge bridge) {
  if (bridge == Bridge::kFeed) {
    return {
        "Polecenia (wpisz i naciśnij Enter):",
        "  TEKST   – od razu na ledomat jako tekst operatora, do następnej zmiany wiadomości",
        "  /czysc  – wyczyść ledomat (też /wyczyść, /clear)",
        "  /pauza  – wstrzymaj wysyłanie zmian wiadomości (też /pause)",
        "  /dalej  – wznów i wyślij bieżącą wiadomość (też /resume)",
        "  /stan   – stan wiadomości i ledomatu (też /status)",
        "  /pomoc  – ta lista (też /help, /?)",
        "  //TEKST – tekst, który zaczyna się od „/”",
    };
  }
  return {
      "Polecenia (wpisz i naciśnij Enter):",
      "  TEKST   – od razu na ledomat jako tekst operatora, przed kolejką i zasadami",
      "  /czysc  – wyczyść ledomat (też /wyczyść, /clear)",
      "  /pauza  – wstrzymaj teksty widzów: nowe są pomijane, kolejka czeka (też /pause)",
      "  /dalej  – wznów teksty widzów (też /resume)",
      "  /pomin  – zdejmij tekst z ledomatu i pokaż następny z kolejki (też /pomiń, /skip)",
      "  /stan   – stan czatu, ledomatu i kolejki (też /status)",
      "  /pomoc  – ta lista (też /help, /?)",
      "  //TEKST – tekst, który zaczyna się od „/”",
  };
}

std::string duration_text(std::chrono::seconds d) {
  const long long s = d.count() < 0 ? 0 : d.count();
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) {
    return std::to_string(s / 60) + " min" + (s % 60 ? " " + std::to_string(s % 60) + " s" : "");
  }
  return std::to_string(s / 3600) + " h" +
         ((s % 3600) / 60 ? " " + std::to_string((s % 3600) / 60) + " min" : "");
}

std::vector<std::string> status_lines(Bridge bridge, const BridgeStatus& status) {
  std::vector<std::string> lines;
  const bool chat = bridge == Bridge::kChat;
  std::string source = chat ? "YouTube: " : "Wiadomość: ";
  if (!status.source_waiting.empty()) {
    // A wait says nothing of YouTube's answers; trouble meanwhile is told.
    source += status.source_waiting;
    if (status.source_for && !status.source_ok) {
      source += "; kłopoty z odczytem od " + duration_text(*status.source_for) +
                (status.source_problem.empty() ? "" : " (" + status.source_problem + ")");
    }
    source += ".";
  } else if (!status.source_for) {
    source += chat ? "czat jeszcze nie odczytany." : "jeszcze nie odczytana.";
  } else if (status.source_ok) {
    source += std::string(chat ? "czat czytany" : "odczytywana") + " bez kłopotów od " +
              duration_text(*status.source_for) + ".";
  } else {
    source += std::string(chat ? "kłopoty z czytaniem czatu" : "nie można jej odczytać") + " od " +
              duration_text(*status.source_for) +
              (status.source_problem.empty() ? "" : " (" + status.source_problem + ")") + ".";
  }
  lines.push_back(source);

  const std::string by = status.shown_author.empty() ? "" : " (" + status.shown_author + ")";
  if (!status.shown) {
    lines.push_back("Ledomat: nic jeszcze nie wysłano.");
  } else if (status.shown->empty()) {
    lines.push_back("Ledomat: pusty" + by + ", od " + duration_text(status.shown_for) + ".");
  } else {
    lines.push_back("Na ledomacie: „" + *status.shown + "”" + by + ", od " +
                    duration_text(status.shown_for) + ".");
  }

  for (const BridgeStatus::Display& d : status.displays) {
    lines.push_back("Ledomat " + d.address + ": " +
                    (d.failing_for ? "nie przyjmuje tekstów od " + duration_text(*d.failing_for)
                                   : std::string("przyjmuje teksty")) +
                    ".");
  }

  const std::string paused = status.paused ? "wstrzymane (/dalej wznawia)." : "wysyłane.";
  if (chat) {
    lines.push_back("Kolejka: " +
                    (status.waiting == 0
                         ? std::string("pusta")
                         : text::polish_count(static_cast<long long>(status.waiting), "tekst",
                                              "teksty", "tekstów")) +
                    "; teksty widzów: " + paused);
    lines.push_back(status.rules_summary.empty()
                        ? "Zasady: brak rules.txt, więc piszą wszyscy, bez ograniczeń."
                        : status.rules_summary);
  } else {
    lines.push_back("Zmiany wiadomości: " + paused);
  }
  return lines;
}
