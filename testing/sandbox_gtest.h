// GoogleTest glue for the sandbox, kept apart so the library need not link
// GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_fakes {

// "Suite.Name" of the running test: the filter that reruns just this test.
inline std::string current_test_filter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace testing_fakes
