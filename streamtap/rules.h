// The operator's optional rules.txt: who may put text on the sign, blocked
// words and viewers, a length limit, per-viewer cooldowns, the pace
// settings (hold, queue) that the relay hands to its queue, and the prefixes
// that make a chat message a command.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/env.h"
#include "streamtap/youtube/chat_item.h"

// A rules file that cannot be used; what() is one Polish line naming the
// file, the line and what is wrong.
class RulesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text folded for matching: NFKC with case folding, default-ignorable
// characters (soft hyphens, zero-width spaces) dropped. Invalid UTF-8 is read
// as U+FFFD.
std::string fold_text(std::string_view text);

// One prefix that makes a chat message a command, matched at the message's
// very start as written or, with `any_case`, folded as fold_text folds (so
// "Txt:" and "ＴＸＴ：" match "TXT:").
class CommandPrefix {
 public:
  CommandPrefix(std::string prefix, bool any_case);

  // Where the payload of `message` starts when the message begins with this
  // prefix: just past it; nullopt otherwise. A prefix that ends in a letter
  // or digit ("!napis") must be followed by white space or the end, so that
  // it never catches a longer word ("!napisy").
  std::optional<size_t> end_in(std::string_view message) const;

 private:
  std::string prefix_;
  bool any_case_;
  std::string folded_;  // the prefix folded, when case does not matter
  bool needs_break_;
};

// The prefixes of a message that is a chat command when rules.txt names none,
// in the order they are tried: "TEKST:", "TEXT:", "TXT:" and the same in
// lower case.
const std::vector<std::string>& standard_prefixes();

// The settings of one rules file, as read; immutable.
struct RuleSettings {
  // `allow`: who may write; the owner always may.
  bool everyone = true;
  bool members = false;     // members, moderators and the owner
  bool moderators = false;  // moderators and the owner
  bool paid = false;        // a Super Chat's text from anyone
  std::chrono::seconds cooldown{0};
  std::chrono::seconds hold{0};
  size_t max_length = 0;  // code points; 0: no limit
  size_t queue = 10;
  // `prefix`: the operator's own command prefixes, replacing the standard
  // ones; `prefix_case = any`: prefixes match whatever their letters' case.
  std::vector<std::string> prefixes;
  bool prefix_any_case = false;

  // One `block` entry: folded words in order; `*` widens the first word at
  // its start, the last at its end.
  struct Pattern {
    std::vector<std::string> words;
    bool open_start = false;
    bool open_end = false;
  };
  std::vector<Pattern> blocked;
  std::vector<std::string> blocked_viewers;  // as written; matched folded or as a channel ID

  // Reads a rules file's content (byte-order mark already dropped); throws
  // RulesError "<file_name>, wiersz N: ..." at the first bad line.
  static RuleSettings parse(std::string_view content, const std::string& file_name);

  // The "Zasady: " line that sums these rules up for the operator.
  std::string summary() const;

  // The prefixes in force, in order: the operator's own, or the standard ones.
  std::vector<CommandPrefix> command_prefixes() const;
};

// The gate a text passes on its way to the sign: the settings in force and
// the viewers' cooldowns they keep. Texts are checked in a fixed order:
// blocked viewer, allow, length, blocked words, cooldown.
class RuleGate {
 public:
  using Clock = Env::Clock;

  explicit RuleGate(RuleSettings rules);

  // Puts new rules in force; the cooldowns under way are kept.
  void replace(RuleSettings rules);
  const RuleSettings& rules() const { return rules_; }

  // Why the text `payload` of `item` may not go on the sign at `now` (a short
  // Polish reason), or nullopt when it may. Changes nothing: call accepted()
  // once the text has really been taken.
  std::optional<std::string> refusal(const youtube::ChatItem& item, std::string_view payload,
                                     Clock::time_point now) const;
  // Starts the author's cooldown at `now`.
  void accepted(const youtube::ChatItem& item, Clock::time_point now);

  // Whether `text` holds a blocked word or phrase.
  bool has_blocked_word(std::string_view text) const;

 private:
  void index_patterns();

  RuleSettings rules_;
  // Patterns by their first word: that word must match exactly, or (one
  // word with a `*` only at its end) be a prefix of a text's word. Patterns
  // open at the start are tried on every word.
  std::unordered_map<std::string, std::vector<size_t>> by_first_word_;
  std::unordered_map<std::string, std::vector<size_t>> by_prefix_;
  std::vector<size_t> open_start_;
  std::vector<std::string> blocked_names_;  // folded
  std::unordered_map<std::string, Clock::time_point> last_accepted_;
  size_t prune_at_ = 1024;
};

// rules.txt in the working directory, watched for changes.
class RulesFile {
 public:
  explicit RulesFile(std::string path);

  // Reads the file now: its rules, or nullopt when it does not exist. Throws
  // RulesError (a bad setting) or std::runtime_error (a file that cannot be
  // read), each one line naming the file. Either way the file as it stands
  // now counts as seen.
  std::optional<RuleSettings> load();

  // Whether the file has appeared, disappeared, or changed its modification
  // time or size since the last load().
  bool changed() const;

  // The file as it stands now: two equal stamps a short time apart tell that
  // no editor is half-way through saving it.
  struct Stamp {
    bool exists = false;
    std::filesystem::file_time_type time{};
    std::uintmax_t size = 0;
    bool operator==(const Stamp& o) const {
      return exists == o.exists && time == o.time && size == o.size;
    }
  };
  Stamp stamp() const;

  const std::string& path() const { return path_; }

 private:

  std::string path_;
  Stamp seen_;
};
