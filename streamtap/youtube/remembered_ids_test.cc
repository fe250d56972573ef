#include "streamtap/youtube/remembered_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace youtube {
namespace {

TEST(RememberedIdsTest, StayBoundedAndForgetTheOldestFirst) {
  RememberedIds ids(1000);
  for (int i = 0; i < 50000; ++i) {
    ASSERT_TRUE(ids.add("id-" + std::to_string(i), 1000000 + (i % 7 == 0 ? -i : i)));
    ASSERT_FALSE(ids.add("id-" + std::to_string(i), 5));
    ASSERT_LE(ids.size(), 1000u);
    if (i % 997 == 0) {
      // Exactly the last 1000 are held, whatever the table's probing did.
      for (int j = std::max(0, i - 1100); j <= i; ++j) {
        ASSERT_EQ(ids.contains("id-" + std::to_string(j)), j > i - 1000) << i << " " << j;
      }
    }
  }
  // The earliest timestamp among those held, not the first added.
  long long oldest = 0;
  for (int i = 49000; i < 50000; ++i) {
    const long long stamp = 1000000 + (i % 7 == 0 ? -i : i);
    oldest = oldest == 0 ? stamp : std::min(oldest, stamp);
  }
  EXPECT_EQ(ids.oldest_timestamp(), oldest);
  EXPECT_EQ(RememberedIds(10).oldest_timestamp(), 0);
}

}  // namespace
}  // namespace youtube
