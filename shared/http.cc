#include "shared/http.h"

#include <curl/curl.h>

#include <mutex>

namespace http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw Error(Error::Kind::kOther, "curl_global_init failed", 0, false);
    }
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

void append(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw Error(Error::Kind::kOther, "out of memory", 0, false);
  list.release();  // curl_slist_append returned the same list, grown
  list.reset(grown);
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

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

}  // namespace

struct Client::Impl {
  Easy easy;
  List headers;
};

Client::Client(Options options)
    : impl_(std::make_unique<Impl>()), options_(std::move(options)) {
  global_init();
  impl_->easy.reset(curl_easy_init());
  if (!impl_->easy) throw Error(Error::Kind::kOther, "curl_easy_init failed", 0, false);
  for (const std::string& header : options_.headers) append(impl_->headers, header);
}

Client::~Client() = default;

Response Client::get(const std::string& url) {
  return perform(url, nullptr, std::string());
}

Response Client::post(const std::string& url, const std::string& body,
                      const std::string& content_type) {
  return perform(url, &body, content_type);
}

Response Client::perform(const std::string& url, const std::string* post_body,
                         const std::string& content_type) {
  CURL* h = impl_->easy.get();
  curl_easy_reset(h);

  // Parsed here rather than by CURLOPT_URL, which would guess "http" for a
  // URL without a scheme.
  Url parsed(curl_url());
  if (!parsed) throw Error(Error::Kind::kOther, "out of memory", 0, false);
  const unsigned int url_flags = options_.path_as_is ? CURLU_PATH_AS_IS : 0;
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), url_flags)) {
    throw Error(Error::Kind::kOther, curl_url_strerror(uc), 0, false);
  }

  char error_buffer[CURL_ERROR_SIZE] = "";
  Response response;
  List headers;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.protocols.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options_.protocols.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.timeout_seconds));
  // No byte for T seconds: each wait for data is bounded, the whole exchange
  // is not.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.timeout_seconds));
  if (options_.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  }
  if (!options_.keep_alive) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (options_.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (options_.accept_compressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_slist* header_list = impl_->headers.get();
  if (post_body) {
    for (const std::string& header : options_.headers) append(headers, header);
    append(headers, "Content-Type: " + content_type);
    header_list = headers.get();
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    long os_error = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
    const std::string what = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    throw Error(is_connection_failure(code, h) ? Error::Kind::kConnection : Error::Kind::kOther,
                what, os_error, code == CURLE_OPERATION_TIMEDOUT);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* final_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
  if (final_url) response.final_url = final_url;
  return response;
}

}  // namespace http
