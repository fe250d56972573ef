#include "streamtap/relay.h"

#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "shared/console.h"
#include "shared/display.h"
#include "shared/text.h"
#include "streamtap/sign_queue.h"

namespace {

using Clock = youtube::LiveChatOptions::Clock;

// Tried in this order; case matters.
const char* const COMMAND_PREFIXES[] = {"TEKST:", "TEXT:", "TXT:",
                                        "tekst:", "text:", "txt:"};
const int SEND_TIMEOUT_SECONDS = 1;
const std::chrono::seconds RULES_CHECK_EVERY{1};
// Without rules nothing waits: each text goes out before the next is read.
const SignQueue NO_RULES_QUEUE{std::chrono::seconds(0), SIZE_MAX};

std::string author_label(const youtube::Author& a) {
  if (!a.name.empty()) return a.name;
  return a.channel_id.empty() ? "?" : a.channel_id;
}

void skipped(const std::string& text, const youtube::Author& author, const std::string& reason) {
  console::write_line("Pominięto: " + text + " (" + author_label(author) + ": " + reason + ")");
}

// The relay's state between chat items: the rules in force and the queue.
class Relay {
 public:
  Relay(std::string esp32_ip, RulesSource rules, const youtube::LiveChatOptions& options)
      : esp32_ip_(std::move(esp32_ip)), file_(rules.file), queue_(NO_RULES_QUEUE),
        now_(options.now), sleep_until_(options.sleep_until) {
    if (rules.in_force) put_in_force(std::move(*rules.in_force));
    next_check_ = now() + RULES_CHECK_EVERY;
  }

  // Sends what falls due, and reads a changed rules file, until `until` or
  // until nothing waits.
  void work_until(Clock::time_point until) {
    for (;;) {
      reload_if_changed();
      send_due();
      const std::optional<Clock::time_point> due = queue_.due_at();
      if (!due || *due >= until) return;
      sleep_until(*due);
    }
  }

  void handle(const youtube::ChatItem& item) {
    using Kind = youtube::ChatItem::Kind;
    if (item.kind == Kind::kMessage) {
      const std::optional<std::string> payload = command_payload(item.text);
      if (!payload) return;
      if (gate_) {
        if (std::optional<std::string> why = gate_->refusal(item, *payload, now())) {
          return skipped(*payload, item.author, *why);
        }
      }
      if (!queue_.offer({*payload, item.id, item.author})) {
        return skipped(*payload, item.author, "kolejka pełna");
      }
      if (gate_) gate_->accepted(item, now());
    } else if (gate_) {  // without rules the chat's moderation is not followed
      const bool deleted = item.kind == Kind::kDeleted;
      const std::vector<SignQueue::Text> dropped =
          deleted ? queue_.remove_message(item.id) : queue_.remove_author(item.author.channel_id);
      for (const SignQueue::Text& t : dropped) {
        skipped(t.text, t.author,
                deleted ? "usunięte przez moderatora" : "widz ukryty przez moderatora");
      }
    }
    send_due();
  }

 private:
  void send_due() {
    while (std::optional<std::string> text = queue_.take_due(now())) {
      send_to_esp32(esp32_ip_, *text, SEND_TIMEOUT_SECONDS);
    }
  }

  void put_in_force(RuleSettings rules) {
    queue_.set_limits(rules.hold, rules.queue);
    if (gate_) {
      gate_->replace(std::move(rules));
    } else {
      gate_.emplace(std::move(rules));
    }
  }

  void reload_if_changed() {
    if (file_ == nullptr || now() < next_check_) return;
    next_check_ = now() + RULES_CHECK_EVERY;
    if (!file_->changed()) return;
    std::optional<RuleSettings> loaded;
    try {
      loaded = file_->load();
    } catch (const std::runtime_error& e) {
      console::write_error(std::string("Błąd: ") + e.what());  // the rules in force stay
      return;
    }
    if (loaded) {
      console::write_line(loaded->summary());
      put_in_force(std::move(*loaded));
    } else {
      console::write_line("Zasady: brak pliku " + file_->path() +
                          ", więc piszą wszyscy, bez ograniczeń");
      gate_.reset();
      queue_.set_limits(std::chrono::seconds(0), SIZE_MAX);
    }
  }

  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  void sleep_until(Clock::time_point t) const {
    if (sleep_until_) {
      sleep_until_(t);
    } else {
      std::this_thread::sleep_until(t);
    }
  }

  std::string esp32_ip_;
  RulesFile* file_;
  std::optional<RuleGate> gate_;
  SignQueue queue_;
  std::function<Clock::time_point()> now_;
  std::function<void(Clock::time_point)> sleep_until_;
  Clock::time_point next_check_;
};

}  // namespace

std::optional<std::string> command_payload(std::string_view message) {
  for (const std::string_view prefix : COMMAND_PREFIXES) {
    if (text::starts_with(message, prefix)) {
      return text::trim(message.substr(message.find(':') + 1));
    }
  }
  return std::nullopt;
}

void run_relay(const std::string& video_id, const std::string& esp32_ip,
               youtube::LiveChatOptions options, RulesSource rules) {
  Relay relay(esp32_ip, std::move(rules), options);
  youtube::LiveChat chat = youtube::LiveChat::open(video_id, std::move(options));
  while (chat.alive()) {
    relay.work_until(chat.next_poll_due());
    for (const youtube::ChatItem& item : chat.fetch()) relay.handle(item);
  }
  // The chat has ended: what still waits goes out in turn.
  relay.work_until(Clock::time_point::max());
}
