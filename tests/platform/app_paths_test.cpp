/*
 * Tests resolve the application data folder by the XDG rule, check that app_data_dir keeps its
 * first answer, and check that make_app_data_dir creates the folder with mode 0700 and flushes it
 * into its parent, failing on EIO and accepting EINVAL.
 */
#include "platform/app_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "support/folder_flush.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(AppPaths, FollowsTheXdgRule) {
  EXPECT_EQ(platform::app_data_dir_for("/x/data", "/home/u").value(), "/x/data/com.brevimark.desktop");
  EXPECT_EQ(platform::app_data_dir_for("", "/home/u").value(), "/home/u/.local/share/com.brevimark.desktop");
  // A relative XDG_DATA_HOME is ignored just as an empty one is.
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

// The data folder made on the first call is flushed into its parent, as
// is each folder made above it; a file system that cannot flush folders is fine.
TEST(AppPaths, TheDataFolderIsFlushedIntoItsParentWhenMade) {
  test_support::TempDir temp;
  const auto folder = temp / "share" / "com.brevimark.desktop";
  {
    // An EIO from flushing the parent fails the call with the system's error text.
    test_support::FolderFlushFault fault(temp / "share", EIO);
    auto refused = platform::make_app_data_dir(folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Input/output error (os error 5)");
  }
  std::filesystem::remove_all(temp / "share");
  test_support::FolderFlushFault fault(temp.path(), EINVAL);
  auto made = platform::make_app_data_dir(folder);
  ASSERT_TRUE(made) << made.error();
  // The answer is the canonical path of the new folder.
  EXPECT_EQ(*made, std::filesystem::canonical(folder));
  struct stat status {};
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

}  // namespace
