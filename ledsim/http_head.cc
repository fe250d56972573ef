/*
 * Cuts a request head into method and target without copying, and puts together the heads of
 * answers. One reader splits the request line both for the full check and for a head still coming,
 * so the two agree on the target. The full check takes the length first, then the request line,
 * then the header lines up to the empty one. The views handed out point into the caller's bytes,
 * which must outlive them.
 */
#include "ledsim/http_head.h"

namespace ledsim {
namespace {

const std::string_view CRLF = "\r\n";

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
  }
  return "Unknown";
}

// A token as RFC 9110 has it; enough to refuse what is no method or name.
bool is_token(std::string_view s) {
  // This refuses a request line that begins with a space and a header line that begins with its
  // colon.
  if (s.empty()) return false;
  for (const char c : s) {
    // Compared by range because isalnum depends on the locale and is undefined for negative char
    // values.
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The request line of `head` ("METHOD TARGET VERSION"), cut at its first
// two spaces, as far as it has come.
struct RequestLine {
  bool whole = false;  // its CRLF has come
  bool has_version = false;
  std::string_view method;
  std::string_view target;
  std::string_view version;
};

RequestLine read_request_line(std::string_view head) {
  RequestLine parsed;
  const size_t end = head.find(CRLF);
  parsed.whole = end != std::string_view::npos;
  const std::string_view line = head.substr(0, end);
  const size_t first = line.find(' ');
  parsed.method = line.substr(0, first);
  if (first == std::string_view::npos) return parsed;
  const size_t second = line.find(' ', first + 1);
  // Without a second space, npos as the count takes the rest of the line. "GET /x HTTP/1.1" has
  // its spaces at 3 and 6, so the target is 6 - 3 - 1 = 2 characters long.
  parsed.target = line.substr(first + 1, second == std::string_view::npos ? second : second - first - 1);
  parsed.has_version = second != std::string_view::npos;
  // Further spaces stay in the version, so a line of four fields fails parse_head's comparison.
  if (parsed.has_version) parsed.version = line.substr(second + 1);
  return parsed;
}

}  // namespace

bool request_line_too_long(std::string_view head) {
  return head.substr(0, head.find(CRLF)).size() > MAX_LINE_BYTES;
}

RequestHead parse_head(std::string_view head) {
  RequestHead parsed;
  if (request_line_too_long(head)) {
    parsed.refusal = 414;
    return parsed;
  }
  // Set ahead of the checks, so that each early return below refuses with 400 and leaves method
  // and target empty.
  parsed.refusal = 400;
  const RequestLine line = read_request_line(head);
  if (!line.whole || !line.has_version || !is_token(line.method) || line.target.empty() ||
      (line.version != "HTTP/1.1" && line.version != "HTTP/1.0")) {
    return parsed;
  }
  size_t end = head.find(CRLF);
  for (size_t start = end + CRLF.size();; start = end + CRLF.size()) {
    end = head.find(CRLF, start);
    if (end == std::string_view::npos) return parsed;
    const std::string_view field = head.substr(start, end - start);
    if (field.empty()) break;
    // A line without a colon has its whole length checked as a name, then fails the last
    // condition. A space is no token character, which refuses folded lines and "Host : x".
    if (field.size() > MAX_LINE_BYTES || !is_token(field.substr(0, field.find(':'))) ||
        field.find(':') == std::string_view::npos) {
      return parsed;
    }
  }
  parsed.refusal = 0;
  parsed.method = line.method;
  parsed.target = line.target;
  return parsed;
}

std::string_view target_so_far(std::string_view head) { return read_request_line(head).target; }

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string answer_head(int status, std::string_view content_type, size_t content_length,
                        std::string_view extra_headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head += reason(status);
  head += CRLF;
  if (!content_type.empty()) {
    head += "Content-Type: ";
    head += content_type;
    head += CRLF;
  }
  head += "Content-Length: " + std::to_string(content_length);
  head += CRLF;
  head += extra_headers;
  head += "Connection: close\r\n\r\n";
  return head;
}

std::string plain_answer(int status, std::string_view extra_headers) {
  // The newline belongs to the body and is counted in its Content-Length.
  const std::string body = std::string(reason(status)) + "\n";
  return answer_head(status, "text/plain; charset=utf-8", body.size(), extra_headers) + body;
}

}  // namespace ledsim
