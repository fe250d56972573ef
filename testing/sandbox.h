// Runs one test inside private mount and network namespaces, where it may
// bind port 443, point www.youtube.com at 127.0.0.1 and make the system trust
// a test CA, without touching the host. Linux only; needs root.
#pragma once

#include <string>
#include <vector>

namespace testing_fakes {

// Why the sandbox cannot be used here (not root, no unshare, or
// `unshare --mount --net` failing), or "" when it can. Probed once per process.
std::string sandbox_unavailable_reason();

// Whether the sandbox can be used here: sandbox_unavailable_reason() is "".
bool sandbox_available();

// Whether this process is the re-run made by rerun_in_sandbox.
bool in_sandbox();

// Runs this test binary again under `unshare --mount --net` with
// --gtest_filter=gtest_filter, its output passed through to this process's
// stdout. Returns the run's exit code (0: passed). Throws std::runtime_error
// if it cannot start, if it runs past five minutes, dies by a signal, or if
// the filter matched no test.
int rerun_in_sandbox(const std::string& gtest_filter);

// Runs this program again under `unshare --mount --net` with `args`, passing
// its output through once it ends (and into *output when given). Returns its
// exit code; throws as rerun_in_sandbox does.
int rerun_self_in_sandbox(const std::vector<std::string>& args,
                          std::string* output = nullptr);

// Call only inside the sandbox (throws std::runtime_error otherwise, or on
// any failure): brings loopback up, makes all mounts private, and bind-mounts
// a file holding hosts_content over /etc/hosts and ca_bundle_path over
// /etc/ssl/certs/ca-certificates.crt (unless it is empty), the bundle that
// OpenSSL, and so libcurl, reads by default. Everything ends with the process.
void setup_sandbox(const std::string& hosts_content,
                   const std::string& ca_bundle_path);

// Call only inside the sandbox, after setup_sandbox: mounts a private folder
// over Wine's server sockets, so that Wine programs started here get a
// wineserver of their own, whose sockets live in this network namespace (a
// wineserver from outside would make their connections from the host's). It
// ends by itself a few seconds after the last of them. wine_prefix: the
// WINEPREFIX those programs run in.
void isolate_wineserver(const std::string& wine_prefix);

}  // namespace testing_fakes
