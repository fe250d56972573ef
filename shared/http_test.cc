#include "shared/http.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "testing/fake_http_server.h"

namespace {

using namespace std::chrono_literals;
using testing_fakes::Reply;
using testing_fakes::Request;
using testing_fakes::Server;

Reply with_body(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

// 200,000 bytes of "a", gzip-compressed to 230 bytes.
std::string gzip_of_200000_a() {
  const std::string head(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc1\x31\x01\x00\x00\x00"
      "\xc2\xa0\xac\xeb\x5f\xc2\x0c\xfe\x40\x01",
      27);
  const std::string tail("\xaf\x01\x9b\x53\x69\xe0\x40\x0d\x03\x00", 10);
  return head + std::string(193, '\0') + tail;
}

TEST(HttpTest, BodiesAreCappedAfterDecompression) {
  Reply gzipped = with_body(gzip_of_200000_a());
  gzipped.headers = {{"Content-Encoding", "gzip"}};
  struct Case {
    const char* name;
    Reply reply;
    size_t cap;
    bool refused;
    size_t size;  // of the whole body as handed over
  };
  const Case cases[] = {
      {"at the cap", with_body(std::string(1000, 'x')), 1000, false, 1000},
      {"one byte over", with_body(std::string(1001, 'x')), 1000, true, 1001},
      {"no cap", with_body(std::string(100000, 'x')), 0, false, 100000},
      {"small when compressed, over when not", gzipped, 100000, true, 200000},
      {"compressed, within the cap", gzipped, 200000, false, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&c](const Request&) { return c.reply; });
    http::Options options;
    options.accept_compressed = true;
    options.max_body_bytes = c.cap;
    http::Client client(options);
    const std::string url = "http://" + server.authority() + "/";
    if (c.refused) {
      try {
        client.get(url);
        ADD_FAILURE() << "no error";
      } catch (const http::Error& e) {
        EXPECT_EQ(e.kind(), http::Error::Kind::kOther);
        EXPECT_NE(std::string(e.what()).find("exceeds the limit of " + std::to_string(c.cap)),
                  std::string::npos)
            << e.what();
      }
      // The client stays usable after a refused answer.
      client.set_max_body_bytes(0);
    }
    EXPECT_EQ(client.get(url).body.size(), c.size);
  }
}

TEST(HttpTest, DeadlineBoundsATricklingAnswer) {
  // A byte every 100 ms for 3 s: no single wait comes near the 1 s time-out,
  // the whole goes far past the 1 s deadline.
  Server server([](const Request&) {
    Reply reply = with_body(std::string(30, 'x'));
    reply.action = Reply::Action::kTrickle;
    reply.body_pause = 100ms;
    return reply;
  });
  const std::string url = "http://" + server.authority() + "/";
  http::Options options;
  options.timeout_seconds = 1;
  EXPECT_EQ(http::Client(options).get(url).body, std::string(30, 'x'));

  options.deadline_seconds = 1;
  try {
    http::Client(options).get(url);
    ADD_FAILURE() << "no error";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::Error::Kind::kOther);
    EXPECT_NE(std::string(e.what()).find("within 1 s"), std::string::npos) << e.what();
  }
}

TEST(HttpTest, ASameHostRedirectKeepsSchemeHostAndPort) {
  const std::string from = "http://Feed.lan:8000/led/text.json";
  const std::pair<std::string, bool> cases[] = {
      {"http://feed.lan:8000/inny.json", true},
      {"HTTP://FEED.LAN:8000/a?b#c", true},
      {"http://feed.lan:8001/text.json", false},
      {"http://feed.lan/text.json", false},
      {"http://other.lan:8000/text.json", false},
      {"http://feed.lan.evil:8000/text.json", false},
      {"http://feed.lan:8000@other.lan:8000/text.json", false},
      // To TLS on the same host, at https' own port only.
      {"https://feed.lan/text.json", true},
      {"https://feed.lan:443/text.json", true},
      {"https://feed.lan:8000/text.json", false},
      {"https://other.lan/text.json", false},
      {"ftp://feed.lan:8000/text.json", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& [to, same] : cases) {
    EXPECT_EQ(http::is_same_host_redirect(from, to), same) << to;
  }
  EXPECT_TRUE(http::is_same_host_redirect("http://h/", "http://h:80/x"));
  EXPECT_TRUE(http::is_same_host_redirect("https://h/", "https://h:443/x"));
  EXPECT_FALSE(http::is_same_host_redirect("https://h/", "http://h/x"));
}

// Followed over loopback: within the host to its end, out of it never, not
// even as far as a connection.
TEST(HttpTest, RedirectsWithinHostAreFollowedAndOthersRefused) {
  Server elsewhere([](const Request&) { return with_body("elsewhere"); });
  const auto moved = [](const std::string& location) {
    Reply reply;
    reply.status = 302;
    reply.headers = {{"Location", location}};
    return reply;
  };
  Server feed([&](const Request& request) {
    if (request.target == "/a") return moved("/b");
    if (request.target == "/b") return moved("/c");
    if (request.target == "/away") return moved("http://" + elsewhere.authority() + "/");
    if (request.target == "/loop") return moved("/loop");
    return with_body("here " + request.target);
  });
  http::Options options;
  options.max_redirects = 2;
  options.redirects_within_host = true;
  http::Client client(options);
  const std::string base = "http://" + feed.authority();
  const http::Response response = client.get(base + "/a");
  EXPECT_EQ(response.body, "here /c");
  EXPECT_EQ(response.final_url, base + "/c");
  const std::pair<std::string, std::string> refused[] = {
      {"/away", "Redirect to another host refused: http://" + elsewhere.authority() + "/"},
      {"/loop", "Maximum (2) redirects followed"},
  };
  for (const auto& [target, what] : refused) {
    try {
      client.get(base + target);
      ADD_FAILURE() << target << " was followed";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.what(), what);
    }
  }
  EXPECT_EQ(elsewhere.connection_count(), 0u);
}

// Proxy variables are honoured unless the client is told to go straight to
// the host.
TEST(HttpTest, UseProxyFalseIgnoresTheProxyVariables) {
  Server proxy([](const Request&) { return with_body("from the proxy"); });
  Server origin([](const Request&) { return with_body("from the origin"); });
  const std::string url = "http://" + origin.authority() + "/";
  ASSERT_EQ(setenv("http_proxy", ("http://" + proxy.authority()).c_str(), 1), 0);
  ASSERT_EQ(unsetenv("no_proxy"), 0);
  ASSERT_EQ(unsetenv("NO_PROXY"), 0);
  http::Options options;
  options.timeout_seconds = 5;
  const std::string proxied = http::Client(options).get(url).body;
  options.use_proxy = false;
  const std::string direct = http::Client(options).get(url).body;
  unsetenv("http_proxy");
  EXPECT_EQ(proxied, "from the proxy");
  EXPECT_EQ(direct, "from the origin");
}

// A moved client keeps its options and its open connection.
TEST(HttpTest, AMovedClientKeepsItsOptionsAndConnection) {
  Server server([](const Request& request) { return with_body(request.target); });
  const std::string url = "http://" + server.authority();
  http::Options options;
  options.timeout_seconds = 5;
  options.max_body_bytes = 4;
  options.keep_alive = true;
  http::Client first(options);
  EXPECT_EQ(first.get(url + "/1").body, "/1");
  http::Client second(std::move(first));
  EXPECT_EQ(second.get(url + "/2").body, "/2");
  http::Client third(http::Options{});
  third = std::move(second);
  EXPECT_EQ(third.get(url + "/3").body, "/3");
  EXPECT_THROW(third.get(url + "/four"), http::Error) << "the body cap came along";
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(HttpTest, TellsRetryAfter) {
  Server server([](const Request& request) {
    Reply reply;
    reply.status = 429;
    if (request.target == "/with") reply.headers = {{"Retry-After", "120"}};
    return reply;
  });
  http::Client client(http::Options{});
  const std::string base = "http://" + server.authority();
  EXPECT_EQ(client.get(base + "/with").retry_after, 120s);
  EXPECT_EQ(client.get(base + "/without").retry_after, 0s);
}

// AddressSanitizer needs more address space than a memory limit leaves.
#if !defined(__SANITIZE_ADDRESS__)
long virtual_memory_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// Exits 0 when a GET of `url` under a tight address-space limit throws
// std::bad_alloc, non-zero otherwise.
void read_under_a_memory_limit(const std::string& url) {
  const rlim_t limit = static_cast<rlim_t>(virtual_memory_kb() + 48 * 1024) * 1024;
  const rlimit bound{limit, limit};
  if (setrlimit(RLIMIT_AS, &bound) != 0) std::_Exit(2);
  try {
    // 128 MB from a loaded machine's server can be slow to start.
    http::Options options;
    options.timeout_seconds = 60;
    http::Client client(options);
    client.get(url);
    std::_Exit(3);
  } catch (const std::bad_alloc&) {
    std::_Exit(0);
  }
}

// Memory running out while libcurl reads must not unwind through its C
// frames (which ends the program) but come out of get() as std::bad_alloc.
TEST(HttpTest, OutOfMemoryWhileReadingComesOutAsBadAlloc) {
  const std::string big(128 << 20, 'x');
  Server server([&big](const Request&) { return with_body(big); });
  const std::string url = "http://" + server.authority() + "/";
  // The child reads from this process's server under an address-space limit.
  EXPECT_EXIT(read_under_a_memory_limit(url), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace

namespace {

TEST(HttpTest, EscapeLeavesOnlyUnreservedBytes) {
  const struct {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"", ""},
      {"dQw4w9WgXcQ-_.~", "dQw4w9WgXcQ-_.~"},
      {"a b&c=d/e?f#g", "a%20b%26c%3Dd%2Fe%3Ff%23g"},
      {"zażółć", "za%C5%BC%C3%B3%C5%82%C4%87"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::escape(c.text), c.escaped) << c.text;
  EXPECT_EQ(http::escape(std::string("a\0b", 3)), "a%00b");
}

}  // namespace
