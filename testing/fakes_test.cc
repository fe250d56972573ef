// Checks the fakes where a fault in them would silently weaken other tests.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/fake_http_server.h"
#include "testing/sandbox.h"
#include "testing/sandbox_gtest.h"
#include "testing/sim_env.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/unique_fd.h"

namespace testing_fakes {
namespace {

using namespace std::chrono_literals;

// Opens a blocking IPv4 connection, used for the plain-text exchanges and under TLS by tls_get().
// Failures throw, since gtest's fatal assertions cannot be used in a function that returns a
// value.
UniqueFd connect_to(const std::string& ip, int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error("socket failed");
  // A guard against a hung test, not a speed check.
  const timeval limit{20, 0};
  // Once the limit passes, recv() fails with EAGAIN instead of blocking forever. The destruction
  // test below relies on that errno to recognise a connection that was left open.
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(std::string("connect failed: ") + strerror(errno));
  }
  return fd;
}

// A failed assertion here leaves this helper, not the calling test, which then goes on to its own
// reads and checks.
void send_all(int fd, const std::string& data) {
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
  // could kill the whole test program.
  ASSERT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(data.size()));
}

struct Received {
  std::string data;
  int error = 0;  // errno that ended the stream, 0 for a clean end
};

// Collects bytes until the peer ends the stream, with no regard to HTTP framing. What arrived
// before an error is kept, so a test can check both the data and how the stream ended.
Received read_until_close(int fd) {
  Received result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result.error = errno;
    // Zero is an orderly close and leaves error at 0; a negative count has just stored its errno.
    // Both end the loop.
    if (n <= 0) return result;
    result.data.append(buffer, static_cast<size_t>(n));
  }
}

// Reads exactly one Content-Length framed response: {head, body}.
std::pair<std::string, std::string> read_response(int fd) {
  std::string data;
  char buffer[4096];
  size_t head_end;
  // The whole buffer is searched again after each read, because the blank line that ends the head
  // may be split between two reads.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // The stream ended inside the head: what came is returned as the head, with an empty body, so
    // the caller's expectations fail and show it.
    if (n <= 0) return {data, ""};
    data.append(buffer, static_cast<size_t>(n));
  }
  const std::string head = data.substr(0, head_end + 4);
  const size_t field = head.find("Content-Length: ");
  // 16 is the length of "Content-Length: ", so stoul() starts at the first digit and stops at the
  // line's end. A head without the field counts as an empty body.
  const size_t length = field == std::string::npos ? 0 : std::stoul(head.substr(field + 16));
  // The read that completed the head may have brought part of the body too; those bytes count
  // towards the length.
  std::string body = data.substr(head_end + 4);
  while (body.size() < length) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // A body cut short is returned as it is, and the caller's comparison reports it.
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  return {head, body};
}

// The relay's and the poller's tables rely on typed lines ending a wait at
// their simulated time, and on plain sleeps passing over them.
TEST(SimEnvTest, TypedLinesEndAWaitThatAsksForThem) {
  SimEnv env("/nonexistent");
  env.type(2000ms, "/pauza");
  env.type(2000ms, "/stan");
  env.type(5000ms, "hej");
  const auto typed = [&env] { return env.typed_line_waiting(); };
  // The deadline is 10 s, but the first line typed at 2 s ends the wait there.
  env.wait_until(env.at(10s), typed);
  EXPECT_EQ(env.elapsed(), 2000ms);
  EXPECT_EQ(env.typed_line(), "/pauza");
  env.wait_until(env.at(10s), typed);  // one still waits: at once
  EXPECT_EQ(env.elapsed(), 2000ms);
  EXPECT_EQ(env.typed_line(), "/stan");
  env.sleep_until(env.at(7s));
  EXPECT_EQ(env.elapsed(), 7000ms);
  EXPECT_TRUE(env.typed_line_waiting());  // typed during the plain sleep
  EXPECT_EQ(env.typed_line(), "hej");
  EXPECT_EQ(env.typed_line(), std::nullopt);
  // No typed line is left, so this wait runs to its deadline of 10 s.
  env.wait_until(env.at(10s), typed);
  EXPECT_EQ(env.elapsed(), 10000ms);
  // Lines are stamped with the time they were typed, not read: "hej" shows 5 s although the test
  // took it at 7 s.
  const std::vector<std::string> transcript = {"2 s  < /pauza", "2 s  < /stan", "5 s  < hej"};
  EXPECT_EQ(env.transcript(), transcript);
}

TEST(FakeHttpServer, KeepsAliveAndRecordsRequestsVerbatim) {
  // Echoing method, target and body lets the client side see exactly what the server parsed; an
  // empty body shows as "[]".
  Server server([](const Request& r) {
    Reply reply;
    reply.body = r.method + " " + r.target + " [" + r.body + "]";
    return reply;
  });
  UniqueFd client = connect_to("127.0.0.1", server.port());
  // Dot segments and escapes must survive: callers test what they sent.
  send_all(client.get(),
           "GET /a/../b?q=%20x&y HTTP/1.1\r\nHost: h\r\nX-Mixed-Case:  V \r\n\r\n");
  // The connection stays open after this reply, so the end has to be found by Content-Length;
  // reading until close would block.
  auto [head1, body1] = read_response(client.get());
  EXPECT_EQ(head1.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head1;
  EXPECT_NE(head1.find("Connection: keep-alive"), std::string::npos) << head1;
  EXPECT_EQ(body1, "GET /a/../b?q=%20x&y []");

  // Sent over the same socket to prove that it is reused. "Connection: close" then asks the server
  // to end the stream, which read_until_close() below waits for.
  send_all(client.get(),
           "POST /post HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  auto [head2, body2] = read_response(client.get());
  EXPECT_EQ(body2, "POST /post [hello]");
  const Received rest = read_until_close(client.get());
  EXPECT_EQ(rest.data, "");
  EXPECT_EQ(rest.error, 0);

  // Fatal, because the lines below index the first two recorded requests.
  ASSERT_EQ(server.request_count(), 2u);
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].target, "/a/../b?q=%20x&y");
  // Unlike the target, headers are normalised: the name is looked up in lower case, and the blanks
  // around the value are gone.
  EXPECT_EQ(requests[0].headers.at("x-mixed-case"), "V");
  EXPECT_EQ(requests[1].body, "hello");
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(FakeHttpServer, MisbehavesAsAsked) {
  using Action = Reply::Action;
  struct Case {
    const char* name;
    Action action;
    std::chrono::milliseconds delay;
    int error;                 // expected errno at the end of the stream
    // Without fixed bytes, the checks after the read choose by action what to expect.
    std::optional<std::string> exact;  // expected bytes, when fixed
  };
  const Case cases[] = {
      {"reset", Action::kReset, 0ms, ECONNRESET, ""},
      {"close", Action::kClose, 0ms, 0, ""},
      {"truncate", Action::kTruncate, 0ms, 0, std::nullopt},
      {"garbage", Action::kGarbage, 0ms, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&](const Request&) {
      Reply reply;
      reply.action = c.action;
      reply.body = "0123456789";
      reply.delay = c.delay;
      return reply;
    });
    UniqueFd client = connect_to("127.0.0.1", server.port());
    send_all(client.get(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    const Received got = read_until_close(client.get());
    EXPECT_EQ(got.error, c.error) << strerror(got.error);
    if (c.exact) {
      EXPECT_EQ(got.data, *c.exact);
    }
    // The head promises all 10 bytes of the body but half of them, "01234", arrive before a clean
    // close. A client can notice the loss by the length alone.
    if (c.action == Action::kTruncate) {
      EXPECT_NE(got.data.find("Content-Length: 10\r\n"), std::string::npos) << got.data;
      EXPECT_EQ(got.data.substr(got.data.find("\r\n\r\n") + 4), "01234");
    }
    // The body arrives bare, with no status line or headers before it.
    if (c.action == Action::kGarbage) {
      EXPECT_EQ(got.data, "0123456789");
    }
  }
}

// A server stuck in a reply, or idle on a kept-alive connection, must still
// shut down, and free its client.
TEST(FakeHttpServer, DestructionEndsHangingDelayedAndIdleConnections) {
  enum class Stuck { kHang, kDelay, kIdle };
  for (const Stuck stuck : {Stuck::kHang, Stuck::kDelay, Stuck::kIdle}) {
    SCOPED_TRACE(static_cast<int>(stuck));
    auto server = std::make_unique<Server>([stuck](const Request&) {
      Reply reply;
      if (stuck == Stuck::kHang) reply.action = Reply::Action::kHang;
      // An hour is far beyond the client's 20 s receive limit, so the test passes only if
      // destruction cuts the delay short.
      if (stuck == Stuck::kDelay) reply.delay = std::chrono::hours(1);
      return reply;
    });
    UniqueFd client = connect_to("127.0.0.1", server->port());
    send_all(client.get(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // Destruction must meet a request already received; without this wait the server could be gone
    // before the request reached it.
    ASSERT_TRUE(server->wait_for_requests(1, 20s));
    if (stuck == Stuck::kIdle) {
      // Taking the complete reply first leaves the connection idle and makes sure that the later
      // read finds no leftover data.
      EXPECT_EQ(read_response(client.get()).second, "");
    } else {
      pollfd p{client.get(), POLLIN, 0};
      // poll() returns 0 when the time runs out with nothing to read. A close or a reset would
      // also make the socket ready, so this shows that the connection is still held.
      EXPECT_EQ(poll(&p, 1, 100), 0) << "answered although told not to";
    }
    server.reset();
    const Received got = read_until_close(client.get());
    EXPECT_EQ(got.data, "");
    // Either a clean end or a reset will do; EAGAIN would mean that the receive limit ran out on a
    // connection still open.
    EXPECT_NE(got.error, EAGAIN) << "connection left open after destruction";
  }
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Keeps the handshake's outcome apart from the reason OpenSSL gives, so that a test can tell a
// wrong name from an untrusted issuer. The response stays empty when the handshake fails.
struct TlsResult {
  bool verified = false;
  long verify_error = 0;
  std::string response;
};

// Verifies host against ca_file, or the system's default trust when empty.
TlsResult tls_get(const std::string& host, const std::string& ip, int port,
                  const std::string& ca_file) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (ca_file.empty()) {
    SSL_CTX_set_default_verify_paths(ctx.get());
  } else {
    SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr);
  }
  // Without SSL_VERIFY_PEER a client handshake would succeed despite a bad certificate, and the
  // result would say nothing about trust.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  in_addr literal;
  // An address has to match an IP entry of the certificate and is not sent as SNI, which carries
  // DNS names only. A DNS name is both sent and checked.
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }
  UniqueFd fd = connect_to(ip, port);
  // SSL_set_fd() does not take over the descriptor; the UniqueFd remains its owner and has to
  // outlive the exchange.
  SSL_set_fd(ssl.get(), fd.get());
  TlsResult result;
  result.verified = SSL_connect(ssl.get()) == 1;
  // Read after a failed handshake too, since it then holds the reason, such as a host name
  // mismatch.
  result.verify_error = SSL_get_verify_result(ssl.get());
  // OpenSSL's error queue belongs to the thread, so errors from an expected failure would
  // otherwise still be there for later calls.
  ERR_clear_error();
  if (!result.verified) return result;
  // Asking for a close ends the read loop below, which takes bytes until the stream stops and does
  // not look at the length.
  const std::string request = "GET /tls HTTP/1.1\r\nHost: " + host +
                              "\r\nConnection: close\r\n\r\n";
  SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  char buffer[4096];
  int n;
  while ((n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) {
    result.response.append(buffer, static_cast<size_t>(n));
  }
  ERR_clear_error();
  return result;
}

Reply say_secure(const Request&) {
  Reply reply;
  reply.body = "secure";
  return reply;
}

TEST(TestCertificates, ServerCertVerifiesOnlyForItsNamesAndCa) {
  TempDir dir;
  const TestCertificates certs = make_test_certificates(dir.path());
  struct Case {
    const char* name;
    bool untrusted_server;
    std::string host;
    long verify_error;
  };
  const Case cases[] = {
      {"signed, DNS name", false, "www.youtube.com", X509_V_OK},
      {"signed, IP name", false, "127.0.0.1", X509_V_OK},
      {"signed, other name", false, "example.org", X509_V_ERR_HOSTNAME_MISMATCH},
      {"self-signed", true, "www.youtube.com", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.cert_file = c.untrusted_server ? certs.untrusted_cert : certs.server_cert;
    options.key_file = c.untrusted_server ? certs.untrusted_key : certs.server_key;
    Server server(say_secure, options);
    // The connection goes to loopback in each case; the host affects just the name check, SNI and
    // the Host header.
    const TlsResult got = tls_get(c.host, "127.0.0.1", server.port(), certs.ca_cert);
    EXPECT_EQ(got.verify_error, c.verify_error)
        << X509_verify_cert_error_string(got.verify_error);
    EXPECT_EQ(got.verified, c.verify_error == X509_V_OK);
    if (got.verified) {
      EXPECT_NE(got.response.find("\r\n\r\nsecure"), std::string::npos);
    }
  }
}

TEST(ChildProcess, PassesStreamsEnvironmentDirectoryAndExitCode) {
  TempDir dir;
  // The shell takes one line with read, reports it with its directory and variable, then lets cat
  // copy the rest of its input until end of file before it exits with 3.
  ChildProcess child("/bin/sh",
                     {"-c", "read line; echo \"got $line in $(pwd) as $GREETING\";"
                            " echo oops >&2; cat; exit 3"},
                     dir.path(), {{"GREETING", "hi"}});
  child.write_stdin("abc\n");
  // The child is still running here, held by cat, so this also checks that output can be seen
  // before the exit.
  EXPECT_TRUE(child.wait_for_output("got abc", 20s)) << child.stdout_text();
  child.write_stdin("tail");
  // cat ends at end of file, so without this close the child would not reach its exit.
  child.close_stdin();
  const auto status = child.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(3)) << to_string(*status);
  EXPECT_EQ(child.stdout_text(), "got abc in " + dir.path() + " as hi\ntail");
  EXPECT_EQ(child.stderr_text(), "oops\n");
  EXPECT_THROW(child.write_stdin("more"), std::runtime_error);
}

TEST(ChildProcess, InterruptIsToldApartFromExit) {
  // The runner may ignore SIGINT; the child must still get the default.
  struct IgnoreSigint {
    struct sigaction old {};
    // An ignored signal stays ignored across fork and exec, whereas a handler is reset to the
    // default. Ignoring SIGINT here therefore recreates the runner's condition that a child could
    // inherit.
    IgnoreSigint() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGINT, &ignore, &old);
    }
    // Restores the runner's setting on each way out of the test, including a failed ASSERT.
    ~IgnoreSigint() { sigaction(SIGINT, &old, nullptr); }
  } ignore_sigint;
  // exec replaces the shell with sleep, so the signal goes to the sleeping process itself and no
  // shell can turn it into an exit code.
  ChildProcess child("/bin/sh", {"-c", "echo ready; exec sleep 60"});
  ASSERT_TRUE(child.wait_for_output("ready", 20s));
  // A zero wait just looks: the empty result means that the child is still running.
  EXPECT_FALSE(child.wait(0ms).has_value());
  child.interrupt();
  const auto status = child.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->killed_by(SIGINT)) << to_string(*status);
}

// The real binaries' path: name lookup through /etc/hosts, port 443, and the
// system CA bundle, all inside a throwaway namespace.
TEST(Sandbox, YoutubeNameReachesLoopbackTlsServer) {
  if (!enter_sandbox()) return;
  TempDir dir;
  const TestCertificates certs = make_test_certificates(dir.path());
  // Has to come before the lookup and the default-trust handshake below, which depend on this
  // hosts text and this CA.
  setup_sandbox("127.0.0.1 localhost\n127.0.0.1 www.youtube.com\n", certs.ca_cert);

  addrinfo hints{};
  // Limiting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  ASSERT_EQ(getaddrinfo("www.youtube.com", "443", &hints, &found), 0);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, freeaddrinfo);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, ip,
            sizeof ip);
  // Fatal, so that no connection is tried if the name leads anywhere but loopback.
  ASSERT_STREQ(ip, "127.0.0.1");

  ServerOptions trusted;
  trusted.port = 443;
  trusted.cert_file = certs.server_cert;
  trusted.key_file = certs.server_key;
  Server youtube(say_secure, trusted);
  // The copy differs in port and certificate; the name and the handler stay the same, so a refusal
  // comes from trust.
  ServerOptions untrusted = trusted;
  untrusted.port = 8443;
  untrusted.cert_file = certs.untrusted_cert;
  untrusted.key_file = certs.untrusted_key;
  Server impostor(say_secure, untrusted);

  // The empty CA path selects the system's default trust, the one that programs without a test
  // setting would use.
  const TlsResult got = tls_get("www.youtube.com", ip, 443, "");
  EXPECT_TRUE(got.verified) << X509_verify_cert_error_string(got.verify_error);
  EXPECT_NE(got.response.find("\r\n\r\nsecure"), std::string::npos);
  EXPECT_FALSE(tls_get("www.youtube.com", ip, 8443, "").verified);

  if (access("/usr/bin/curl", X_OK) != 0) return;  // libcurl's own check is a bonus
  ChildProcess curl("/usr/bin/curl", {"-sS", "https://www.youtube.com/live"});
  const auto curl_status = curl.wait(60s);
  ASSERT_TRUE(curl_status.has_value());
  EXPECT_TRUE(curl_status->exited_with(0)) << curl.stderr_text();
  // -s keeps the progress meter away, while -S still lets errors reach stderr for the failure
  // message.
  EXPECT_EQ(curl.stdout_text(), "secure");
  ChildProcess rejected("/usr/bin/curl", {"-sS", "https://www.youtube.com:8443/"});
  const auto rejected_status = rejected.wait(60s);
  ASSERT_TRUE(rejected_status.has_value());
  // 60 is curl's exit code for a peer certificate it cannot verify, so a refused connection or a
  // failed lookup does not pass for a rejection.
  EXPECT_TRUE(rejected_status->exited_with(60)) << to_string(*rejected_status) << " "
                                                << rejected.stderr_text();
}

}  // namespace
}  // namespace testing_fakes
