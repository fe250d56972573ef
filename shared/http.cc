#include "shared/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "shared/platform.h"
#include "shared/text.h"

namespace http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw Error(Error::Kind::kOther, "curl_global_init failed");
    }
  });
}

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

void append(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw Error(Error::Kind::kOther, "out of memory");
  list.release();  // curl_slist_append returned the same list, grown
  list.reset(grown);
}

// One exchange under way: the body so far, since when we have been waiting
// for data from the server, and what stopped it early.
struct Transfer {
  std::string* body;
  size_t max_body_bytes = 0;
  bool connected = false;
  Clock::time_point waiting_since;
  size_t bytes = 0;
  size_t header_bytes = 0;
  bool head_done = false;            // the latest head has ended
  bool deadline_passed = false;
  std::string refused;               // why the answer was cut off by us
  std::exception_ptr failure;        // thrown inside a callback
};

// Callbacks run inside libcurl's C frames, which no exception may cross:
// each one keeps what was thrown and aborts the transfer with `abort_value`.
template <typename Function>
auto guarded(Transfer* transfer, decltype(std::declval<Function>()()) abort_value,
             Function function) noexcept {
  try {
    return function();
  } catch (...) {
    transfer->failure = std::current_exception();
    return abort_value;
  }
}

// Called once the connection stands (new or reused), before the request.
int on_connected(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->connected = true;
  transfer->waiting_since = Clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  return guarded(transfer, size_t{0}, [&]() -> size_t {
    const size_t n = size * count;
    transfer->waiting_since = Clock::now();
    transfer->bytes += n;
    transfer->header_bytes += n;
    // A blank line ends a head; a status line starts another (after a 1xx or
    // a redirect).
    const std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
      transfer->head_done = true;
    } else if (line.compare(0, 5, "HTTP/") == 0) {
      transfer->head_done = false;
    }
    if (transfer->header_bytes > MAX_HEADER_BYTES) {
      transfer->refused =
          "Response headers exceed the limit of " + std::to_string(MAX_HEADER_BYTES) + " bytes";
      return 0;
    }
    return n;
  });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  return guarded(transfer, size_t{0}, [&]() -> size_t {
    const size_t n = size * count;
    transfer->waiting_since = Clock::now();
    transfer->bytes += n;
    std::string& body = *transfer->body;
    if (transfer->max_body_bytes != 0 && n > transfer->max_body_bytes - body.size()) {
      transfer->refused = "Response body exceeds the limit of " +
                          std::to_string(transfer->max_body_bytes) + " bytes";
      return 0;
    }
    body.append(data, n);
    return n;
  });
}

// Keeps the easy handle in the multi handle for one exchange only.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    if (CURLMcode code = curl_multi_add_handle(multi, easy)) {
      throw Error(Error::Kind::kOther, curl_multi_strerror(code));
    }
  }
  ~Attached() { curl_multi_remove_handle(multi_, easy_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// The connection never stood, or broke before a valid answer came.
bool is_connection_failure(CURLcode code, CURL* h) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0;
    }
    default:
      return false;
  }
}

// libcurl bounds connecting; each wait for data once connected is bounded
// here, so that a slow but steady answer is never cut and a silent server is
// given up on after T, to the millisecond. The deadline, if any, bounds the
// whole exchange, so that a server that trickles bytes cannot hold it; once
// it passes, the transfer is left where it is and marked in `transfer`.
CURLcode run(CURLM* multi, CURL* h, Transfer& transfer, int timeout_seconds,
             int deadline_seconds, Clock::time_point deadline) {
  Attached attached(multi, h);
  const std::chrono::milliseconds limit{1000L * timeout_seconds};
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running)) {
      throw Error(Error::Kind::kOther, curl_multi_strerror(mc));
    }
    if (running == 0) break;
    // Until connected libcurl watches the time itself; look again each second.
    long long wait_ms = 1000;
    const Clock::time_point now = Clock::now();
    if (transfer.connected) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer.waiting_since);
      if (waited >= limit) {
        throw Error(Error::Kind::kOther,
                    "Operation timed out after " + std::to_string(waited.count()) +
                        " milliseconds with " + std::to_string(transfer.bytes) +
                        " bytes received",
                    0, Error::Cause::kTimedOut);
      }
      wait_ms = (limit - waited).count();
    }
    if (deadline_seconds > 0) {
      if (now >= deadline) {
        transfer.deadline_passed = true;
        transfer.refused = "No whole answer within " + std::to_string(deadline_seconds) +
                           " s (" + std::to_string(transfer.bytes) + " bytes received)";
        return CURLE_OPERATION_TIMEDOUT;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      wait_ms = std::min(wait_ms, static_cast<long long>(left.count()) + 1);
    }
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr)) {
      throw Error(Error::Kind::kOther, curl_multi_strerror(mc));
    }
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) return message->data.result;
  }
  return CURLE_OK;
}

// Which of the common causes a libcurl failure has.
Error::Cause cause_of(CURLcode code, long os_error) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error::Cause::kUnresolved;
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Cause::kTimedOut;
    case CURLE_COULDNT_CONNECT:
      if (platform::is_connection_refused(os_error)) return Error::Cause::kRefused;
      if (platform::is_unreachable(os_error)) return Error::Cause::kUnreachable;
      if (platform::is_timed_out(os_error)) return Error::Cause::kTimedOut;
      return Error::Cause::kUnknown;
    default:
      return Error::Cause::kUnknown;
  }
}

// Options whose silent failure would weaken a bound or a check must hold.
template <typename T>
void set(CURL* h, CURLoption option, T value) {
  if (CURLcode code = curl_easy_setopt(h, option, value)) {
    throw Error(Error::Kind::kOther,
                std::string("libcurl refused an option: ") + curl_easy_strerror(code));
  }
}

}  // namespace

struct Client::Impl {
  Easy easy;
  Multi multi;  // holds the connection cache between requests
  List headers;
};

Client::Client(Options options)
    : impl_(std::make_unique<Impl>()), options_(std::move(options)) {
  global_init();
  impl_->easy.reset(curl_easy_init());
  impl_->multi.reset(curl_multi_init());
  if (!impl_->easy || !impl_->multi) {
    throw Error(Error::Kind::kOther, "curl_easy_init failed");
  }
  for (const std::string& header : options_.headers) append(impl_->headers, header);
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Response Client::get(const std::string& url) {
  return perform(url, nullptr, std::string());
}

Response Client::post(const std::string& url, const std::string& body,
                      const std::string& content_type) {
  return perform(url, &body, content_type);
}

Response Client::perform(const std::string& url, const std::string* post_body,
                         const std::string& content_type) {
  // One deadline over every hop, as over libcurl's own following.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options_.deadline_seconds);
  if (!options_.redirects_within_host) {
    return exchange(url, post_body, content_type, deadline, nullptr);
  }
  // Followed here: libcurl would connect to any host a redirect names.
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    std::string next;
    Response response = exchange(current, post_body, content_type, deadline, &next);
    if (next.empty()) return response;
    if (!is_same_host_redirect(current, next)) {
      throw Error(Error::Kind::kOther, "Redirect to another host refused: " + next, 0,
                  Error::Cause::kRedirectElsewhere);
    }
    if (redirects == options_.max_redirects) {
      throw Error(Error::Kind::kOther,
                  "Maximum (" + std::to_string(options_.max_redirects) + ") redirects followed");
    }
    current = std::move(next);
  }
}

Response Client::exchange(const std::string& url, const std::string* post_body,
                          const std::string& content_type, Clock::time_point deadline,
                          std::string* redirect) {
  CURL* h = impl_->easy.get();
  curl_easy_reset(h);

  // Parsed here rather than by CURLOPT_URL, which would guess "http" for a
  // URL without a scheme.
  Url parsed(curl_url());
  if (!parsed) throw Error(Error::Kind::kOther, "out of memory");
  const unsigned int url_flags = options_.path_as_is ? CURLU_PATH_AS_IS : 0;
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), url_flags)) {
    throw Error(Error::Kind::kOther, curl_url_strerror(uc));
  }

  char error_buffer[CURL_ERROR_SIZE] = "";
  Response response;
  List headers;
  set(h, CURLOPT_ERRORBUFFER, error_buffer);
  set(h, CURLOPT_CURLU, parsed.get());
  set(h, CURLOPT_PROTOCOLS_STR, options_.protocols.c_str());
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, options_.protocols.c_str());
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.timeout_seconds));
  if (options_.max_redirects > 0 && !redirect) {
    set(h, CURLOPT_FOLLOWLOCATION, 1L);
    set(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  }
  if (!options_.keep_alive) set(h, CURLOPT_FORBID_REUSE, 1L);
  if (options_.path_as_is) set(h, CURLOPT_PATH_AS_IS, 1L);
  if (options_.accept_compressed) set(h, CURLOPT_ACCEPT_ENCODING, "");
  // An empty proxy overrides every proxy variable of the environment.
  if (!options_.use_proxy) set(h, CURLOPT_PROXY, "");
  curl_slist* header_list = impl_->headers.get();
  if (post_body) {
    for (const std::string& header : options_.headers) append(headers, header);
    append(headers, "Content-Type: " + content_type);
    header_list = headers.get();
    set(h, CURLOPT_POSTFIELDS, post_body->data());
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  if (header_list) set(h, CURLOPT_HTTPHEADER, header_list);
  Transfer transfer;
  transfer.body = &response.body;
  transfer.max_body_bytes = options_.max_body_bytes;
  // Reserved whole, the body never moves as it grows, so a large answer never
  // needs its old and new copies at once; the system hands out the pages of
  // so large a block only as they are written.
  if (options_.max_body_bytes != 0) response.body.reserve(options_.max_body_bytes);
  set(h, CURLOPT_PREREQFUNCTION, on_connected);
  set(h, CURLOPT_PREREQDATA, &transfer);
  set(h, CURLOPT_HEADERFUNCTION, on_header);
  set(h, CURLOPT_HEADERDATA, &transfer);
  set(h, CURLOPT_WRITEFUNCTION, on_body);
  set(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = run(impl_->multi.get(), h, transfer, options_.timeout_seconds,
                            options_.deadline_seconds, deadline);
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  bool cut = false;
  if (!transfer.refused.empty()) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    cut = options_.keep_cut_answer && transfer.head_done && status >= 200;
    if (!cut) {
      const bool before_answer = transfer.deadline_passed && !transfer.connected;
      throw Error(before_answer ? Error::Kind::kConnection : Error::Kind::kOther,
                  transfer.refused, 0,
                  transfer.deadline_passed ? Error::Cause::kTimedOut : Error::Cause::kUnknown);
    }
  } else if (code != CURLE_OK) {
    // A reused handle keeps the OS error of an earlier transfer, so it is only
    // read where this failure came from a socket call.
    long os_error = 0;
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) {
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
    }
    const std::string what = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    throw Error(is_connection_failure(code, h) ? Error::Kind::kConnection : Error::Kind::kOther,
                what, os_error, cause_of(code, os_error), static_cast<int>(code));
  }
  response.cut = cut;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* final_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
  if (final_url) response.final_url = final_url;
  curl_off_t retry_after = 0;
  if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0) {
    response.retry_after = std::chrono::seconds(retry_after);
  }
  char* location = nullptr;
  if (redirect && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location) {
    *redirect = location;
  }
  return response;
}

bool can_connect(const std::string& url, int timeout_seconds) {
  global_init();
  Easy h(curl_easy_init());
  if (!h) throw Error(Error::Kind::kOther, "curl_easy_init failed");
  set(h.get(), CURLOPT_URL, url.c_str());
  set(h.get(), CURLOPT_CONNECT_ONLY, 1L);
  set(h.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_seconds));
  set(h.get(), CURLOPT_NOPROXY, "*");
  set(h.get(), CURLOPT_NOSIGNAL, 1L);
  return curl_easy_perform(h.get()) == CURLE_OK;
}

std::string complete_url(const std::string& url) {
  // Decided here: libcurl's own default scheme is https, and "host:port/x"
  // would read as the scheme "host".
  const std::string full = text::url_scheme(url).empty() ? "http://" + url : url;
  Url parsed(curl_url());
  if (!parsed) throw Error(Error::Kind::kOther, "out of memory");
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, full.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME)) {
    throw Error(Error::Kind::kOther, curl_url_strerror(uc));
  }
  char* completed = nullptr;
  if (CURLUcode uc = curl_url_get(parsed.get(), CURLUPART_URL, &completed, 0)) {
    throw Error(Error::Kind::kOther, curl_url_strerror(uc));
  }
  const std::string result = completed;
  curl_free(completed);
  return result;
}

std::string encoded_url(const std::string& url) {
  // A fragment begins at the first "#", and may hold what no URL part may
  // (a space libcurl refuses when the URL is fetched).
  const std::string sent = url.substr(0, url.find('#'));
  // CURLU_ALLOW_SPACE needs libcurl 7.78.
  Url parsed(curl_url());
  if (!parsed) throw Error(Error::Kind::kOther, "out of memory");
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, sent.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE)) {
    throw Error(Error::Kind::kOther, curl_url_strerror(uc));
  }
  char* encoded = nullptr;
  if (CURLUcode uc = curl_url_get(parsed.get(), CURLUPART_URL, &encoded, 0)) {
    throw Error(Error::Kind::kOther, curl_url_strerror(uc));
  }
  const std::string result = encoded;
  curl_free(encoded);
  return result;
}

namespace {

// A part of a parsed URL, empty when it has none.
std::string part_of(CURLU* url, CURLUPart part, unsigned int flags) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::string();
  std::string result = value;
  curl_free(value);
  return result;
}

struct Origin {
  std::string scheme, host, port;
};

// The scheme, host (in lower case) and port (the scheme's own when none is
// named) of an absolute URL; empty parts when it names no host.
Origin origin_of(const std::string& url) {
  Url parsed(curl_url());
  if (!parsed) throw Error(Error::Kind::kOther, "out of memory");
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME)) return {};
  Origin origin{part_of(parsed.get(), CURLUPART_SCHEME, 0),
                part_of(parsed.get(), CURLUPART_HOST, 0),
                part_of(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  std::transform(origin.host.begin(), origin.host.end(), origin.host.begin(), text::lower_ascii);
  return origin;
}

}  // namespace

bool is_same_host_redirect(const std::string& from, const std::string& to) {
  const Origin a = origin_of(from);
  const Origin b = origin_of(to);
  if (a.host.empty() || a.host != b.host) return false;
  if (a.scheme == b.scheme) return a.port == b.port;
  return a.scheme == "http" && b.scheme == "https" && b.port == "443";
}

std::string escape(const std::string& text) {
  struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
  };
  std::unique_ptr<char, CurlFree> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  if (!escaped) throw std::bad_alloc();
  return escaped.get();
}

}  // namespace http
