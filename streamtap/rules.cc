/*
 * Turns the text of a rules file into settings and judges chat messages by them. Parsing strips a
 * line's comment, finds its name in a table and lets that row's reader fill in the settings; a
 * reader rejects a value by throwing, and the parser adds the file name and line. The gate then
 * indexes the patterns and answers whether a text may pass without changing its own state, so a
 * cooldown starts only once the caller reports the text as accepted. Patterns, viewer names and
 * messages go through the same folding, which lets them be compared byte by byte. A file is known
 * to have changed by its size and modification time.
 */
#include "streamtap/rules.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>

#include "shared/text.h"
#include "shared/text_file.h"
#include "streamtap/youtube/stream_page.h"

namespace {

// Upper bounds for the number rows of SETTINGS, inclusive: `hold = 3600` passes and 3601 does not.
constexpr long long MAX_COOLDOWN_SECONDS = 24 * 60 * 60;
constexpr long long MAX_HOLD_SECONDS = 60 * 60;
constexpr long long MAX_LENGTH = 100000;
constexpr long long MAX_QUEUE = 1000;
constexpr size_t MAX_PREFIX_LENGTH = 50;  // code points
// Every chat message is tried against each prefix in turn.
constexpr size_t MAX_PREFIXES = 20;

// utf8proc_map() allocates its result with malloc, so it has to go back through free() and not
// delete.
struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

// Relies on utf8proc numbering its categories with letters, marks and numbers in one unbroken run
// from LU to NO. Punctuation, symbols and spaces fall outside it and so separate words, the
// underscore included.
bool is_word_char(utf8proc_int32_t c) {
  const utf8proc_category_t category = utf8proc_category(c);
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_NO;  // letters, marks, numbers
}

// The runs of letters, marks and digits of folded text.
std::vector<std::string> words_of(const std::string& folded) {
  // "głupi, pies!" gives {"głupi", "pies"}: what stands between words is lost, so a phrase matches
  // across any punctuation or spacing.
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
      // Opened at the first character after a break, so back() on the next line has a word to
      // append to.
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

// Both strings must already be folded. Comparing bytes is enough, since in valid UTF-8 one
// character's encoding cannot begin in the middle of another's.
bool word_matches(const std::string& word, const std::string& pattern, bool open_start,
                  bool open_end) {
  if (open_start && open_end) return word.find(pattern) != std::string::npos;
  if (open_start) return text::ends_with(word, pattern);
  if (open_end) return text::starts_with(word, pattern);
  return word == pattern;
}

// Needs `at` within `words` and a pattern of at least one word, which read_block() ensures; with
// an empty pattern the unsigned `last` would wrap round.
bool matches_at(const std::vector<std::string>& words, size_t at,
                const RuleSettings::Pattern& p) {
  if (words.size() - at < p.words.size()) return false;
  const size_t last = p.words.size() - 1;
  for (size_t i = 0; i <= last; ++i) {
    // A `*` loosens only the outer edges of a phrase, so its inner words must match whole. In a
    // one-word pattern the first word is also the last, and both edges may be open.
    if (!word_matches(words[at + i], p.words[i], i == 0 && p.open_start,
                      i == last && p.open_end)) {
      return false;
    }
  }
  return true;
}

std::string in_quotes(std::string_view s) { return "„" + std::string(s) + "”"; }

// The widest role is tested first: `members` already admits moderators, so naming both reads the
// same as `members` alone.
std::string who_may_write(const RuleSettings& r) {
  if (r.everyone) return "wszyscy";
  std::string who = r.members      ? "członkowie, moderatorzy i właściciel"
                    : r.moderators ? "moderatorzy i właściciel"
                                   : "właściciel";
  if (r.paid) who += " oraz każdy z Super Chatem";
  return who;
}

// Called once refusal() has found the author not allowed, which cannot happen under `everyone`;
// hence no branch for it. `members, paid` gives "tylko członkowie lub Super Chat", while `paid`
// alone must not name Super Chat twice.
std::string only_reason(const RuleSettings& r) {
  std::string only = r.members      ? "tylko członkowie"
                     : r.moderators ? "tylko moderatorzy"
                     : r.paid       ? "tylko Super Chat"
                                    : "tylko właściciel";
  if (r.paid && (r.members || r.moderators)) only += " lub Super Chat";
  return only;
}

// A value a setting cannot take: what it expects instead.
struct BadValue {
  // Polish text that parse() puts after the colon, such as "oczekiwano liczby sekund od 0 do
  // 3600".
  std::string expected;
};

// Declared ahead because ReadValue takes a Setting and a Setting holds a ReadValue.
struct Setting;
using ReadValue = void (*)(const Setting& setting, const std::string& value, RuleSettings& r);

// One setting of rules.txt: its name, how its value is read into the
// settings, whether it may be given more than once, and a number's bounds.
struct Setting {
  const char* name;
  ReadValue read;
  bool once;  // ONCE or REPEATS
  // Inclusive, and read by number() alone; rows with other readers leave them at 0.
  long long low, high;
  const char* unit;  // what a number counts, for the error ("liczby sekund")
};

// Throws BadValue for text that is no whole number as well as for one out of bounds, so `x` and
// `99999` get the same explanation.
long long number(const Setting& s, const std::string& value) {
  const std::optional<long long> n = text::whole_number(value, s.low, s.high);
  if (!n) {
    throw BadValue{"oczekiwano " + std::string(s.unit) + " od " + std::to_string(s.low) + " do " +
                   std::to_string(s.high)};
  }
  return *n;
}

// Each field gets its own instantiation, which makes a plain function pointer that fits the table.
template <auto Member>
void read_number(const Setting& s, const std::string& value, RuleSettings& r) {
  using Value = std::decay_t<decltype(r.*Member)>;
  // The explicit conversion serves both std::chrono::seconds and size_t fields. No row has a `low`
  // below 0, so a negative number cannot wrap into a huge size_t.
  r.*Member = Value(number(s, value));
}

void read_allow(const Setting&, const std::string& value, RuleSettings& r) {
  // The default lets everyone write; without this reset `allow = owner` would restrict nobody.
  r.everyone = false;
  size_t from = 0;
  // `<=` gives a trailing comma one more round: for "members," (8 bytes) the comma is at 7, `from`
  // becomes 8, and the empty entry found there is rejected below.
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
      // `owner` is accepted but sets no flag, because refusal() lets the owner past this check
      // whatever the list says.
      throw BadValue{"oczekiwano listy z everyone, members, moderators, owner, paid"};
    }
    from = comma + 1;
  }
}

void read_block(const Setting&, const std::string& value, RuleSettings& r) {
  RuleSettings::Pattern p;
  std::string_view core = value;
  // front() needs a character, and parse() has already turned away empty values.
  p.open_start = core.front() == '*';
  if (p.open_start) core.remove_prefix(1);
  // For a lone `*` nothing is left after the first star, so back() must not be read; the value
  // then fails below for having no words.
  p.open_end = !core.empty() && core.back() == '*';
  if (p.open_end) core.remove_suffix(1);
  // A star inside would otherwise count as a word break, and `br*zyd` would quietly become the
  // phrase "br zyd".
  if (core.find('*') != std::string_view::npos) {
    throw BadValue{"gwiazdka „*” może stać tylko na początku lub na końcu"};
  }
  p.words = words_of(fold_text(core));
  // Keeps empty patterns out of `blocked`: index_patterns() reads words[0] and matches_at()
  // subtracts 1 from the word count.
  if (p.words.empty()) throw BadValue{"oczekiwano słowa lub frazy"};
  r.blocked.push_back(std::move(p));
}

void read_viewer(const Setting&, const std::string& value, RuleSettings& r) {
  // Kept unfolded because a channel ID is compared exactly; RuleGate::replace() makes the folded
  // copy for names.
  r.blocked_viewers.push_back(value);
}

void read_prefix(const Setting&, const std::string& value, RuleSettings& r) {
  // Counted in code points, so fifty "ą" pass although they take 100 bytes.
  if (text::code_points(value) > MAX_PREFIX_LENGTH) {
    throw BadValue{"oczekiwano prefiksu do " + std::to_string(MAX_PREFIX_LENGTH) + " znaków"};
  }
  // Tested before the new prefix is added: the twentieth still fits and the twenty-first is the
  // error.
  if (r.prefixes.size() == MAX_PREFIXES) {
    throw BadValue{"najwyżej " + std::to_string(MAX_PREFIXES) + " prefiksów"};
  }
  r.prefixes.push_back(value);
}

void read_prefix_case(const Setting&, const std::string& value, RuleSettings& r) {
  if (value != "any" && value != "exact") throw BadValue{"oczekiwano any albo exact"};
  r.prefix_any_case = value == "any";
}

constexpr bool ONCE = true;      // a second line is an error
constexpr bool REPEATS = false;  // each line adds one more

// A new setting is one more row here.
const Setting SETTINGS[] = {
    {"allow", read_allow, ONCE, 0, 0, ""},
    {"cooldown", read_number<&RuleSettings::cooldown>, ONCE, 0, MAX_COOLDOWN_SECONDS,
     "liczby sekund"},
    {"block", read_block, REPEATS, 0, 0, ""},
    {"block_viewer", read_viewer, REPEATS, 0, 0, ""},
    {"max_length", read_number<&RuleSettings::max_length>, ONCE, 1, MAX_LENGTH, "liczby znaków"},
    {"hold", read_number<&RuleSettings::hold>, ONCE, 0, MAX_HOLD_SECONDS, "liczby sekund"},
    {"queue", read_number<&RuleSettings::queue>, ONCE, 1, MAX_QUEUE, "liczby tekstów"},
    {"prefix", read_prefix, REPEATS, 0, 0, ""},
    {"prefix_case", read_prefix_case, ONCE, 0, 0, ""},
};

// Built from the table itself, so the list in the error for an unknown name follows the rows
// parse() accepts.
std::string known_names() {
  std::string names;
  for (const Setting& s : SETTINGS) names += (names.empty() ? "" : ", ") + std::string(s.name);
  return names;
}

// Whether `s` ends in a white-space character; looks at that one only.
bool ends_in_white_space(std::string_view s) {
  size_t start = s.size();
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, four bytes at most, the
  // longest UTF-8 sequence. For U+3000, stored as E3 80 80, it stops at E3.
  while (start > 0 && s.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + start);
  const auto size = static_cast<utf8proc_ssize_t>(s.size() - start);
  utf8proc_int32_t c = -1;
  // The sequence must fill the tail exactly, so stray continuation bytes do not pass for white
  // space. An empty `s` fails on the size test before anything is decoded.
  return size > 0 && utf8proc_iterate(p, size, &c) == size &&
         text::is_white_space(static_cast<char32_t>(c));
}

// The line without its comment, which a `#` at its start or after white
// space begins.
std::string without_comment(std::string_view line) {
  // A `#` glued to text is passed over and the search goes on: in "a#b # c" the second one begins
  // the comment and "a#b" remains, for parse() to reject.
  for (size_t at = line.find('#'); at != std::string_view::npos; at = line.find('#', at + 1)) {
    const std::string_view before = line.substr(0, at);
    if (at == 0 || ends_in_white_space(before)) return text::trim(before);
  }
  return std::string(line);
}

// The length of the UTF-8 sequence at s[at]; 1 for a byte that begins none.
size_t code_point_length(std::string_view s, size_t at) {
  utf8proc_int32_t c = 0;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                       static_cast<utf8proc_ssize_t>(s.size() - at), &c);
  // At least 1, so the loop in end_in() moves forward even over broken bytes.
  return n > 0 ? static_cast<size_t>(n) : 1;
}

// The code point at s[at], or -1 where no valid sequence begins.
utf8proc_int32_t code_point_at(std::string_view s, size_t at) {
  utf8proc_int32_t c = -1;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                   static_cast<utf8proc_ssize_t>(s.size() - at), &c);
  return c;
}

// The prefixes for the summary; "" unless rules.txt sets them.
std::string prefix_summary(const RuleSettings& r) {
  // `prefix_case = exact` on its own repeats the default and adds nothing, while `any` on its own
  // lists the standard prefixes.
  if (r.prefixes.empty() && !r.prefix_any_case) return "";
  std::string list;
  for (const std::string& p : r.prefixes.empty() ? standard_prefixes() : r.prefixes) {
    list += (list.empty() ? "" : ", ") + p;
  }
  return "; prefiksy: " + list + (r.prefix_any_case ? " (wielkość liter dowolna)" : "");
}

// Valid UTF-8 text without its last code point.
std::string_view without_last_code_point(std::string_view s) {
  // The loop stops just past the lead byte and the return drops that byte too: "aó" is 61 C3 B3,
  // `end` goes from 3 to 2, and one byte, "a", is left. Empty text stays empty.
  size_t end = s.size();
  while (end > 0 && (static_cast<unsigned char>(s[end - 1]) & 0xC0) == 0x80) --end;
  return s.substr(0, end > 0 ? end - 1 : 0);
}

}  // namespace

std::string fold_text(std::string_view text) {
  // utf8proc_map() fails on invalid UTF-8, and chat text may hold any bytes, so it is repaired
  // first.
  const std::string valid = text::to_valid_utf8(text);
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
      static_cast<utf8proc_ssize_t>(valid.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                     UTF8PROC_CASEFOLD | UTF8PROC_IGNORE));
  // Takes ownership before the error checks, so the buffer is freed on the throwing paths too.
  const std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(out);
  if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
  if (n < 0) throw std::runtime_error(std::string("utf8proc: ") + utf8proc_errmsg(n));
  // `n` is the length in bytes. The text is copied out before `owned` releases the buffer.
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

CommandPrefix::CommandPrefix(std::string prefix, bool any_case)
    : prefix_(std::move(prefix)), any_case_(any_case) {
  // Folded once here, so end_in() has to fold only the message.
  if (any_case_) folded_ = fold_text(prefix_);
  const size_t last = without_last_code_point(prefix_).size();
  // Looks at the last character as written: "!napis" needs a break after it, while "TEKST:" does
  // not and may be followed directly by text. The size test covers an empty prefix.
  needs_break_ = last < prefix_.size() && is_word_char(code_point_at(prefix_, last));
}

std::optional<size_t> CommandPrefix::end_in(std::string_view message) const {
  size_t end = 0;
  if (!any_case_) {
    if (!text::starts_with(message, prefix_)) return std::nullopt;
    end = prefix_.size();
  } else {
    // The shortest start of the message that folds to the prefix. Folding may
    // join a letter with the marks after it, so only what precedes the last
    // folded character is settled; a run of characters that fold to nothing
    // ends the search after a few steps.
    const size_t max_steps = folded_.size() + 8;
    for (size_t step = 0;; ++step) {
      if (end == message.size() || step == max_steps) return std::nullopt;
      end += code_point_length(message, end);
      // Folds the start as a whole, not just the new character, because composition can change the
      // one before it.
      const std::string folded = fold_text(message.substr(0, end));
      if (folded == folded_) break;
      // Leaving the last character out means a mismatch shows one step late: "TXz" against "txt:"
      // still passes on "tx", and the character after it ends the search.
      if (!text::starts_with(folded_, without_last_code_point(folded))) return std::nullopt;
    }
  }
  if (needs_break_ && end < message.size()) {
    // The end of the message is a good enough break. Bytes that decode to nothing are not, and
    // make the prefix fail.
    const utf8proc_int32_t next = code_point_at(message, end);
    if (next < 0 || !text::is_white_space(static_cast<char32_t>(next))) return std::nullopt;
  }
  return end;
}

const std::vector<std::string>& standard_prefixes() {
  // Built on first use and kept until the program ends, so the returned reference stays valid.
  static const std::vector<std::string> prefixes = {"TEKST:", "TEXT:", "TXT:",
                                                    "tekst:", "text:", "txt:"};
  return prefixes;
}

RuleSettings RuleSettings::parse(std::string_view content, const std::string& file_name) {
  RuleSettings r;
  // One flag per row of SETTINGS, at the row's own position.
  bool seen[std::size(SETTINGS)] = {};
  const std::vector<std::string> lines = text::split_lines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Counts from 1 and includes blank and comment lines, so the number agrees with a text
    // editor's.
    const std::string where = file_name + ", wiersz " + std::to_string(i + 1) + ": ";
    // Trimmed first because without_comment() returns a line with no comment as it stands, and a
    // line of spaces must come out empty to be skipped.
    const std::string line = without_comment(text::trim(lines[i]));
    if (line.empty()) continue;
    // Splits at the first `=`, so a value may itself contain one.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) throw RulesError(where + "brak znaku „=” (ustawienie = wartość)");
    const std::string name = text::trim(std::string_view(line).substr(0, eq));
    const std::string value = text::trim(std::string_view(line).substr(eq + 1));
    if (name.empty()) throw RulesError(where + "brak nazwy ustawienia przed „=”");
    if (value.empty()) throw RulesError(where + "brak wartości ustawienia " + in_quotes(name));
    const Setting* setting = std::find_if(std::begin(SETTINGS), std::end(SETTINGS),
                                          [&](const Setting& s) { return name == s.name; });
    if (setting == std::end(SETTINGS)) {
      throw RulesError(where + "nieznane ustawienie " + in_quotes(name) + " (znane: " +
                       known_names() + ")");
    }
    // Comments are gone by now, so a `#` still here is glued to the value. Let through, it would
    // act as a word break in `block` and as part of the name in `block_viewer`.
    if (value.find('#') != std::string::npos) {
      throw RulesError(where + "znak „#” w wartości " + in_quotes(value) + " ustawienia " +
                       in_quotes(name) +
                       ": komentarz zaczyna się od „#” po spacji lub tabulatorze; wartość "
                       "ustawienia nie może zawierać „#”");
    }
    // Recorded for repeating settings too, but consulted only for those marked ONCE.
    bool& seen_before = seen[setting - std::begin(SETTINGS)];
    if (setting->once && seen_before) {
      throw RulesError(where + "ustawienie " + in_quotes(name) + " podane drugi raz");
    }
    seen_before = true;
    try {
      // Readers write straight into `r`. When one throws halfway, as read_allow() can, the
      // exception leaves parse() and the partial settings go with it.
      setting->read(*setting, value, r);
    } catch (const BadValue& e) {
      throw RulesError(where + "zła wartość " + in_quotes(value) + " ustawienia " +
                       in_quotes(name) + ": " + e.expected);
    }
  }
  return r;
}

std::string RuleSettings::summary() const {
  auto seconds = [](std::chrono::seconds s) {
    return s.count() == 0 ? std::string("brak") : std::to_string(s.count()) + " s";
  };
  // A limit of 0 can only be the default, as the file accepts 1 and up. The queue passes genitive
  // forms because "do" stands before the count: "do 1 tekstu", "do 5 tekstów".
  return "Zasady: piszą: " + who_may_write(*this) + "; odstęp dla widza: " + seconds(cooldown) +
         "; zakazane słowa: " + std::to_string(blocked.size()) +
         "; zablokowani widzowie: " + std::to_string(blocked_viewers.size()) +
         "; limit długości: " +
         (max_length == 0 ? std::string("brak")
                          : text::polish_count(static_cast<long long>(max_length), "znak",
                                               "znaki", "znaków")) +
         "; czas na ledomacie: " + seconds(hold) + "; kolejka: do " +
         text::polish_count(static_cast<long long>(queue), "tekstu", "tekstów", "tekstów") +
         prefix_summary(*this);
}

std::vector<CommandPrefix> RuleSettings::command_prefixes() const {
  std::vector<CommandPrefix> in_force;
  // Keeps the file's order. Under `prefix_case = any` every element folds its prefix while being
  // built.
  for (const std::string& p : prefixes.empty() ? standard_prefixes() : prefixes) {
    in_force.emplace_back(p, prefix_any_case);
  }
  return in_force;
}

// Goes through replace(), so the indexes agree with the rules from the start.
RuleGate::RuleGate(RuleSettings rules) { replace(std::move(rules)); }

// `rules_` has to be set first, since index_patterns() reads it. `blocked_names_` is rebuilt in
// the order of `blocked_viewers`, and refusal() relies on equal positions in the two.
// `last_accepted_` is left alone, so running cooldowns take on the new length.
void RuleGate::replace(RuleSettings rules) {
  rules_ = std::move(rules);
  index_patterns();
  blocked_names_.clear();
  for (const std::string& viewer : rules_.blocked_viewers) {
    blocked_names_.push_back(fold_text(viewer));
  }
}

// The lists hold positions in `rules_.blocked` and go stale as soon as that changes. `*brzydki`
// and `*rzyd*` go to `open_start_`, `brzyd*` to `by_prefix_`; `głupi pies*` is filed under
// "głupi", since its star concerns only the last word.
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
  // Spares folding the text when nothing is blocked.
  if (rules_.blocked.empty()) return false;
  const std::vector<std::string> words = words_of(fold_text(text));
  for (size_t at = 0; at < words.size(); ++at) {
    const std::string& word = words[at];
    auto exact = by_first_word_.find(word);
    if (exact != by_first_word_.end()) {
      for (const size_t i : exact->second) {
        // The lookup settles only the first word; the rest of a phrase and an open end are still
        // to be checked.
        if (matches_at(words, at, rules_.blocked[i])) return true;
      }
    }
    if (!by_prefix_.empty()) {
      // Every prefix that ends at a character boundary.
      for (size_t end = 1; end <= word.size(); ++end) {
        // Skips cuts inside a character: "łódź" takes 7 bytes and is looked up at 2, 4, 5 and 7.
        // The full length is included, so `brzyd*` also catches "brzyd".
        if (end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) continue;
        // A hit needs no matches_at(), since this index holds just one-word patterns open at the
        // end.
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
    // Folded once for the whole list. An empty result is never compared, so an entry that folds to
    // nothing cannot block authors without a name.
    const std::string name = a.name.empty() ? std::string() : fold_text(a.name);
    for (size_t i = 0; i < rules_.blocked_viewers.size(); ++i) {
      const std::string& viewer = rules_.blocked_viewers[i];
      // An ID must match exactly, case included. This check comes before any role is considered,
      // so it stops moderators and the owner too.
      const bool by_id = youtube::is_channel_id(viewer) && viewer == a.channel_id;
      if (by_id || (!name.empty() && blocked_names_[i] == name)) return "zablokowany widz";
    }
  }
  // `members` admits moderators as well, even those without membership. A Super Chat counts only
  // when `paid` is set.
  const bool allowed = a.owner || rules_.everyone || (rules_.paid && item.paid) ||
                       ((rules_.members || rules_.moderators) && a.moderator) ||
                       (rules_.members && a.member);
  if (!allowed) return only_reason(rules_);
  if (rules_.max_length != 0 && text::code_points(payload) > rules_.max_length) return "za długi";
  const bool exempt = a.owner || a.moderator;
  if (!exempt && has_blocked_word(payload)) return "zakazane słowo";
  if (!exempt && rules_.cooldown.count() > 0) {
    // The channel ID survives a change of name; the name serves only when there is no ID.
    // accepted() must choose its key the same way.
    const std::string& key = a.channel_id.empty() ? a.name : a.channel_id;
    auto last = last_accepted_.find(key);
    if (last != last_accepted_.end() && now < last->second + rules_.cooldown) {
      const auto left = last->second + rules_.cooldown - now;
      // Rounds whole milliseconds up to seconds: 1500 ms gives 2499 / 1000 = 2, and 20000 ms stays
      // 20.
      const long long secs =
          (std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 999) / 1000;
      return "odczekaj " + std::to_string(secs) + " s";
    }
  }
  return std::nullopt;
}

void RuleGate::accepted(const youtube::ChatItem& item, Clock::time_point now) {
  const youtube::Author& a = item.author;
  // Owners and moderators are recorded too, without effect, as refusal() skips the cooldown for
  // them.
  last_accepted_[a.channel_id.empty() ? a.name : a.channel_id] = now;
  // Only cooldowns still running matter: a raid of new names cannot make
  // the table outgrow the viewers accepted within one cooldown.
  if (last_accepted_.size() >= prune_at_) {
    for (auto it = last_accepted_.begin(); it != last_accepted_.end();) {
      // The exact opposite of the test in refusal(), so no entry that could still refuse someone
      // under the present cooldown is dropped. With no cooldown set, everything goes.
      it = now - it->second >= rules_.cooldown ? last_accepted_.erase(it) : std::next(it);
    }
    // Twice the survivors, so a full sweep is not repeated on each call while many cooldowns run:
    // 700 left gives 1400, and 300 left gives 1024.
    prune_at_ = std::max<size_t>(1024, last_accepted_.size() * 2);
  }
}

RulesFile::RulesFile(std::string path) : path_(std::move(path)) {}

// The error_code overloads keep a missing file from throwing. On failure a fresh Stamp is
// returned, because file_size() has by then put its error value into `s.size` and two stamps of a
// missing file must be equal.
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

// Before the first load() `seen_` describes a missing file, so one that exists counts as changed.
bool RulesFile::changed() const { return !(stamp() == seen_); }

std::optional<RuleSettings> RulesFile::load() {
  // Taken before reading: a save that lands in between shows up as a change next time instead of
  // being missed. It also comes before anything can throw, so a bad file is not reported again
  // until it changes.
  seen_ = stamp();
  // Bounded as every stored file is, with the same line when it is too big.
  const std::optional<std::string> content = text_file::read(path_);
  if (!content) return std::nullopt;
  return RuleSettings::parse(*content, path_);
}
