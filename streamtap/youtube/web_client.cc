/*
 * Fetches YouTube pages and turns what goes wrong into Polish messages for the operator. A session
 * built from http_options carries is_youtube_redirect as its redirect check, so a hop off YouTube
 * ends the request as an http::Error. get_page makes the request and sorts each failure: a refusal
 * recognised by find_refusal comes first, then the network error or HTTP status. It throws the
 * result as PageTrouble, whose definite flag tells the caller whether asking again at once is
 * pointless.
 */
#include "streamtap/youtube/web_client.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "streamtap/youtube/json_limits.h"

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
  // Comes first because a loopback host would fail the domain tests below.
  if (http::is_same_host_redirect(from, to)) return true;
  const http::UrlParts target = http::url_parts(to);
  // An https address that names no port arrives here as "443", so ordinary links pass.
  if (target.scheme != "https" || target.port != "443") return false;
  const std::string& host = target.host;
  // The leading dot makes the suffix match whole labels: "m.youtube.com" passes and
  // "notyoutube.com" does not. The bare domain has no dot before it, so it is compared separately.
  const std::string_view domain = ".youtube.com";
  const bool youtube = host == "youtube.com" ||
                       (host.size() > domain.size() &&
                        host.compare(host.size() - domain.size(), domain.size(), domain) == 0);
  return youtube || host == "consent.google.com" ||
         (host == "www.google.com" && target.path.rfind("/sorry/", 0) == 0);
}

bool passes(const http::Error& e) {
  // The cause is tested as well as the code, so a time-out passes even when its code is 0.
  return e.code() != 0 || e.cause() == http::Error::Cause::kTimedOut;
}

std::chrono::seconds retry_after_of(const http::Response& response) {
  const bool busy = response.status == 429 || response.status == 503;
  // For other statuses the header is dropped and the result is zero, the same value as when
  // nothing was granted.
  return busy ? response.retry_after : std::chrono::seconds(0);
}

http::Options http_options(int timeout_seconds, int deadline_seconds) {
  http::Options http;
  http.timeout_seconds = timeout_seconds;
  http.deadline_seconds = deadline_seconds;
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
  // Both limits are tested before parsing, so a body that breaks either one yields the bare
  // status, such as "HTTP 500".
  if (response.body.size() > ERROR_BODY_MAX_BYTES ||
      !nesting_within(response.body, MAX_JSON_DEPTH)) {
    return text;
  }
  // With exceptions turned off, a body that is not JSON becomes a discarded value; is_object is
  // then false and the bare status is returned.
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  const nlohmann::json* error =
      body.is_object() && body.contains("error") ? &body["error"] : nullptr;
  if (error != nullptr && error->is_object()) {
    std::string detail;
    for (const char* key : {"status", "message"}) {
      auto it = error->find(key);
      // The type is tested before get, which would throw on a number or null. Either field may be
      // absent: status 404 with only the message "Not found" gives "HTTP 404 (Not found)".
      if (it == error->end() || !it->is_string() || it->get<std::string>().empty()) continue;
      if (!detail.empty()) detail += ": ";
      detail += it->get<std::string>();
    }
    if (!detail.empty()) text += " (" + detail + ")";
  }
  return text;
}

// Any value but the first two gets the bot-check text, so callers must rule out kNone first, as
// get_page does.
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

std::string not_understood(const std::string& what, const std::string& reason) {
  return "Nie udało się zrozumieć " + what + " YouTube (" + reason +
         "); YouTube mógł zmienić jej budowę.";
}

std::string chat_page_path(const std::string& video_id) {
  // Escaping keeps a character such as & in the id from starting another query parameter.
  return "/live_chat?v=" + http::escape(video_id) + "&is_popout=1&hl=en";
}

http::Response get_page(http::Client& client, const std::string& origin,
                        const std::string& path, const std::string& what) {
  http::Response response;
  try {
    // Set before the request so that it governs this download; it is not put back afterwards.
    client.set_max_body_bytes(PAGE_MAX_BYTES);
    response = client.get(origin + path);
  } catch (const http::Error& e) {
    if (e.cause() == http::Error::Cause::kRedirectElsewhere) {
      // The redirect was not followed, so there is no body to search and the target address alone
      // must identify the refusal.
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
  // The HTTP layer hands over error statuses as ordinary responses, so they are sorted here,
  // outside the catch.
  if (response.status != 200) {
    // Google's bot check comes as 429 with its own page.
    const Refusal refusal = find_refusal(response.final_url, response.body);
    // Tested before the busy statuses, because a bot check sent as 429 must be definite, while a
    // plain 429 may pass.
    if (refusal != Refusal::kNone) {
      throw PageTrouble(refusal_message(refusal), true, response.status,
                        retry_after_of(response));
    }
    // A 503 or 429 is worth another try and keeps its Retry-After; a 500 is too, but with a zero
    // wait; a 404 is definite.
    const bool busy = response.status >= 500 || response.status == 429;
    throw PageTrouble("YouTube nie wydał " + what + ": " + describe_status(response) + ".",
                      !busy, response.status, retry_after_of(response));
  }
  return response;
}

}  // namespace youtube
