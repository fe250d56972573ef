#include "streamtap/youtube/web_client.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "streamtap/youtube/json_limits.h"
#include "streamtap/youtube/live_chat.h"

namespace youtube {
namespace {

constexpr const char* USER_AGENT =
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36";
// The page redirects through a few hops at most (consent, regional hosts).
constexpr int MAX_REDIRECTS = 5;
// Far beyond real sizes (a page is about 1 MB), counted after decompression.
constexpr size_t PAGE_MAX_BYTES = 8 << 20;
// Error bodies are short; a long one is not read for its detail.
constexpr size_t ERROR_BODY_MAX_BYTES = 64 << 10;

}  // namespace

bool is_youtube_redirect(const std::string& from, const std::string& to) {
  if (http::is_same_host_redirect(from, to)) return true;
  const http::UrlParts target = http::url_parts(to);
  if (target.scheme != "https" || target.port != "443") return false;
  const std::string& host = target.host;
  const std::string_view domain = ".youtube.com";
  const bool youtube = host == "youtube.com" ||
                       (host.size() > domain.size() &&
                        host.compare(host.size() - domain.size(), domain.size(), domain) == 0);
  return youtube || host == "consent.google.com" ||
         (host == "www.google.com" && target.path.rfind("/sorry/", 0) == 0);
}

namespace {

std::string whole_seconds(Env::Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

bool passes(const http::Error& e) {
  return e.code() != 0 || e.cause() == http::Error::Cause::kTimedOut;
}

std::chrono::seconds retry_after_of(const http::Response& response) {
  const bool busy = response.status == 429 || response.status == 503;
  return busy ? response.retry_after : std::chrono::seconds(0);
}

http::Options http_options(const LiveChatOptions& options) {
  http::Options http;
  http.timeout_seconds = options.timeout_seconds;
  http.deadline_seconds = options.deadline_seconds;
  http.max_redirects = MAX_REDIRECTS;
  http.redirect_allowed = is_youtube_redirect;
  http.keep_alive = true;
  http.accept_compressed = true;
  // Without SOCS, visitors from the EU are sent to a consent page.
  http.headers = {USER_AGENT, "Accept-Language: en", "Cookie: SOCS=CAI"};
  return http;
}

std::string describe_status(const http::Response& response) {
  std::string text = "HTTP " + std::to_string(response.status);
  if (response.body.size() > ERROR_BODY_MAX_BYTES ||
      !nesting_within(response.body, MAX_JSON_DEPTH)) {
    return text;
  }
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  const nlohmann::json* error =
      body.is_object() && body.contains("error") ? &body["error"] : nullptr;
  if (error != nullptr && error->is_object()) {
    std::string detail;
    for (const char* key : {"status", "message"}) {
      auto it = error->find(key);
      if (it == error->end() || !it->is_string() || it->get<std::string>().empty()) continue;
      if (!detail.empty()) detail += ": ";
      detail += it->get<std::string>();
    }
    if (!detail.empty()) text += " (" + detail + ")";
  }
  return text;
}

std::string refusal_message(Refusal refusal) {
  if (refusal == Refusal::kConsent) {
    return "YouTube odmówił: przekierował na stronę zgody na pliki cookie zamiast czatu.";
  }
  if (refusal == Refusal::kTooManyRequests) {
    return "YouTube odmówił: dostał zbyt wiele zapytań z tej sieci i żąda rozwiązania testu "
           "CAPTCHA. Spróbuj później lub z innej sieci.";
  }
  return "YouTube odmówił: żąda potwierdzenia, że nie jesteś botem (nietypowy ruch z tej "
         "sieci). Spróbuj później lub z innej sieci.";
}

std::string chat_page_path(const std::string& video_id) {
  return "/live_chat?v=" + http::escape(video_id) + "&is_popout=1&hl=en";
}

http::Response get_page(http::Client& client, const std::string& origin,
                        const std::string& path, const std::string& what) {
  http::Response response;
  try {
    client.set_max_body_bytes(PAGE_MAX_BYTES);
    response = client.get(origin + path);
  } catch (const http::Error& e) {
    if (e.cause() == http::Error::Cause::kRedirectElsewhere) {
      const Refusal refusal = find_refusal(e.location(), {});
      if (refusal != Refusal::kNone) throw PageTrouble(refusal_message(refusal), true);
      throw PageTrouble("Odrzucono przekierowanie " + what + " na " + e.location() +
                            ": prowadzi poza serwery YouTube albo bez https.",
                        true);
    }
    throw PageTrouble((e.kind() == http::Error::Kind::kConnection
                           ? "Nie można połączyć się z YouTube ("
                           : "Nie udało się pobrać " + what + " z YouTube (") +
                          origin + "): " + e.what(),
                      !passes(e));
  }
  if (response.status != 200) {
    // Google's bot check comes as 429 with its own page.
    const Refusal refusal = find_refusal(response.final_url, response.body);
    if (refusal != Refusal::kNone) {
      throw PageTrouble(refusal_message(refusal), true, response.status,
                        retry_after_of(response));
    }
    const bool busy = response.status >= 500 || response.status == 429;
    throw PageTrouble("YouTube nie wydał " + what + ": " + describe_status(response) + ".",
                      !busy, response.status, retry_after_of(response));
  }
  return response;
}

Retries::Retries(Env& env, const LiveChatOptions& options, std::string back_line)
    : env_(&env),
      first_backoff_(options.first_backoff),
      max_backoff_(options.max_backoff),
      max_retry_after_(options.max_retry_after),
      give_up_after_(options.give_up_after),
      tell_trouble_after_(options.tell_trouble_after),
      on_trouble_(options.on_trouble),
      back_line_(std::move(back_line)),
      backoff_(options.first_backoff),
      jitter_(std::random_device{}()) {}

void Retries::succeeded() {
  if (told_) env_->write_error(back_line_);
  told_ = false;
  failures_ = 0;
  failing_since_.reset();
  backoff_ = first_backoff_;
}

Retries::Clock::time_point Retries::failed(const std::string& why,
                                           Clock::time_point attempt_start,
                                           std::chrono::seconds retry_after, bool give_up) {
  using std::chrono::milliseconds;
  if (!failing_since_) failing_since_ = attempt_start;
  const Clock::time_point t = env_->now();
  if (give_up && t - *failing_since_ >= give_up_after_) {
    throw LiveChatError("YouTube nie odpowiada poprawnie od " +
                        whole_seconds(t - *failing_since_) + " s. Ostatni błąd: " + why);
  }
  // Jitter keeps many readers from retrying in step after a shared outage.
  std::uniform_int_distribution<long long> spread(backoff_.count() / 2, backoff_.count());
  milliseconds wait(spread(jitter_));
  if (retry_after.count() > 0) {
    wait = std::max(wait, std::min(milliseconds(retry_after), max_retry_after_));
  }
  backoff_ = std::min(backoff_ * 2, max_backoff_);
  // One failure may be a blip, however long it took; trouble that lasts is
  // told once, so that a quiet chat is not mistaken for a lost one.
  if (++failures_ >= 2 && !told_ && t - *failing_since_ >= tell_trouble_after_) {
    told_ = true;
    env_->write_error("YouTube nie odpowiada poprawnie od " +
                      whole_seconds(t - *failing_since_) + " s; próbuję dalej. Ostatni błąd: " +
                      why);
  }
  if (on_trouble_) {
    on_trouble_(why + " Ponowna próba za " + std::to_string(wait.count()) + " ms.");
  }
  return t + wait;
}

}  // namespace youtube
