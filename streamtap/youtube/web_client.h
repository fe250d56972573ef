// How the reader talks to YouTube's web endpoints: the headers and limits of
// its HTTP session, and the Polish words for YouTube's refusals and errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "shared/http.h"
#include "streamtap/youtube/chat_page.h"

namespace youtube {

// The session's settings: a browser's headers, the consent cookie, compressed
// bodies, one connection kept open, and a few redirects, only over https
// within YouTube's hosts (and to Google's consent and bot-check pages);
// `timeout_seconds` for connecting and each wait for data, `deadline_seconds`
// for each exchange.
http::Options http_options(int timeout_seconds, int deadline_seconds);

// Whether a redirect from `from` to `to` may be followed: within the host
// asked (where tests put their fake YouTube), or over https to YouTube's own
// hosts (the bare, mobile and regional ones, the consent page) and to
// Google's consent and bot-check pages, which are read as refusals. Anything
// else, such as a page sent on to a device on the local network, is refused
// before it is asked.
bool is_youtube_redirect(const std::string& from, const std::string& to);

// "HTTP 400 (INVALID_ARGUMENT: Request contains an invalid argument.)", from
// YouTube's error body when it has one.
std::string describe_status(const http::Response& response);

std::string refusal_message(Refusal refusal);

// A page that this reader does not understand, `what` named in the genitive
// ("strony czatu"), `reason` in the reader's own words.
std::string not_understood(const std::string& what, const std::string& reason);

// Retry-After counts only where it is the server's word on when to return
// (429 and 503).
std::chrono::seconds retry_after_of(const http::Response& response);

// The network, a time-out: what a later try may get past. The HTTP layer's
// own refusals of an answer (past a size limit, a redirect elsewhere) carry
// no libcurl code.
bool passes(const http::Error& e);

// A page or answer that could not be had or used this time, worded for the
// operator. A definite one (a refusal, a page not understood, an answer past
// our limits) would come again if asked at once; the others (the network, an
// overloaded server) may pass.
class PageTrouble : public std::runtime_error {
 public:
  PageTrouble(const std::string& what, bool definite, long status = 0,
              std::chrono::seconds retry_after = std::chrono::seconds(0))
      : std::runtime_error(what), definite_(definite), status_(status),
        retry_after_(retry_after) {}
  bool definite() const { return definite_; }
  long status() const { return status_; }  // HTTP status, 0 if none
  std::chrono::seconds retry_after() const { return retry_after_; }

 private:
  bool definite_;
  long status_;
  std::chrono::seconds retry_after_;
};

// The path of a video's chat page on YouTube's origin.
std::string chat_page_path(const std::string& video_id);

// GETs `origin` + `path`, its body up to 8 MB, and returns the answer of
// status 200. Otherwise throws PageTrouble naming `what` (a page's name in
// the genitive, "strony czatu"): a failed exchange (definite unless a later
// try may pass it), a redirect off YouTube, named (definite), YouTube's
// consent page or bot check (definite, also when only redirected to), or
// another status (definite unless 429 or 5xx), with the status and a granted
// Retry-After.
http::Response get_page(http::Client& client, const std::string& origin,
                        const std::string& path, const std::string& what);

}  // namespace youtube
