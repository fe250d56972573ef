#include "feedtap/feed_source.h"

#include <optional>
#include <string_view>

#include "shared/http.h"
#include "shared/platform.h"
#include "shared/text.h"

namespace {

const char* const BAD_URL = "Nieprawidłowy URL: ";
const char* const SCHEMES_ACCEPTED =
    "obsługiwane są adresy http://, https:// i file:// oraz ścieżki do plików";

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme of "scheme://...", or an empty text. One letter before a colon
// is a drive, never a scheme.
std::string_view scheme_of(std::string_view typed) {
  const std::string_view scheme = text::url_scheme(typed);
  return scheme.size() < 2 ? std::string_view() : scheme;
}

// "C:\x", "C:/x", "C:x": a host of one letter with a port never starts so.
bool has_drive_letter(std::string_view typed) {
  return typed.size() >= 2 && is_letter(typed[0]) && typed[1] == ':' &&
         (typed.size() == 2 || !is_digit(typed[2]));
}

bool looks_like_path(std::string_view typed) {
  return has_drive_letter(typed) || typed.find('\\') != std::string_view::npos ||
         typed[0] == '/' || typed == "." || typed == ".." ||
         text::starts_with(typed, "./") || text::starts_with(typed, "../");
}

// Whether anything at all is at `path`; what it is, polls will tell.
bool something_at(const std::string& path) {
  try {
    return platform::read_file(path, MAX_FEED_BYTES, platform::Links::kAny).has_value();
  } catch (const std::runtime_error&) {
    return true;
  }
}

FeedSource url_source(const std::string& url) {
  try {
    return {FeedSource::Kind::kUrl, http::encoded_url(url)};
  } catch (const http::Error& e) {
    throw BadFeedSource(BAD_URL + std::string(e.what()));
  }
}

// file://[localhost]/path, with "/C:/..." read as the drive path it names.
FeedSource file_url_source(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  const size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !text::equals_ignoring_case(host, "localhost")) {
    throw BadFeedSource(BAD_URL +
                        std::string("plik musi leżeć na tym komputerze (file:///ścieżka)"));
  }
  if (slash == std::string_view::npos) throw BadFeedSource(BAD_URL + std::string("brak ścieżki"));
  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  std::string decoded_path = text::percent_decode(path);
  if (decoded_path.find('\0') != std::string::npos) {
    throw BadFeedSource(BAD_URL + std::string("znak NUL w ścieżce"));
  }
  if (has_drive_letter(std::string_view(decoded_path).substr(1))) decoded_path.erase(0, 1);
  return {FeedSource::Kind::kFile, decoded_path};
}

}  // namespace

FeedSource feed_source(const std::string& answer, const Env& env) {
  // Windows' "Copy as path" and a file dropped on a console or a terminal
  // quote the path.
  std::string typed = answer;
  if (typed.size() >= 2 && (typed.front() == '"' || typed.front() == '\'') &&
      typed.back() == typed.front()) {
    typed = text::trim(typed.substr(1, typed.size() - 2));
    if (typed.empty()) throw BadFeedSource(BAD_URL + std::string("brak ścieżki"));
  }
  if (typed.find('\0') != std::string::npos) {
    throw BadFeedSource(BAD_URL + std::string("znak NUL"));
  }
  const std::string_view scheme = scheme_of(typed);
  if (text::equals_ignoring_case(scheme, "http") || text::equals_ignoring_case(scheme, "https")) {
    return url_source(typed);
  }
  if (text::equals_ignoring_case(scheme, "file")) return file_url_source(typed);
  if (!scheme.empty()) throw BadFeedSource(BAD_URL + std::string(SCHEMES_ACCEPTED));
  if (looks_like_path(typed) || something_at(env.file_path(typed))) {
    return {FeedSource::Kind::kFile, typed};
  }
  return url_source("http://" + typed);
}
