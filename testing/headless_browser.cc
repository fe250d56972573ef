/*
 * Starts a Chromium child and exchanges JSON messages with it over a socket pair, each message
 * ended by a NUL byte. Page actions are built on one call function, which numbers a command, sends
 * it and reads until the answer with that number arrives. Opening a page stores the session that
 * page commands carry, so it must come before evaluating or taking a screenshot. Bytes read past
 * an answer wait in a shared buffer for the next call; nothing locks that buffer, so only one
 * thread at a time may use an object.
 */
#include "testing/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_fakes {
namespace {

using namespace std::chrono_literals;

// Generous: the first start on a busy machine is slow.
constexpr auto ANSWER_WAIT = 60s;

// errno is read at the point of the call. posix_spawn returns its error instead of setting errno,
// so that caller passes the code itself.
[[noreturn]] void fail(const std::string& what, int error = errno) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

std::string base64_decode(const std::string& in) {
  static const std::string ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : in) {
    const size_t value = ALPHABET.find(c);
    if (value == std::string::npos) continue;  // padding
    // Each character adds 6 bits, and a byte leaves as soon as 8 are there. For "TQ==", T is 19
    // and Q is 16, so the buffer is 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 is 77, "M", and
    // the 4 bits left over are dropped. Bits already written stay above the new ones, which is why
    // the mask is needed.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string HeadlessBrowser::executable() {
  for (const char* path : {"/usr/bin/chromium", "/usr/lib/chromium/chromium"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

HeadlessBrowser::HeadlessBrowser(int width, int height) {
  const std::string program = executable();
  if (program.empty()) throw std::runtime_error("chromium is not installed");
  int sockets[2];
  // One socket pair carries both directions. Close-on-exec keeps these two descriptors out of the
  // browser; its copies on 3 and 4 are made by the file actions and survive the exec.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) fail("socketpair");
  UniqueFd ours(sockets[0]);
  UniqueFd theirs(sockets[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The DevTools pipe: the browser reads commands on 3 and answers on 4.
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 4);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string log = profile_.file("chromium.log");
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that every process it starts can be ended.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = {
      program, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
      "--no-first-run", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--disable-default-apps", "--disable-extensions",
      "--hide-scrollbars", "--force-device-scale-factor=1",
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--user-data-dir=" + profile_.file("profile"), "--remote-debugging-pipe",
      "about:blank"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int error = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) fail("cannot start " + program, error);
  // The other end closes when the constructor returns. The browser then holds the only copies of
  // it, so its exit shows up in call as a read of 0 bytes.
  to_browser_ = std::move(ours);
  from_browser_.reset(dup(to_browser_.get()));
}

HeadlessBrowser::~HeadlessBrowser() {
  if (pid_ <= 0) return;
  try {
    call("Browser.close", nlohmann::json::object(), false);
  } catch (const std::exception&) {
    // It is killed below in any case.
  }
  // Both descriptors name the same socket, so the browser sees the end of its input only when both
  // are closed.
  to_browser_.reset();
  from_browser_.reset();
  bool ended = false;
  // Up to 50 waits of 100 ms, about 5 s, for an orderly exit. A successful waitpid also reaps the
  // browser, so the wait after the kill runs only if this loop did not get that far.
  for (int i = 0; i < 50 && !ended; ++i) {
    ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  // The group is the browser's own: renderers left behind go with it.
  ::kill(-pid_, SIGKILL);
  if (!ended) waitpid(pid_, nullptr, 0);
}

nlohmann::json HeadlessBrowser::call(const std::string& method, nlohmann::json params,
                                     bool in_page) {
  const int id = next_id_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (in_page) {
    if (session_.empty()) throw std::runtime_error("no page is open");
    message["sessionId"] = session_;
  }
  std::string bytes = message.dump();
  // dump() escapes control characters, so a NUL cannot occur inside the JSON and marks the end
  // without doubt.
  bytes += '\0';
  for (size_t sent = 0; sent < bytes.size();) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a browser that has
    // gone into an error here, where SIGPIPE would end the test program.
    const ssize_t n = send(to_browser_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("sending to chromium");
    sent += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + ANSWER_WAIT;
  for (;;) {
    // Looked at before reading, because an earlier read may already have brought a whole message;
    // polling first could then wait for nothing.
    const size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      const nlohmann::json answer = nlohmann::json::parse(pending_.substr(0, end));
      pending_.erase(0, end + 1);
      // Also drops a late answer to an earlier command that timed out, as its id is lower.
      if (!answer.contains("id") || answer["id"] != id) continue;  // an event
      if (answer.contains("error")) {
        throw std::runtime_error(method + ": " + answer["error"].dump());
      }
      return answer.value("result", nlohmann::json::object());
    }
    // The deadline covers the whole call, so a steady flow of events does not extend it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(method + ": chromium did not answer");
    pollfd fd = {from_browser_.get(), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) fail("poll");
    char buffer[65536];
    // After a poll that timed out or was interrupted there may be nothing to read. MSG_DONTWAIT
    // then gives -1, and the loop goes back to the deadline check.
    const ssize_t n = recv(from_browser_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) throw std::runtime_error(method + ": chromium has gone");
    if (n > 0) pending_.append(buffer, static_cast<size_t>(n));
  }
}

void HeadlessBrowser::open(const std::string& url) {
  const nlohmann::json target = call("Target.createTarget", {{"url", "about:blank"}}, false);
  const nlohmann::json attached = call(
      "Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
  // Has to be set before Page.navigate, which is sent with this session. A later open replaces it,
  // and page commands then go to the newer tab.
  session_ = attached["sessionId"].get<std::string>();
  call("Page.navigate", {{"url", url}});
}

nlohmann::json HeadlessBrowser::evaluate(const std::string& expression) {
  const nlohmann::json result = call(
      "Runtime.evaluate",
      {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (result.contains("exceptionDetails")) {
    throw std::runtime_error(expression + ": " + result["exceptionDetails"].dump());
  }
  // An expression that yields undefined has no "value" and comes back as JSON null.
  return result["result"].value("value", nlohmann::json());
}

bool HeadlessBrowser::wait_until(const std::string& expression,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      // Only a JSON true counts: an expression that gives 1 or a text keeps the loop going.
      if (evaluate(expression) == true) return true;
    } catch (const std::runtime_error&) {
      // The page may still be loading; its objects come later.
    }
    // Checked after evaluating, so the expression is tried at least once even with a time-out of
    // 0. A single evaluate may itself wait up to ANSWER_WAIT, so the return can come later than
    // the time-out.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::string HeadlessBrowser::screenshot_png() {
  // The whole page, however tall, rather than the window.
  const nlohmann::json size = call("Page.getLayoutMetrics")["cssContentSize"];
  const nlohmann::json clip = {{"x", 0}, {"y", 0}, {"width", size["width"]},
                               {"height", size["height"]}, {"scale", 1}};
  const nlohmann::json result = call(
      "Page.captureScreenshot",
      {{"format", "png"}, {"clip", clip}, {"captureBeyondViewport", true}});
  return base64_decode(result["data"].get<std::string>());
}

}  // namespace testing_fakes
