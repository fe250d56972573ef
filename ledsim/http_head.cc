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
  if (s.empty()) return false;
  for (const char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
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
  parsed.refusal = 400;
  size_t end = head.find(CRLF);
  if (end == std::string_view::npos) return parsed;
  const std::string_view line = head.substr(0, end);
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return parsed;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!is_token(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return parsed;
  }
  for (size_t start = end + CRLF.size();; start = end + CRLF.size()) {
    end = head.find(CRLF, start);
    if (end == std::string_view::npos) return parsed;
    const std::string_view field = head.substr(start, end - start);
    if (field.empty()) break;
    if (field.size() > MAX_LINE_BYTES || !is_token(field.substr(0, field.find(':'))) ||
        field.find(':') == std::string_view::npos) {
      return parsed;
    }
  }
  parsed.refusal = 0;
  parsed.method = method;
  parsed.target = target;
  return parsed;
}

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
  const std::string body = std::string(reason(status)) + "\n";
  return answer_head(status, "text/plain; charset=utf-8", body.size(), extra_headers) + body;
}

}  // namespace ledsim
