/*
 * Checks that walk_beneath refuses every path component that could leave the starting folder, and
 * that a legal walk answers the final folder and the last name even when no entry of that name
 * exists yet.
 */
#include "base/walk.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <vector>

#include "support/temp_dir.hpp"

namespace {

TEST(WalkBeneath, NoComponentLeavesTheStartingFolder) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "root/inner");
  test_support::write_file(dir / "outside.txt", "x");
  auto root = base::UniqueFd::open(dir / "root", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(root);

  // '.' and an empty component are refused as well as '..' and components holding a slash, even
  // where the resulting path would stay inside.
  const std::vector<std::vector<std::string>> refused = {
      {"..", "outside.txt"}, {"inner", "..", "..", "outside.txt"}, {".", "inner"},
      {"inner", ""},         {"../outside.txt"},                  {"inner/../..", "outside.txt"}};
  for (const auto& parts : refused) {
    auto walked = base::walk_beneath(root->get(), parts, {});
    ASSERT_FALSE(walked) << parts.front();
    EXPECT_EQ(walked.error(), "invalid path component");
  }

  auto walked = base::walk_beneath(root->get(), std::vector<std::string>{"inner", "new.txt"}, {});
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_TRUE(walked->dir);
  EXPECT_EQ(walked->name, "new.txt");
  // new.txt does not exist, so walked->status is empty while dir and name are still answered.
  EXPECT_FALSE(walked->status);
}

}  // namespace
