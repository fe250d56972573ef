/*
 * Runs the test program again under unshare, in mount and network namespaces of its own, and there
 * lays test files over system ones. The launching side probes whether this works, then starts its
 * own executable with an environment marker that holds the launcher's namespace names. The inner
 * side uses the marker both as the sign that it is inside and to check that its namespaces differ
 * before it mounts anything.
 */
#include "testing/sandbox.h"

#include <net/if.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "testing/child_process.h"
#include "testing/unique_fd.h"

namespace testing_fakes {
namespace {

constexpr char MARKER[] = "LEDBRIDGE_TEST_SANDBOX";
constexpr char UNSHARE[] = "/usr/bin/unshare";

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error("sandbox: " + what + ": " + std::strerror(errno));
}

// readlink writes no terminating NUL, so the text is built from the length it returns.
std::string read_link(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n < 0) fail_errno("readlink " + path);
  return std::string(target, static_cast<size_t>(n));
}

// e.g. "mnt:[4026531841] net:[4026531840]".
std::string namespaces() {
  return read_link("/proc/self/ns/mnt") + " " + read_link("/proc/self/ns/net");
}

// Guards the host: the bind mounts below must never land in the launcher's
// namespaces, whose names the marker carries. (/proc/1 may be unreadable.)
void require_private_namespaces() {
  // The callers check in_sandbox() first; without the marker getenv gives null, from which no
  // string can be built.
  const std::string launcher = std::getenv(MARKER);
  const std::string mine = namespaces();
  // Each half is looked up by itself, so sharing just one namespace is enough to refuse. With a
  // launcher "mnt:[11] net:[12]" and "mnt:[21] net:[12]" here, the second half is found and this
  // throws.
  const size_t split = mine.find(' ');
  if (launcher.find(mine.substr(0, split)) != std::string::npos ||
      launcher.find(mine.substr(split + 1)) != std::string::npos) {
    throw std::runtime_error("sandbox: namespaces " + mine +
                             " are the launcher's; refusing to set up");
  }
}

void bring_loopback_up() {
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) fail_errno("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first, so that setting the two below keeps the others.
  if (ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) fail_errno("SIOCGIFFLAGS lo");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) fail_errno("SIOCSIFFLAGS lo");
}

void bind_over(const std::string& source, const std::string& target) {
  struct stat info;
  // A bind mount needs a target that exists. Checking it separately tells a missing target from a
  // missing source, which mount reports with the same errno.
  if (stat(target.c_str(), &info) != 0) fail_errno("cannot bind over " + target);
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    fail_errno("bind " + source + " over " + target);
  }
}

}  // namespace

std::string sandbox_unavailable_reason() {
  // Worked out once per process, since the probe starts a child; later calls return the same text.
  static const std::string reason = []() -> std::string {
    if (geteuid() != 0) return "needs root for network namespaces of its own";
    if (access(UNSHARE, X_OK) != 0) return std::string("needs ") + UNSHARE + " (util-linux)";
    try {
      // Being root is not enough everywhere, in a container for example, so the real command is
      // tried on /bin/true.
      ChildProcess probe(UNSHARE, {"--mount", "--net", "/bin/true"});
      const auto status = probe.wait(std::chrono::seconds(30));
      if (!status) return "unshare --mount --net did not end within 30 s";
      if (!status->exited_with(0)) {
        return "unshare --mount --net fails here (" + to_string(*status) + "): " +
               probe.stderr_text();
      }
      return "";
    } catch (const std::exception& e) {
      return std::string("unshare --mount --net cannot start: ") + e.what();
    }
  }();
  return reason;
}

bool sandbox_available() { return sandbox_unavailable_reason().empty(); }

bool in_sandbox() {
  const char* value = std::getenv(MARKER);
  return value && *value;
}

int rerun_self_in_sandbox(const std::vector<std::string>& args,
                          std::string* output) {
  if (in_sandbox()) throw std::runtime_error("sandbox: already inside");
  // Resolved here: under unshare, /proc/self/exe would name unshare itself.
  std::vector<std::string> command = {"--mount", "--net", read_link("/proc/self/exe")};
  command.insert(command.end(), args.begin(), args.end());
  ChildProcess run(UNSHARE, command, "", {{MARKER, namespaces()}});
  run.close_stdin();
  const auto status = run.wait(std::chrono::minutes(5));
  // Output is passed on before the status is judged, so a run that hung or was killed still shows
  // how far it came.
  const std::string out = run.stdout_text();
  std::cout << out << std::flush;
  std::cerr << run.stderr_text() << std::flush;
  if (output) *output = out;
  if (!status) throw std::runtime_error("sandbox: run did not end within five minutes");
  if (status->signaled) throw std::runtime_error("sandbox: run ended by " + to_string(*status));
  return status->code;
}

int rerun_in_sandbox(const std::string& gtest_filter) {
  std::string out;
  const int code = rerun_self_in_sandbox({"--gtest_filter=" + gtest_filter}, &out);
  // GoogleTest ends with 0 when a filter matches nothing, so a mistyped filter would otherwise
  // count as a pass.
  if (code == 0 && out.find("[==========] 0 tests from") != std::string::npos) {
    throw std::runtime_error("sandbox: filter " + gtest_filter + " matched no test");
  }
  return code;
}

void setup_sandbox(const std::string& hosts_content,
                   const std::string& ca_bundle_path) {
  if (!in_sandbox()) {
    throw std::runtime_error("sandbox: setup_sandbox called outside the sandbox");
  }
  require_private_namespaces();
  // Must come before the bind mounts: under a shared mount they could spread to the launcher's
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail_errno("make / private");
  }
  bring_loopback_up();

  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ledbridge-hosts-XXXXXX";
  // mkstemp writes the final name over the X's, so it needs a writable buffer that ends in NUL.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd file(mkstemp(name.data()));
  if (!file.valid()) fail_errno("mkstemp " + pattern);
  const std::string hosts_path = name.data();
  // The mount keeps the file alive; unlinking now leaves nothing behind.
  struct Unlink {
    // Removed on return and on a throw alike, but not earlier, because bind_over needs the path to
    // exist.
    std::string path;
    ~Unlink() { unlink(path.c_str()); }
  } unlink_later{hosts_path};
  // mkstemp creates the file with mode 0600, while /etc/hosts has to be readable for processes of
  // other users too.
  if (fchmod(file.get(), 0644) != 0) fail_errno("fchmod " + hosts_path);
  for (size_t done = 0; done < hosts_content.size();) {
    const ssize_t n = write(file.get(), hosts_content.data() + done,
                            hosts_content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("write " + hosts_path);
    done += static_cast<size_t>(n);
  }
  bind_over(hosts_path, "/etc/hosts");
  if (!ca_bundle_path.empty()) {
    bind_over(ca_bundle_path, "/etc/ssl/certs/ca-certificates.crt");
  }
}

void isolate_wineserver(const std::string& wine_prefix) {
  if (!in_sandbox()) {
    throw std::runtime_error("sandbox: isolate_wineserver called outside the sandbox");
  }
  require_private_namespaces();
  // Debian's Wine names its server folder in the prefix's file "wineserver"
  // ("wine-XXXXXX" under /tmp); upstream Wine uses /tmp/.wine-UID.
  std::string dir = "/tmp/.wine-" + std::to_string(getuid());
  std::ifstream name_file(wine_prefix + "/wineserver");
  std::string name;
  // The name becomes part of a path, so one that is empty or could lead out of /tmp is ignored:
  // "wine-Ab12Cd" gives /tmp/wine-Ab12Cd, while "../etc" keeps the default.
  if (std::getline(name_file, name) && !name.empty() &&
      name.find('/') == std::string::npos && name != "." && name != "..") {
    dir = "/tmp/" + name;
  }
  // A folder that exists already is fine: the empty tmpfs covers it, which hides the socket of a
  // wineserver outside, and only in this mount namespace.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail_errno("mkdir " + dir);
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0700") != 0) {
    fail_errno("tmpfs over " + dir);
  }
}

}  // namespace testing_fakes
