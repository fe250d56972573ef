#include "streamtap/relay.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "shared/delivery.h"
#include "shared/operator_command.h"
#include "shared/text.h"
#include "streamtap/sign_queue.h"

namespace {

using Clock = Env::Clock;

const int SEND_TIMEOUT_SECONDS = 1;
const std::chrono::seconds RULES_CHECK_EVERY{1};
// A changed file counts once it has kept its size and time this long: an
// editor may be half-way through saving it.
const std::chrono::milliseconds RULES_SETTLE{100};
// Without rules nothing waits: each text goes out before the next is read.
const SignQueue NO_RULES_QUEUE{std::chrono::seconds(0), SIZE_MAX};

const std::vector<CommandPrefix>& standard_command_prefixes() {
  static const std::vector<CommandPrefix> prefixes = RuleSettings().command_prefixes();
  return prefixes;
}

std::string author_label(const youtube::Author& a) {
  if (!a.name.empty()) return a.name;
  return a.channel_id.empty() ? "?" : a.channel_id;
}

// The relay's state between chat items: the rules in force and the queue.
class Relay {
 public:
  Relay(Env& env, const std::vector<std::string>& displays, RulesSource rules)
      : env_(env),
        delivery_(env, displays,
                  {SEND_TIMEOUT_SECONDS, Delivery::Options::Retry::kEvery5Seconds, true}),
        file_(rules.file),
        queue_(NO_RULES_QUEUE) {
    if (rules.in_force) put_in_force(std::move(*rules.in_force));
    next_check_ = regular_check_ = now() + RULES_CHECK_EVERY;
  }

  // Sends what falls due, and checks the rules file about once a second,
  // until `until`; with Clock::time_point::max(), until nothing waits.
  void work_until(Clock::time_point until) {
    for (;;) {
      if (now() >= next_check_) {
        // A check made early for a settling change keeps the once-a-second pace.
        if (now() >= regular_check_) regular_check_ = now() + RULES_CHECK_EVERY;
        next_check_ = regular_check_;
        check_rules(false);
      }
      send_due();
      obey_typed_lines();
      const std::optional<Clock::time_point> due = queue_.due_at();
      if (now() >= until || (!due && until == Clock::time_point::max())) return;
      Clock::time_point wake = due ? std::min(*due, until) : until;
      if (file_ != nullptr) wake = std::min(wake, next_check_);
      if (const std::optional<Clock::time_point> work = delivery_.next_due()) {
        wake = std::min(wake, *work);
      }
      // The sign's take starts the hold; the operator's line is acted on.
      env_.wait_until(wake, [this] {
        return (queue_.awaiting() && delivery_.taken_at()) || env_.typed_line_waiting();
      });
    }
  }

  // Reads the rules file if it has changed and has settled: the same at two
  // checks RULES_SETTLE apart, the second one then made the next check or,
  // with `wait`, at once, as a poll's items must not wait for the next.
  void check_rules(bool wait) {
    if (file_ == nullptr) return;
    if (!file_->changed()) {
      gone_since_.reset();
      settling_.reset();
      return;
    }
    const RulesFile::Stamp stamp = file_->stamp();
    if (!stamp.exists) {
      settling_.reset();
      // An editor may delete the file and write it anew.
      if (!gone_since_) gone_since_ = now();
      if (now() - *gone_since_ < RULES_CHECK_EVERY) return;
    } else if (!(settling_ && *settling_ == stamp)) {
      gone_since_.reset();
      settling_ = stamp;
      if (!wait) {
        next_check_ = now() + RULES_SETTLE;
        return;
      }
      env_.sleep_until(now() + RULES_SETTLE);
      return check_rules(false);
    }
    gone_since_.reset();
    settling_.reset();
    reload();
  }

  // The chat has ended: what waits goes out in turn, each text tried once.
  void finish() {
    finishing_ = true;
    delivery_.finish();
    settle_taken();
    work_until(Clock::time_point::max());
  }

  void handle(const youtube::ChatItem& item) {
    using Kind = youtube::ChatItem::Kind;
    if (item.kind == Kind::kMessage) {
      const std::optional<std::string> payload = command_payload(item.text, prefixes_);
      if (!payload) return;
      if (queue_.paused()) return skipped(*payload, item.author, PAUSED_REASON);
      if (gate_) {
        if (std::optional<std::string> why = gate_->refusal(item, *payload, now())) {
          return skipped(*payload, item.author, *why);
        }
      }
      if (!queue_.offer({*payload, item.id, item.author})) {
        return skipped(*payload, item.author, "kolejka pełna");
      }
      if (gate_) gate_->accepted(item, now());
    } else {
      const bool deleted = item.kind == Kind::kDeleted;
      const bool awaiting = queue_.awaiting();
      const SignQueue::Removal removal =
          deleted ? queue_.remove_message(item.id) : queue_.remove_author(item.author.channel_id);
      // A text no display took, removed: no display owes it any more.
      if (awaiting && !queue_.awaiting()) delivery_.withdraw();
      const std::string why =
          deleted ? "usunięte przez moderatora" : "widz ukryty przez moderatora";
      if (removal.shown) {
        env_.write_line("Zdjęto z ledomatu: " + removal.shown->text + " (" +
                        author_label(removal.shown->author) + ": " + why + ")");
      }
      for (const SignQueue::Text& t : removal.waiting) skipped(t.text, t.author, why);
    }
    send_due();
  }

 private:
  void send_due() {
    note_taken();
    while (std::optional<SignQueue::Text> t = queue_.take_due(now())) {
      // With rules the operator may want to block whoever wrote it, a blank
      // text's author too; the blank that clears a removed text has none.
      const bool has_author = !t->author.name.empty() || !t->author.channel_id.empty();
      const std::string author = t->by_operator        ? OPERATOR_AUTHOR
                                 : gate_ && has_author ? author_label(t->author)
                                                       : "";
      note_sign();
      delivery_.send(t->text, author);
      sent_ = {t->text, author, {}};
      if (finishing_) {
        delivery_.wait_until_idle();
        settle_taken();
      } else {
        note_taken();
      }
    }
    delivery_.work();
  }

  // The hold of the text that went out starts once a display has taken it.
  void note_taken() {
    if (!queue_.awaiting()) return;
    if (const std::optional<Clock::time_point> at = delivery_.taken_at()) queue_.taken(*at);
  }

  // At the end nothing is tried again: a text no display took holds nothing.
  void settle_taken() {
    note_taken();
    queue_.missed();
  }

  // ---- The operator's commands, typed at the console ----
 public:
  // Does what each line typed since says, in turn.
  void obey_typed_lines() {
    while (std::optional<std::string> line = env_.typed_line()) obey(read_operator_line(*line));
  }

  // What /stan tells of YouTube: each try of the chat or the finder that
  // succeeded reads YouTube well, each failed one is trouble.
  void watch_youtube(youtube::RetryOptions& retries) {
    retries.on_failure = [this, told = std::move(retries.on_failure)](const std::string& why) {
      chat_problem_ = why;
      if (!chat_problem_.empty() && chat_problem_.back() == '.') chat_problem_.pop_back();
      youtube_reads(false);
      if (told) told(why);
    };
    retries.on_success = [this, told = std::move(retries.on_success)] {
      youtube_reads(true);
      if (told) told();
    };
  }
  void chat_fetched() { waiting_for_.clear(); }
  void youtube_reads(bool ok) {
    if (chat_ok_ != ok) {
      chat_ok_ = ok;
      chat_since_ = now();
    }
  }
  // What the relay waits for instead of a chat (empty: nothing).
  void waiting_for(std::string what) { waiting_for_ = std::move(what); }

 private:
  void obey(const OperatorCommand& command) {
    using Kind = OperatorCommand::Kind;
    switch (command.kind) {
      case Kind::kNothing: return;
      case Kind::kText:
      case Kind::kClear: {
        SignQueue::Text text;
        if (command.kind == Kind::kText) text.text = command.text;
        queue_.jump(std::move(text));
        break;
      }
      case Kind::kPause:
        env_.write_line(paused_line(Bridge::kChat, queue_.paused()));
        queue_.set_paused(true);
        break;
      case Kind::kResume:
        env_.write_line(resumed_line(Bridge::kChat, !queue_.paused()));
        queue_.set_paused(false);
        break;
      case Kind::kSkip: {
        const bool awaiting = queue_.awaiting();
        const std::optional<SignQueue::Text> off = queue_.skip();
        // A text no display took yet: no display owes it any more.
        if (awaiting && !queue_.awaiting()) delivery_.withdraw();
        if (off && !off->text.empty()) {
          env_.write_line(skipped_off_sign_line(
              off->text, off->by_operator ? OPERATOR_AUTHOR : author_label(off->author)));
        } else if (!queue_.due_at() || *queue_.due_at() > now()) {
          env_.write_line(nothing_to_skip_line());
        }
        break;
      }
      case Kind::kStatus:
        for (const std::string& line : status_lines(Bridge::kChat, status())) {
          env_.write_line(line);
        }
        return;
      case Kind::kHelp:
        for (const std::string& line : help_lines(Bridge::kChat)) env_.write_line(line);
        return;
      case Kind::kUnknown: env_.write_line(unknown_command_line(command.text)); return;
    }
    send_due();
  }

  // The text last sent is on the sign once a display has taken it.
  void note_sign() {
    const std::optional<Clock::time_point> taken = delivery_.taken_at();
    if (taken && delivery_.current() == sent_.text) {
      on_sign_ = SignText{sent_.text, sent_.author, *taken};
    }
  }

  BridgeStatus status() {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    BridgeStatus status;
    status.source_waiting = waiting_for_;
    if (chat_ok_) {
      status.source_ok = *chat_ok_;
      status.source_for = duration_cast<seconds>(now() - chat_since_);
      if (!*chat_ok_) status.source_problem = chat_problem_;
    }
    note_sign();
    if (on_sign_) {
      status.shown = on_sign_->text;
      status.shown_author = on_sign_->author;
      status.shown_for = duration_cast<seconds>(now() - on_sign_->since);
    }
    for (const Delivery::DisplayState& d : delivery_.states()) {
      status.displays.push_back(
          {d.address, d.failing_since
                          ? std::optional<seconds>(duration_cast<seconds>(now() - *d.failing_since))
                          : std::nullopt});
    }
    status.waiting = queue_.waiting();
    if (gate_) status.rules_summary = gate_->rules().summary();
    status.paused = queue_.paused();
    return status;
  }

  // ---- (end of the operator's commands) ----

  void put_in_force(RuleSettings rules) {
    queue_.set_limits(rules.hold, rules.queue);
    prefixes_ = rules.command_prefixes();
    if (gate_) {
      gate_->replace(std::move(rules));
    } else {
      gate_.emplace(std::move(rules));
    }
  }

  void reload() {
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
      prefixes_ = standard_command_prefixes();
      queue_.lift_limits();  // what waits keeps its pace; new texts go out at once
    }
  }

  Clock::time_point now() const { return env_.now(); }

  void skipped(const std::string& text, const youtube::Author& author, const std::string& reason) {
    env_.write_line("Pominięto: " + text + " (" + author_label(author) + ": " + reason + ")");
  }

  Env& env_;
  Delivery delivery_;
  RulesFile* file_;
  std::optional<RuleGate> gate_;
  std::vector<CommandPrefix> prefixes_ = standard_command_prefixes();
  SignQueue queue_;
  Clock::time_point next_check_, regular_check_;
  std::optional<Clock::time_point> gone_since_;  // the file was first seen missing
  std::optional<RulesFile::Stamp> settling_;     // a change seen, not yet read
  bool finishing_ = false;                       // the chat has ended
  // For /stan: the text last sent, what the sign shows, and how reading the
  // chat goes.
  struct SignText {
    std::string text, author;
    Clock::time_point since;
  };
  SignText sent_;
  std::optional<SignText> on_sign_;
  std::optional<bool> chat_ok_;  // none before the first answer or trouble
  Clock::time_point chat_since_{};
  std::string chat_problem_;
  std::string waiting_for_;
};

// Reads `chat` until it ends, handing its items to `relay`.
void relay_chat(Relay& relay, youtube::LiveChat& chat) {
  while (chat.alive()) {
    relay.work_until(chat.next_poll_due());
    const std::vector<youtube::ChatItem> items = chat.fetch();
    relay.chat_fetched();
    if (!items.empty()) relay.check_rules(true);  // however long the answer took to come
    for (const youtube::ChatItem& item : items) relay.handle(item);
  }
}

}  // namespace

std::string monitoring_line(const std::string& video_id) {
  return "Monitoring czatu dla video ID: " + video_id;
}

std::optional<std::string> command_payload(std::string_view message) {
  return command_payload(message, standard_command_prefixes());
}

std::optional<std::string> command_payload(std::string_view message,
                                           const std::vector<CommandPrefix>& prefixes) {
  for (const CommandPrefix& prefix : prefixes) {
    if (const std::optional<size_t> end = prefix.end_in(message)) {
      return text::trim(message.substr(*end));
    }
  }
  return std::nullopt;
}

void run_relay(Env& env, const std::string& video_id, const std::vector<std::string>& displays,
               YouTubeOptions options, RulesSource rules) {
  Relay relay(env, displays, std::move(rules));
  relay.watch_youtube(options.chat.retries);
  relay.watch_youtube(options.finder.retries);
  std::optional<youtube::LiveChat> chat;
  try {
    chat.emplace(youtube::LiveChat::open(video_id, env, options.chat));
  } catch (const youtube::LiveChatError& e) {
    if (!e.no_chat()) throw;
    // Perhaps a stream still to come, whose chat is not open yet.
    youtube::StreamFinder finder =
        youtube::StreamFinder::for_video(video_id, e.what(), env, options.finder);
    relay.waiting_for("czekam na początek transmisji");
    std::optional<youtube::FoundStream> found;
    while (!(found = finder.check())) relay.work_until(finder.next_check_due());
    chat.emplace(youtube::LiveChat::open(video_id, std::move(found->chat), env, options.chat));
    env.write_line("Czat transmisji " + video_id + " został otwarty; czytam komendy.");
  }
  relay_chat(relay, *chat);
  env.write_line("Czat transmisji " + video_id + " się zakończył.");
  relay.finish();
}

void follow_channel(Env& env, const ChannelLink& channel, const std::vector<std::string>& displays,
                    YouTubeOptions options, RulesSource rules) {
  using Error = youtube::LiveChatError;
  Relay relay(env, displays, std::move(rules));
  relay.watch_youtube(options.chat.retries);
  relay.watch_youtube(options.finder.retries);
  youtube::StreamFinder finder =
      youtube::StreamFinder::for_channel(channel.live_path, channel.name, env, options.finder);
  // A channel is followed for weeks: an outage costs the chat it hit, never
  // the following.
  const auto lost = [&](const std::string& video_id, const Error& e) {
    env.write_error(std::string(e.what()) + " Wracam do śledzenia kanału " + finder.name() +
                    "; czat transmisji " + video_id + " otworzę znów, jeśli nadal trwa.");
    finder.lost();
  };
  for (;;) {
    relay.waiting_for("czekam na transmisję kanału " + channel.name);
    relay.work_until(finder.next_check_due());
    std::optional<youtube::FoundStream> found = finder.check();
    if (!found) continue;
    const std::string video_id = found->video_id;
    std::optional<youtube::LiveChat> chat;
    try {
      chat.emplace(youtube::LiveChat::open(video_id, std::move(found->chat), env, options.chat));
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::kEnded) {
        finder.passed(video_id);  // over before its chat could be read
      } else if (e.kind() == Error::Kind::kLasting) {
        lost(video_id, e);
      } else {
        // Its chat page was open a moment ago: look again in a minute.
        env.write_error(std::string("Błąd: ") + e.what());
      }
      continue;
    }
    env.write_line(monitoring_line(video_id));
    try {
      relay_chat(relay, *chat);
    } catch (const Error& e) {
      lost(video_id, e);
      continue;
    }
    finder.ended(video_id);
  }
}
