// GoogleTest glue for the sandbox, kept apart so the library need not link
// GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/sandbox.h"
#include "testing/skip_or_fail.h"
#include "testing/test_ca.h"

namespace testing_fakes {

// "Suite.Name" of the running test: the filter that reruns just this test.
inline std::string current_test_filter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Reruns the running test inside the sandbox, or skips it, saying why, where
// the namespaces cannot be made here (under CI: fails).
inline void rerun_in_sandbox_or_skip() {
  const std::string reason = sandbox_unavailable_reason();
  if (!reason.empty()) SKIP_OR_FAIL_IN_CI("sandbox: " << reason);
  EXPECT_EQ(rerun_in_sandbox(current_test_filter()), 0);
}

// For every test that needs the sandbox: outside it, reruns the running test
// inside it (or skips it, saying why, where it cannot be made: not root, no
// unshare) and returns false, and the test returns; inside, returns true, and
// the test goes on with setup_sandbox.
inline bool enter_sandbox() {
  if (in_sandbox()) return true;
  rerun_in_sandbox_or_skip();
  return false;
}

// For a test that talks to the fake YouTube: as enter_sandbox, returning
// nullopt outside the sandbox; inside, serves www.youtube.com on loopback
// with a test CA made in `dir` and trusted by the whole namespace, and
// returns its certificates.
inline std::optional<TestCertificates> enter_youtube_sandbox(const std::string& dir) {
  if (!enter_sandbox()) return std::nullopt;
  TestCertificates certs = make_test_certificates(dir);
  setup_sandbox("127.0.0.1 localhost\n127.0.0.1 www.youtube.com\n", certs.ca_cert);
  return certs;
}

}  // namespace testing_fakes
