#include "platform/app_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(AppPaths, FollowsTheXdgRule) {
  EXPECT_EQ(platform::app_data_dir_for("/x/data", "/home/u").value(), "/x/data/com.brevimark.desktop");
  EXPECT_EQ(platform::app_data_dir_for("", "/home/u").value(), "/home/u/.local/share/com.brevimark.desktop");
  EXPECT_EQ(platform::app_data_dir_for("relative", "/home/u").value(),
            "/home/u/.local/share/com.brevimark.desktop");
  EXPECT_EQ(platform::app_data_dir_for(nullptr, nullptr).error(), "Application data folder unavailable");
}

TEST(AppPaths, CreatesTheFolderOnceAndKeepsItsAnswer) {
  auto first = platform::app_data_dir();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::filesystem::is_directory(*first));
  EXPECT_EQ(first->filename(), "com.brevimark.desktop");
  ::setenv("XDG_DATA_HOME", "/elsewhere", 1);
  EXPECT_EQ(platform::app_data_dir().value(), *first);
}

}  // namespace
