/*
 * Checks the parsing of request heads and the exact bytes of answers, calling the functions
 * directly with no socket. One table runs whole heads through parse_head, a second gives
 * target_so_far heads cut off at various points, and both sides of the length limit are tried. The
 * answer test compares complete strings, so a change in header order or spacing fails it.
 */
#include "ledsim/http_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using ledsim::MAX_LINE_BYTES;
using ledsim::parse_head;

TEST(HttpHeadTest, HeadsAreTakenOrRefused) {
  // "GET " is 4 bytes and " HTTP/1.1" 9, so a target of 1 + 8178 = 8179 makes a line of 8192. The
  // case over the limit puts one more "/" in front.
  const std::string long_target = "/" + std::string(MAX_LINE_BYTES - 14, 'y');  // line of exactly the limit
  struct Case {
    const char* name;
    std::string head;
    int refusal;
    std::string method;
    std::string target;
  };
  // A refused head must also leave method and target empty. With bare line feeds no CRLF is found,
  // so the request line never counts as whole.
  const Case cases[] = {
      {"the display request", "GET //&MSG=a%20b/& HTTP/1.1\r\nHost: x\r\n\r\n", 0, "GET",
       "//&MSG=a%20b/&"},
      {"HTTP/1.0, no headers", "HEAD /panel?x=1 HTTP/1.0\r\n\r\n", 0, "HEAD", "/panel?x=1"},
      {"any method in form", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 0, "POST", "/"},
      {"a request line of the limit", "GET " + long_target + " HTTP/1.1\r\n\r\n", 0, "GET",
       long_target},
      {"header values are not read", "GET / HTTP/1.1\r\nRange: bytes=0-,0-,0-\r\nX:\r\n\r\n", 0,
       "GET", "/"},
      {"a request line over the limit", "GET /" + long_target + " HTTP/1.1\r\n\r\n", 414, "", ""},
      {"a header line over the limit",
       "GET / HTTP/1.1\r\nX: " + std::string(MAX_LINE_BYTES, 'z') + "\r\n\r\n", 400, "", ""},
      {"no request line", "\r\n\r\n", 400, "", ""},
      {"two fields", "GET /\r\n\r\n", 400, "", ""},
      {"four fields", "GET / x HTTP/1.1\r\n\r\n", 400, "", ""},
      {"an empty target", "GET  HTTP/1.1\r\n\r\n", 400, "", ""},
      {"another protocol", "GET / HTTP/2.0\r\n\r\n", 400, "", ""},
      {"a method that is no token", "G(T / HTTP/1.1\r\n\r\n", 400, "", ""},
      {"a header without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400, "", ""},
      {"a header without a name", "GET / HTTP/1.1\r\n: x\r\n\r\n", 400, "", ""},
      {"a folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400, "", ""},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 400, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result's views point into c.head, which lives as long as the table; a temporary string
    // here would leave them dangling.
    const ledsim::RequestHead head = parse_head(c.head);
    EXPECT_EQ(head.refusal, c.refusal);
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.target, c.target);
  }
  // A head still coming shows its target as far as it has come, as
  // parse_head reads it once whole.
  const std::pair<std::string, std::string> partial[] = {
      {"", ""},
      {"GET", ""},
      {"GET //&MSG=sl", "//&MSG=sl"},
      {"GET /panel HTTP/1.", "/panel"},
      {"GET /x\r\nHost: y", "/x"},
      {"GET  HTTP/1.1\r\n", ""},
  };
  // In "GET /x\r\nHost: y" the line is cut at its CRLF before spaces are looked for, so the one
  // after "Host:" does not end the target.
  for (const auto& [head, target] : partial) {
    EXPECT_EQ(ledsim::target_so_far(head), target) << head;
  }
  // Known too long before the line's end has come.
  EXPECT_FALSE(ledsim::request_line_too_long("GET /" + std::string(MAX_LINE_BYTES - 5, 'y')));
  // "GET /" is 5 bytes: with 8187 more the line is 8192 and still taken, with 8188 it is 8193.
  EXPECT_TRUE(ledsim::request_line_too_long("GET /" + std::string(MAX_LINE_BYTES - 4, 'y')));
}

TEST(HttpHeadTest, AnswersCloseAndCountTheirBody) {
  EXPECT_EQ(ledsim::answer_head(200, "text/html", 12, "Cache-Control: no-store\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  // "Method Not Allowed" has 18 characters and the newline makes 19. The extra header must come
  // between Content-Length and Connection.
  EXPECT_EQ(ledsim::plain_answer(405, "Allow: GET, HEAD\r\n"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 19\r\nAllow: GET, HEAD\r\nConnection: close\r\n\r\n"
            "Method Not Allowed\n");
  // The cut is at the first "?", so a slash in the query stays out of the path.
  EXPECT_EQ(ledsim::target_path("/events?x=/y"), "/events");
}

}  // namespace
