// Where feedtap reads its feed: a web address, or a file on this computer
// (many streamers have no web server, only a program that writes a file).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "shared/env.h"

struct FeedSource {
  enum class Kind { kUrl, kFile };
  Kind kind = Kind::kUrl;
  // The URL to GET, encoded as a browser sends it; or the file's path as the
  // system takes it (relative ones against the working directory).
  std::string location;
};

// Thrown for a feed that could never be read; what() is the whole line that
// tells the operator so.
class BadFeedSource : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The feed that `typed` (trimmed, not empty) names, read as the operator
// meant it:
// - an http:// or https:// URL, with spaces and letters beyond ASCII in its
//   path and query encoded as a browser does, and its fragment dropped;
// - a file:// URL of this computer (no host, or localhost), percent-decoded;
// - a path to a file: one beginning with "/", "\", "./" or "../", one with a
//   drive letter ("C:\...", "C:/...") or any backslash, or any text that
//   names an existing file;
// - anything else is a URL without its scheme, taken as http:// as a browser
//   takes it.
// A pair of quotes around the whole is dropped first, as pasted paths have.
// Throws BadFeedSource for another scheme, a URL libcurl cannot parse, a
// file:// URL of another computer, or a NUL character. Whether a name names
// an existing file is asked of env's files (the working directory's).
FeedSource feed_source(const std::string& typed, const Env& env);

// The size beyond which a feed, fetched or read from a file, is refused.
inline constexpr size_t MAX_FEED_BYTES = 1024 * 1024;
