// The little of HTTP/1.1 that ledsim speaks: a request head, read whole and
// bounded by the server, checked and cut into its method and target; and the
// head of each answer, which always closes the connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ledsim {

// The longest request line (and header line) taken, without its CRLF.
const size_t MAX_LINE_BYTES = 8192;

// Whether the request line of `head`, whole or still coming, is already
// longer than MAX_LINE_BYTES.
bool request_line_too_long(std::string_view head);

struct RequestHead {
  int refusal = 0;  // 0 for a head in form, else the status to answer
  std::string_view method;
  std::string_view target;  // as on the request line, undecoded
};

// Reads `head`, the request line and header lines up to and including the
// empty line. A head out of form (a line that is not "METHOD TARGET
// HTTP/1.x", a header line without a name and a colon, or one over
// MAX_LINE_BYTES) is refused 400; a request line over MAX_LINE_BYTES 414.
// Header values are never looked at: ledsim's answers depend on none of them.
RequestHead parse_head(std::string_view head);

// The target on the request line of `head`, whole or still coming, as far
// as it has come: from the first space to the next space or the line's end
// ("" before the first space). Read as parse_head reads it.
std::string_view target_so_far(std::string_view head);

// The path of a target: what comes before any "?".
std::string_view target_path(std::string_view target);

// The head of an answer with `status` and a body of `content_length` bytes.
// `extra_headers`: whole lines, each ending in CRLF.
std::string answer_head(int status, std::string_view content_type, size_t content_length,
                        std::string_view extra_headers = {});

// A whole answer whose body, if any, is its plain-text reason.
std::string plain_answer(int status, std::string_view extra_headers = {});

}  // namespace ledsim
