#include "streamtap/relay.h"

#include <cstdint>
#include <utility>

#include "shared/display.h"
#include "shared/report.h"
#include "shared/text.h"
#include "streamtap/sign_queue.h"

namespace {

using Clock = Env::Clock;

// Tried in this order; case matters.
const char* const COMMAND_PREFIXES[] = {"TEKST:", "TEXT:", "TXT:",
                                        "tekst:", "text:", "txt:"};
const int SEND_TIMEOUT_SECONDS = 1;
// A sign that rebooted or lost its Wi-Fi gets the current text soon after it
// is back, without a stream of requests meanwhile.
const std::chrono::seconds RETRY_EVERY{5};
const std::chrono::seconds RULES_CHECK_EVERY{1};
// Without rules nothing waits: each text goes out before the next is read.
const SignQueue NO_RULES_QUEUE{std::chrono::seconds(0), SIZE_MAX};

std::string author_label(const youtube::Author& a) {
  if (!a.name.empty()) return a.name;
  return a.channel_id.empty() ? "?" : a.channel_id;
}


// The relay's state between chat items: the rules in force and the queue.
class Relay {
 public:
  Relay(Env& env, std::string esp32_ip, RulesSource rules)
      : env_(env), esp32_ip_(std::move(esp32_ip)), file_(rules.file), queue_(NO_RULES_QUEUE) {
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
      env_.sleep_until(*due);
    }
  }

  // The chat has ended: what waits goes out in turn, each text tried once.
  void finish() {
    retry_ = false;
    queue_.give_up();
    work_until(Clock::time_point::max());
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
      const SendResult result = env_.send(esp32_ip_, *text, SEND_TIMEOUT_SECONDS);
      if (result.taken()) {
        failed_text_.reset();
      } else {
        queue_.failed(now() + RETRY_EVERY);
        if (!retry_) queue_.give_up();
        // A retry failing as before says nothing new.
        if (*text == failed_text_ && result.same_failure(failure_)) continue;
        failed_text_ = *text;
        failure_ = result;
      }
      report_send(env_, esp32_ip_, *text, result, /*name_text=*/true);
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
      env_.write_error(std::string("Błąd: ") + e.what());  // the rules in force stay
      return;
    }
    if (loaded) {
      env_.write_line(loaded->summary());
      put_in_force(std::move(*loaded));
    } else {
      env_.write_line("Zasady: brak pliku " + file_->path() +
                          ", więc piszą wszyscy, bez ograniczeń");
      gate_.reset();
      queue_.set_limits(std::chrono::seconds(0), SIZE_MAX);
    }
  }

  Clock::time_point now() const { return env_.now(); }

  void skipped(const std::string& text, const youtube::Author& author,
               const std::string& reason) {
    env_.write_line("Pominięto: " + text + " (" + author_label(author) + ": " + reason + ")");
  }

  Env& env_;
  std::string esp32_ip_;
  RulesFile* file_;
  std::optional<RuleGate> gate_;
  SignQueue queue_;
  Clock::time_point next_check_;
  bool retry_ = true;
  // The text whose send last failed and how, until one is taken.
  std::optional<std::string> failed_text_;
  SendResult failure_;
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

void run_relay(Env& env, const std::string& video_id, const std::string& esp32_ip,
               youtube::LiveChatOptions options, RulesSource rules) {
  Relay relay(env, esp32_ip, std::move(rules));
  youtube::LiveChat chat = youtube::LiveChat::open(video_id, env, std::move(options));
  while (chat.alive()) {
    relay.work_until(chat.next_poll_due());
    for (const youtube::ChatItem& item : chat.fetch()) relay.handle(item);
  }
  relay.finish();
}
