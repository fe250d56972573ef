// The HTTP client under both programs: one libcurl handle, GET and POST,
// time-outs per wait, and failures told apart as the callers need them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace http {

// An answer's status line and headers together, at most; a longer head is an
// Error (kOther). Far beyond any real answer's head; libcurl before 8.3 has no
// bound of its own.
constexpr size_t MAX_HEADER_BYTES = 300 * 1024;

struct Options {
  // Bounds connecting and, separately, every wait for data once connected;
  // it never bounds the exchange as a whole.
  int timeout_seconds = 5;
  // Bounds the whole exchange, redirects included; 0: no bound.
  int deadline_seconds = 0;
  // Bounds the body as handed over, after decompression; 0: no bound. A
  // longer body is an Error (kOther).
  size_t max_body_bytes = 0;
  // Schemes allowed for the URL, comma-separated as libcurl takes them.
  std::string protocols = "http,https";
  // Redirects are followed only to the allowed schemes, up to this many.
  int max_redirects = 0;
  // Redirects are followed only within the URL's own host (see
  // is_same_host_redirect); any other is an Error (Cause::kRedirectElsewhere)
  // before a connection is made to it. For GET only.
  bool redirects_within_host = false;
  // Keep the connection open between requests of one client.
  bool keep_alive = false;
  // Send the target exactly as formed: no dot-segment removal.
  bool path_as_is = false;
  // Ask for compressed bodies (gzip, deflate, ... as libcurl supports).
  bool accept_compressed = false;
  // Extra request headers, each "Name: value".
  std::vector<std::string> headers;
  // false: connect straight to the host in the URL, whatever the proxy
  // variables (http_proxy, ALL_PROXY, ...) say; true: libcurl's own handling.
  bool use_proxy = true;
  // true: once an answer's status line and headers have come, a body cut by
  // max_body_bytes or by the deadline still makes a Response (with `cut`
  // set) instead of an Error.
  bool keep_cut_answer = false;
};

struct Response {
  long status = 0;
  std::string body;
  std::string final_url;  // after redirects
  // The server's Retry-After, as a number of seconds; 0 when absent.
  std::chrono::seconds retry_after{0};
  // The body was cut short by a bound of ours (see Options::keep_cut_answer).
  bool cut = false;
};

// Thrown for every failure of the HTTP layer. what() describes it, in
// libcurl's words where libcurl found it.
class Error : public std::runtime_error {
 public:
  enum class Kind {
    kConnection,  // not connected, or the connection broke before an answer
    kOther,       // anything else: a read time-out, an unusable URL, ...
  };
  // The common failures an operator can act on; kUnknown for the rest.
  enum class Cause {
    kUnknown,
    kRefused,      // nothing listens at the address and port
    kTimedOut,     // no connection, or no data, within the time allowed
    kUnresolved,   // the host name does not resolve
    kUnreachable,  // no route to the network or the host
    kRedirectElsewhere,  // a redirect out of the host, not followed
  };
  Error(Kind kind, const std::string& what, long os_error = 0,
        Cause cause = Cause::kUnknown, int code = 0)
      : std::runtime_error(what), kind_(kind), os_error_(os_error), cause_(cause),
        code_(code) {}
  Kind kind() const { return kind_; }
  // The operating system's error number behind the failure, or 0.
  long os_error() const { return os_error_; }
  Cause cause() const { return cause_; }
  // libcurl's error code (CURLcode), or 0 where the failure is not libcurl's.
  int code() const { return code_; }

 private:
  Kind kind_;
  long os_error_;
  Cause cause_;
  int code_;
};

// Owns one libcurl easy handle; not thread-safe. With keep_alive the handle's
// connection is reused by the next request, otherwise each request opens its
// own connection and closes it afterwards.
class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // A client moves with its connection cache; the one moved from may only be
  // destroyed or assigned to.
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // One GET of `url`. Any HTTP status is a Response; throws Error otherwise.
  // A URL without one of the allowed schemes is an Error (kOther). An
  // exception raised while the answer is read (std::bad_alloc) ends the
  // exchange and is rethrown as it was.
  Response get(const std::string& url);
  // One POST of `body` with the given Content-Type; as get() otherwise.
  Response post(const std::string& url, const std::string& body,
                const std::string& content_type);
  // Replaces Options::max_body_bytes for every request that follows on this
  // client, until set again (one client serves both the chat page and the
  // polls, which have different caps).
  void set_max_body_bytes(size_t bytes) { options_.max_body_bytes = bytes; }

 private:
  Response perform(const std::string& url, const std::string* post_body,
                   const std::string& content_type);
  // One request, redirects followed by libcurl unless `redirect` is given:
  // then none is, and *redirect gets the URL a redirect names.
  Response exchange(const std::string& url, const std::string* post_body,
                    const std::string& content_type,
                    std::chrono::steady_clock::time_point deadline, std::string* redirect);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Options options_;
};

// Whether a TCP connection to the host and port of `url` (an http URL) can be
// set up within `timeout_seconds`: connected and closed at once, no request
// sent, no proxy used. Throws Error only when libcurl cannot be set up.
bool can_connect(const std::string& url, int timeout_seconds);

// `url` as a browser would read it: with "http://" in front when it names no
// scheme. Throws Error (kOther, libcurl's description) when libcurl cannot
// parse it. The scheme is returned in lower case.
std::string complete_url(const std::string& url);

// `url`, which names its scheme, as a browser sends it: spaces and bytes
// beyond ASCII in its path and query percent-encoded, the scheme in lower
// case, and no fragment ("#..."), which is never sent. Throws Error (kOther,
// libcurl's description) when libcurl cannot parse it even so, as with a
// space in the host name.
std::string encoded_url(const std::string& url);

// Whether a redirect from `from` to `to` (both absolute URLs) stays within
// the host: the same scheme, host and port, or from http to https on the same
// host at https' own port (a server moving its readers to TLS).
bool is_same_host_redirect(const std::string& from, const std::string& to);

// `text` percent-encoded for one component of a URL (a query value, a path
// segment): every byte but the unreserved ones (letters, digits, "-._~")
// becomes %XX. Throws std::bad_alloc when memory runs out.
std::string escape(const std::string& text);

}  // namespace http
