#include "feedtap/poller.h"

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "shared/http.h"
#include "shared/operator_command.h"
#include "shared/platform.h"
#include "shared/report.h"
#include "shared/text.h"
#include "shared/text_file.h"

namespace {

const int POLL_TIMEOUT_SECONDS = 5;
// A feed that trickles bytes or never stops must not hold the loop or fill
// memory: no real text.json comes near these.
const int POLL_DEADLINE_SECONDS = 30;
// Real feeds nest a few levels; a deeper body is no feed.
const int MAX_FEED_DEPTH = 32;
// Far beyond any sign's text: a longer one would only fill the console and
// last_message.txt, and no display takes it.
const size_t MAX_TEXT_CHARACTERS = 1000;
// The display's limit on the request line ("GET ", target, " HTTP/1.1"): a
// text of 1,000 emoji is 12 KB once encoded, and would only be answered 414.
const size_t MAX_REQUEST_LINE_BYTES = 8192;
const size_t REQUEST_LINE_FRAME_BYTES = std::string_view("GET  HTTP/1.1").size();
const int SEND_TIMEOUT_SECONDS = 5;
const long STATUS_OK = 200;
// Redirects are followed as a browser would, but never endlessly, and only
// within the feed's own host: a feed must not lead the streamer's computer to
// poll any other machine on its network.
const int MAX_REDIRECTS = 5;

const char* const FEED_FAILING = "Nie można odczytać wiadomości: ";
const char* const FEED_READABLE_AGAIN = "Wiadomość znów jest odczytywana.";
const char* const NOT_A_FEED =
    "odpowiedź nie jest obiektem JSON z tekstem „message”";

// The feed's text, or why the poll failed.
struct Poll {
  std::optional<std::string> message;
  std::string failure;
  // How far last_message.txt may show the text to others: no further than
  // the feed file did.
  unsigned others_access = platform::OTHERS_ANY;
};

Poll parsed(const std::string& body) {
  std::optional<std::string> message = feed_message(body);
  if (!message) return {std::nullopt, NOT_A_FEED};
  const size_t characters = text::code_points(*message);
  if (characters > MAX_TEXT_CHARACTERS) {
    return {std::nullopt, "tekst jest dłuższy niż " + std::to_string(MAX_TEXT_CHARACTERS) +
                              " znaków (długość: " + std::to_string(characters) + ")"};
  }
  const size_t request_line = display_target(*message).size() + REQUEST_LINE_FRAME_BYTES;
  if (request_line > MAX_REQUEST_LINE_BYTES) {
    return {std::nullopt, "tekst jest za długi dla ledomata (żądanie: " +
                              std::to_string(request_line) + " bajtów, najwyżej " +
                              std::to_string(MAX_REQUEST_LINE_BYTES) + ")"};
  }
  return {std::move(message), std::string()};
}

Poll poll_url(http::Client& client, const std::string& url) {
  try {
    const http::Response response = client.get(url);
    if (response.status != STATUS_OK) {
      return {std::nullopt, "HTTP " + std::to_string(response.status)};
    }
    return parsed(response.body);
  } catch (const http::Error& e) {
    return {std::nullopt, describe(e, url)};
  }
}

// A file being written may be read cut or empty: it fails as a bad body
// does, and the next poll reads it whole.
Poll poll_file(const std::string& path) {
  try {
    // The operator named this file: a link in its place leads where they meant.
    unsigned others_access = platform::OTHERS_ANY;
    const std::optional<std::string> content =
        platform::read_file(path, MAX_FEED_BYTES, platform::Links::kAny, &others_access);
    if (!content) return {std::nullopt, "brak pliku " + path};
    Poll poll = parsed(*content);
    poll.others_access = others_access;
    return poll;
  } catch (const std::runtime_error& e) {
    return {std::nullopt, e.what()};
  }
}

// One line when the feed turns unreadable or readable, none while it stays so.
void report_feed_state(Env& env, const Poll& poll, std::optional<bool>& feed_readable) {
  const bool readable = poll.message.has_value();
  if (feed_readable == readable) return;
  if (!readable) {
    env.write_error(FEED_FAILING + poll.failure);
  } else if (feed_readable.has_value()) {
    env.write_error(FEED_READABLE_AGAIN);
  }
  feed_readable = readable;
}

// Keeps the root object's "message" and builds nothing else, so that a feed
// costs time in proportion to its size: json::parse with a callback rescans a
// container after each object it keeps (1 MiB of "[{},{},...]" cost 37 s of
// CPU a poll).
class FeedReader {
 public:
  using json = nlohmann::json;

  bool root_is_object = false;
  // The root's last "message", when it is a string.
  std::optional<std::string> message;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(); }
  bool binary(json::binary_t&) { return value(); }
  bool string(json::string_t& s) {
    if (message_next_) {
      message_next_ = false;
      message = std::move(s);
      return true;
    }
    return value();
  }
  bool start_object(std::size_t) {
    root_is_object |= depth_ == 0;
    return open();
  }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // A repeated key replaces the earlier value, as in a parsed document.
  bool key(json::string_t& k) {
    if (depth_ == 1 && k == "message") {
      message_next_ = true;
      message.reset();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  bool value() {
    message_next_ = false;
    return true;
  }
  bool open() {
    value();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;  // containers open
  bool message_next_ = false;
};

}  // namespace

std::optional<std::string> feed_message(std::string_view body) {
  // Checked up front so that no byte outside JSON strings slips through
  // unchecked either.
  if (!text::is_valid_utf8(body) || !text::json_nesting_within(body, MAX_FEED_DEPTH)) return std::nullopt;
  FeedReader reader;
  if (!nlohmann::json::sax_parse(body.begin(), body.end(), &reader) || !reader.root_is_object ||
      !reader.message) {
    return std::nullopt;
  }
  return text::trim(*reader.message);
}

std::string read_last_message(const std::string& path) {
  return text::trim(text_file::read(path).value_or(std::string()));
}

void save_last_message(const std::string& path, const std::string& message,
                       unsigned others_access) {
  text_file::write(path, message, others_access);
}

http::Client make_feed_client() {
  http::Options options;
  options.timeout_seconds = POLL_TIMEOUT_SECONDS;
  options.deadline_seconds = POLL_DEADLINE_SECONDS;
  options.max_body_bytes = MAX_FEED_BYTES;
  options.protocols = "http,https";
  options.max_redirects = MAX_REDIRECTS;
  options.redirects_within_host = true;
  options.keep_alive = false;
  return http::Client(options);
}

std::unique_ptr<Delivery> feed_delivery(Env& env, const std::vector<std::string>& displays,
                                        const std::string& last_message) {
  Delivery::Options options;
  options.timeout_seconds = SEND_TIMEOUT_SECONDS;
  options.retry = Delivery::Options::Retry::kAtEachWork;
  std::optional<std::string> shown;
  if (!last_message.empty()) shown = last_message;
  return std::make_unique<Delivery>(env, displays, options, shown);
}

namespace {

// What the sign shows: the delivery's current text, once a display took it.
void note_sign(PollerState& state, const std::string& author) {
  const std::optional<std::string> current = state.delivery->current();
  const std::optional<Env::Clock::time_point> taken = state.delivery->taken_at();
  if (current && taken && (!state.on_sign || state.on_sign->since != *taken)) {
    state.on_sign = PollerState::SignText{*current, author, *taken};
  }
}

std::string current_author(const PollerState& state) {
  return state.operator_current ? OPERATOR_AUTHOR : "";
}

void send_feed_text(PollerState& state, const std::string& message) {
  note_sign(state, current_author(state));
  state.operator_current = false;
  state.delivery->send(message);
}

}  // namespace

void poll_once(Env& env, http::Client& client, const FeedSource& feed, PollerState& state) {
  const Poll poll = feed.kind == FeedSource::Kind::kFile ? poll_file(feed.location)
                                                         : poll_url(client, feed.location);
  const std::optional<bool> was_readable = state.feed_readable;
  report_feed_state(env, poll, state.feed_readable);
  if (state.feed_readable != was_readable) state.feed_since = env.now();
  state.feed_problem = poll.failure;
  if (poll.message) state.feed_text = poll.message;
  const std::optional<std::string>& message = poll.message;
  if (message) state.others_access = poll.others_access;
  Delivery& delivery = *state.delivery;
  // The operator deletes the file to have the feed's text sent again.
  bool again = false;
  if (message && *message == state.last_message && !message->empty() &&
      !text_file::read(state.last_message_file)) {
    state.last_message.clear();
    again = true;
  }
  // The operator's own text stays until the feed's text changes; a pause
  // holds the changes back.
  const std::optional<std::string> current =
      state.operator_current ? state.feed_current : delivery.current();
  if (message && !message->empty() && (again || *message != current) && !state.paused) {
    send_feed_text(state, *message);
  }
  delivery.work();
  record_taken(state);
}

void record_taken(PollerState& state) {
  const std::optional<std::string> current = state.delivery->current();
  if (!current || !state.delivery->taken_at() || *current == state.last_message ||
      state.operator_current) {
    return;
  }
  state.last_message = *current;
  save_last_message(state.last_message_file, state.last_message, state.others_access);
}

void run_poller(Env& env, const std::vector<std::string>& displays, const FeedSource& feed,
                const std::string& last_message_file, std::string last_message,
                const PollerOptions& options) {
  http::Client client = make_feed_client();
  PollerState state;
  state.last_message_file = last_message_file;
  state.delivery = feed_delivery(env, displays, last_message);
  state.last_message = std::move(last_message);
  for (size_t cycle = 1;; ++cycle) {
    poll_once(env, client, feed, state);
    obey_typed_lines(env, state);
    if (cycle == options.cycles) return;
    // A text taken during the pause is recorded at once; a typed line is
    // acted on.
    const Env::Clock::time_point end = env.now() + options.interval;
    do {
      env.wait_until(end, [&env, &state] {
        const std::optional<std::string> current = state.delivery->current();
        return (current && *current != state.last_message && state.delivery->taken_at() &&
                !state.operator_current) ||
               env.typed_line_waiting();
      });
      record_taken(state);
      obey_typed_lines(env, state);
    } while (env.now() < end);
  }
}

// ---- The operator's commands, typed at the console ----

namespace {

BridgeStatus feed_status(Env& env, PollerState& state) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const Env::Clock::time_point now = env.now();
  BridgeStatus status;
  if (state.feed_readable) {
    status.source_ok = *state.feed_readable;
    status.source_for = duration_cast<seconds>(now - state.feed_since);
    status.source_problem = state.feed_problem;
  }
  note_sign(state, current_author(state));
  if (state.on_sign) {
    status.shown = state.on_sign->text;
    status.shown_author = state.on_sign->author;
    status.shown_for = duration_cast<seconds>(now - state.on_sign->since);
  }
  for (const Delivery::DisplayState& d : state.delivery->states()) {
    status.displays.push_back(
        {d.address, d.failing_since
                        ? std::optional<seconds>(duration_cast<seconds>(now - *d.failing_since))
                        : std::nullopt});
  }
  status.paused = state.paused;
  return status;
}

// The operator's text, or a blank, on the sign until the feed's text
// changes: it is never recorded as the last text.
void send_operator_text(PollerState& state, const std::string& text) {
  note_sign(state, current_author(state));
  if (!state.operator_current) state.feed_current = state.delivery->current();
  state.operator_current = true;
  state.delivery->send(text, OPERATOR_AUTHOR);
}

void obey(Env& env, PollerState& state, const OperatorCommand& command) {
  using Kind = OperatorCommand::Kind;
  switch (command.kind) {
    case Kind::kNothing:
      return;
    case Kind::kText:
    case Kind::kClear:
      return send_operator_text(state, command.text);
    case Kind::kPause:
      env.write_line(paused_line(Bridge::kFeed, state.paused));
      state.paused = true;
      return;
    case Kind::kResume: {
      env.write_line(resumed_line(Bridge::kFeed, !state.paused));
      state.paused = false;
      // The sign shows the feed again, as last read.
      const std::optional<std::string>& text = state.feed_text;
      if (text && !text->empty() &&
          (state.operator_current || state.delivery->current() != *text)) {
        send_feed_text(state, *text);
        record_taken(state);
      }
      return;
    }
    case Kind::kSkip:
      env.write_line(no_skip_in_feed_line());
      return;
    case Kind::kStatus:
      for (const std::string& line : status_lines(Bridge::kFeed, feed_status(env, state))) {
        env.write_line(line);
      }
      return;
    case Kind::kHelp:
      for (const std::string& line : help_lines(Bridge::kFeed)) env.write_line(line);
      return;
    case Kind::kUnknown:
      env.write_line(unknown_command_line(command.text));
      return;
  }
}

}  // namespace

void obey_typed_lines(Env& env, PollerState& state) {
  while (std::optional<std::string> line = env.typed_line()) {
    obey(env, state, read_operator_line(*line));
  }
}
