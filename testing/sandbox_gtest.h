// GoogleTest glue for the sandbox, kept apart so the library need not link
// GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/sandbox.h"
#include "testing/test_ca.h"

namespace testing_fakes {

// "Suite.Name" of the running test: the filter that reruns just this test.
inline std::string current_test_filter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// For a test that talks to the fake YouTube: outside the sandbox, reruns the
// running test inside it (a failure where that is impossible) and returns
// nullopt; inside, serves www.youtube.com on loopback with a test CA made in
// `dir` and trusted by the whole namespace, and returns its certificates.
inline std::optional<TestCertificates> enter_youtube_sandbox(const std::string& dir) {
  if (!in_sandbox()) {
    if (!sandbox_available()) {
      ADD_FAILURE() << "needs root and unshare (CI has both)";
      return std::nullopt;
    }
    EXPECT_EQ(rerun_in_sandbox(current_test_filter()), 0);
    return std::nullopt;
  }
  TestCertificates certs = make_test_certificates(dir);
  setup_sandbox("127.0.0.1 localhost\n127.0.0.1 www.youtube.com\n", certs.ca_cert);
  return certs;
}

}  // namespace testing_fakes
