// Skipping a case that the machine cannot run. A CI machine (CI set in the
// environment) is set up to run every case, so there a skip would hide a
// broken set-up and fails instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace testing_fakes {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string_view(ci) != "0" &&
         std::string_view(ci) != "false";
}

}  // namespace testing_fakes

// Skips the running test saying why, or fails it so under CI. Returns from
// the calling function, as GTEST_SKIP does.
#define SKIP_OR_FAIL_IN_CI(why)                                            \
  do {                                                                    \
    if (::testing_fakes::in_ci()) {                                       \
      GTEST_FAIL() << "CI runs every case, but this one cannot: " << why; \
    } else {                                                              \
      GTEST_SKIP() << why;                                                \
    }                                                                     \
  } while (0)
