#include "streamtap/rules.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "shared/text.h"
#include "shared/text_file.h"

namespace {

constexpr long long MAX_COOLDOWN_SECONDS = 24 * 60 * 60;
constexpr long long MAX_HOLD_SECONDS = 60 * 60;
constexpr long long MAX_LENGTH = 100000;
constexpr long long MAX_QUEUE = 1000;

struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

bool is_word_char(utf8proc_int32_t c) {
  const utf8proc_category_t category = utf8proc_category(c);
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_NO;  // letters, marks, numbers
}

// The runs of letters, marks and digits of folded text.
std::vector<std::string> words_of(const std::string& folded) {
  std::vector<std::string> words;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(folded.data());
  const auto size = static_cast<utf8proc_ssize_t>(folded.size());
  utf8proc_ssize_t at = 0;
  bool in_word = false;
  while (at < size) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p + at, size - at, &c);
    if (n <= 0) break;  // folded text is valid UTF-8
    if (is_word_char(c)) {
      if (!in_word) words.emplace_back();
      words.back().append(folded, static_cast<size_t>(at), static_cast<size_t>(n));
      in_word = true;
    } else {
      in_word = false;
    }
    at += n;
  }
  return words;
}

bool word_matches(const std::string& word, const std::string& pattern, bool open_start,
                  bool open_end) {
  if (open_start && open_end) return word.find(pattern) != std::string::npos;
  if (open_start) return text::ends_with(word, pattern);
  if (open_end) return text::starts_with(word, pattern);
  return word == pattern;
}

bool matches_at(const std::vector<std::string>& words, size_t at,
                const RuleSettings::Pattern& p) {
  if (words.size() - at < p.words.size()) return false;
  const size_t last = p.words.size() - 1;
  for (size_t i = 0; i <= last; ++i) {
    if (!word_matches(words[at + i], p.words[i], i == 0 && p.open_start,
                      i == last && p.open_end)) {
      return false;
    }
  }
  return true;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string in_quotes(std::string_view s) { return "„" + std::string(s) + "”"; }

// A whole number within [low, high]: digits only.
std::optional<long long> whole_number(std::string_view s, long long low, long long high) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  long long n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return std::nullopt;
  return n;
}

std::string who_may_write(const RuleSettings& r) {
  if (r.everyone) return "wszyscy";
  std::string who = r.members      ? "członkowie, moderatorzy i właściciel"
                    : r.moderators ? "moderatorzy i właściciel"
                                   : "właściciel";
  if (r.paid) who += " oraz każdy z Super Chatem";
  return who;
}

std::string only_reason(const RuleSettings& r) {
  std::string only = r.members      ? "tylko członkowie"
                     : r.moderators ? "tylko moderatorzy"
                     : r.paid       ? "tylko Super Chat"
                                    : "tylko właściciel";
  if (r.paid && (r.members || r.moderators)) only += " lub Super Chat";
  return only;
}

// Channel IDs as YouTube writes them ("UC" and 22 more characters).
bool looks_like_channel_id(std::string_view s) {
  if (s.size() != 24 || !text::starts_with(s, "UC")) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string fold_text(std::string_view text) {
  const std::string valid = text::to_valid_utf8(text);
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
      static_cast<utf8proc_ssize_t>(valid.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                     UTF8PROC_CASEFOLD | UTF8PROC_IGNORE));
  const std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(out);
  if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
  if (n < 0) throw std::runtime_error(std::string("utf8proc: ") + utf8proc_errmsg(n));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

RuleSettings RuleSettings::parse(std::string_view content, const std::string& file_name) {
  RuleSettings r;
  bool seen_allow = false, seen_cooldown = false, seen_hold = false, seen_length = false,
       seen_queue = false;
  const std::vector<std::string> lines = text::split_lines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string where = file_name + ", wiersz " + std::to_string(i + 1) + ": ";
    const std::string line = text::trim(lines[i]);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) throw RulesError(where + "brak znaku „=” (ustawienie = wartość)");
    const std::string name = text::trim(std::string_view(line).substr(0, eq));
    const std::string value = text::trim(std::string_view(line).substr(eq + 1));
    if (name.empty()) throw RulesError(where + "brak nazwy ustawienia przed „=”");
    if (value.empty()) throw RulesError(where + "brak wartości ustawienia " + in_quotes(name));
    auto once = [&](bool& seen) {
      if (seen) throw RulesError(where + "ustawienie " + in_quotes(name) + " podane drugi raz");
      seen = true;
    };
    auto bad_value = [&](const std::string& expected) {
      return RulesError(where + "zła wartość " + in_quotes(value) + " ustawienia " + in_quotes(name) +
                        ": " + expected);
    };
    auto number = [&](long long low, long long high, const char* unit) {
      const std::optional<long long> n = whole_number(value, low, high);
      if (!n) {
        throw bad_value("oczekiwano " + std::string(unit) + " od " + std::to_string(low) +
                        " do " + std::to_string(high));
      }
      return *n;
    };

    if (name == "allow") {
      once(seen_allow);
      r.everyone = false;
      size_t from = 0;
      while (from <= value.size()) {
        size_t comma = value.find(',', from);
        if (comma == std::string::npos) comma = value.size();
        const std::string who = text::trim(std::string_view(value).substr(from, comma - from));
        if (who == "everyone") {
          r.everyone = true;
        } else if (who == "members") {
          r.members = true;
        } else if (who == "moderators") {
          r.moderators = true;
        } else if (who == "paid") {
          r.paid = true;
        } else if (who != "owner") {
          throw bad_value("oczekiwano listy z everyone, members, moderators, owner, paid");
        }
        from = comma + 1;
      }
    } else if (name == "cooldown") {
      once(seen_cooldown);
      r.cooldown = std::chrono::seconds(number(0, MAX_COOLDOWN_SECONDS, "liczby sekund"));
    } else if (name == "hold") {
      once(seen_hold);
      r.hold = std::chrono::seconds(number(0, MAX_HOLD_SECONDS, "liczby sekund"));
    } else if (name == "max_length") {
      once(seen_length);
      r.max_length = static_cast<size_t>(number(1, MAX_LENGTH, "liczby znaków"));
    } else if (name == "queue") {
      once(seen_queue);
      r.queue = static_cast<size_t>(number(1, MAX_QUEUE, "liczby tekstów"));
    } else if (name == "block") {
      Pattern p;
      std::string_view core = value;
      p.open_start = core.front() == '*';
      if (p.open_start) core.remove_prefix(1);
      p.open_end = !core.empty() && core.back() == '*';
      if (p.open_end) core.remove_suffix(1);
      if (core.find('*') != std::string_view::npos) {
        throw bad_value("gwiazdka „*” może stać tylko na początku lub na końcu");
      }
      p.words = words_of(fold_text(core));
      if (p.words.empty()) throw bad_value("oczekiwano słowa lub frazy");
      r.blocked.push_back(std::move(p));
    } else if (name == "block_viewer") {
      r.blocked_viewers.push_back(value);
    } else {
      throw RulesError(where + "nieznane ustawienie " + in_quotes(name) +
                       " (znane: allow, cooldown, block, block_viewer, max_length, hold, "
                       "queue)");
    }
  }
  return r;
}

std::string RuleSettings::summary() const {
  auto seconds = [](std::chrono::seconds s) {
    return s.count() == 0 ? std::string("brak") : std::to_string(s.count()) + " s";
  };
  return "Zasady: piszą: " + who_may_write(*this) + "; odstęp dla widza: " + seconds(cooldown) +
         "; zakazane słowa: " + std::to_string(blocked.size()) +
         "; zablokowani widzowie: " + std::to_string(blocked_viewers.size()) +
         "; limit długości: " +
         (max_length == 0 ? std::string("brak") : std::to_string(max_length) + " znaków") +
         "; czas na ledomacie: " + seconds(hold) + "; kolejka: do " + std::to_string(queue) +
         " tekstów";
}

RuleGate::RuleGate(RuleSettings rules) { replace(std::move(rules)); }

void RuleGate::replace(RuleSettings rules) {
  rules_ = std::move(rules);
  index_patterns();
  blocked_names_.clear();
  for (const std::string& viewer : rules_.blocked_viewers) {
    blocked_names_.push_back(fold_text(viewer));
  }
}

void RuleGate::index_patterns() {
  by_first_word_.clear();
  by_prefix_.clear();
  open_start_.clear();
  for (size_t i = 0; i < rules_.blocked.size(); ++i) {
    const RuleSettings::Pattern& p = rules_.blocked[i];
    if (p.open_start) {
      open_start_.push_back(i);
    } else if (p.open_end && p.words.size() == 1) {
      by_prefix_[p.words[0]].push_back(i);
    } else {
      by_first_word_[p.words[0]].push_back(i);
    }
  }
}

bool RuleGate::has_blocked_word(std::string_view text) const {
  if (rules_.blocked.empty()) return false;
  const std::vector<std::string> words = words_of(fold_text(text));
  for (size_t at = 0; at < words.size(); ++at) {
    const std::string& word = words[at];
    auto exact = by_first_word_.find(word);
    if (exact != by_first_word_.end()) {
      for (const size_t i : exact->second) {
        if (matches_at(words, at, rules_.blocked[i])) return true;
      }
    }
    if (!by_prefix_.empty()) {
      // Every prefix that ends at a character boundary.
      for (size_t end = 1; end <= word.size(); ++end) {
        if (end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) continue;
        if (by_prefix_.count(word.substr(0, end)) != 0) return true;
      }
    }
    for (const size_t i : open_start_) {
      if (matches_at(words, at, rules_.blocked[i])) return true;
    }
  }
  return false;
}

std::optional<std::string> RuleGate::refusal(const youtube::ChatItem& item, std::string_view payload,
                                          Clock::time_point now) const {
  const youtube::Author& a = item.author;
  if (!rules_.blocked_viewers.empty()) {
    const std::string name = a.name.empty() ? std::string() : fold_text(a.name);
    for (size_t i = 0; i < rules_.blocked_viewers.size(); ++i) {
      const std::string& viewer = rules_.blocked_viewers[i];
      const bool by_id = looks_like_channel_id(viewer) && viewer == a.channel_id;
      if (by_id || (!name.empty() && blocked_names_[i] == name)) return "zablokowany widz";
    }
  }
  const bool allowed = a.owner || rules_.everyone || (rules_.paid && item.paid) ||
                       ((rules_.members || rules_.moderators) && a.moderator) ||
                       (rules_.members && a.member);
  if (!allowed) return only_reason(rules_);
  if (rules_.max_length != 0 && code_points(payload) > rules_.max_length) return "za długi";
  const bool exempt = a.owner || a.moderator;
  if (!exempt && has_blocked_word(payload)) return "zakazane słowo";
  if (!exempt && rules_.cooldown.count() > 0) {
    const std::string& key = a.channel_id.empty() ? a.name : a.channel_id;
    auto last = last_accepted_.find(key);
    if (last != last_accepted_.end() && now < last->second + rules_.cooldown) {
      const auto left = last->second + rules_.cooldown - now;
      const long long secs =
          (std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 999) / 1000;
      return "odczekaj " + std::to_string(secs) + " s";
    }
  }
  return std::nullopt;
}

void RuleGate::accepted(const youtube::ChatItem& item, Clock::time_point now) {
  const youtube::Author& a = item.author;
  last_accepted_[a.channel_id.empty() ? a.name : a.channel_id] = now;
  // Only cooldowns still running matter: a raid of new names cannot make
  // the table outgrow the viewers accepted within one cooldown.
  if (last_accepted_.size() >= prune_at_) {
    for (auto it = last_accepted_.begin(); it != last_accepted_.end();) {
      it = now - it->second >= rules_.cooldown ? last_accepted_.erase(it) : std::next(it);
    }
    prune_at_ = std::max<size_t>(1024, last_accepted_.size() * 2);
  }
}

RulesFile::RulesFile(std::string path) : path_(std::move(path)) {}

RulesFile::Stamp RulesFile::stamp() const {
  Stamp s;
  std::error_code error;
  const std::filesystem::path p(path_);
  s.size = std::filesystem::file_size(p, error);
  if (error) return Stamp();
  s.time = std::filesystem::last_write_time(p, error);
  if (error) return Stamp();
  s.exists = true;
  return s;
}

bool RulesFile::changed() const { return !(stamp() == seen_); }

std::optional<RuleSettings> RulesFile::load() {
  seen_ = stamp();
  // Bounded as every stored file is, with the same line when it is too big.
  const std::optional<std::string> content = text_file::read(path_);
  if (!content) return std::nullopt;
  return RuleSettings::parse(*content, path_);
}
