/*
 * Checks that raise_open_file_limit lifts the soft open-file limit to the hard one and leaves the
 * hard one alone; first lowering the soft limit to 256 makes the rise visible.
 */
#include "platform/file_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

TEST(FileLimit, TheSoftLimitRisesToTheHardOne) {
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max > 256) {
    struct rlimit lowered{256, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ASSERT_TRUE(platform::raise_open_file_limit());
  struct rlimit after;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

}  // namespace
