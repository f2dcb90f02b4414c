#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFile, ReplacesWholeAndLeavesOnlyTheTarget) {
  TempDir dir;
  write_file(dir / "state.json", "old contents that are longer");
  ASSERT_TRUE(base::replace_file(dir / "state.json", "new"));
  EXPECT_EQ(read_file(dir / "state.json"), "new");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, FailureBeforeRenameKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  write_file(dir / "state.json", "old");
  base::set_replace_fault_for_testing([](const std::filesystem::path& temporary) -> base::Status {
    EXPECT_TRUE(std::filesystem::exists(temporary));
    return base::fail("disk full");
  });
  auto result = base::replace_file(dir / "state.json", "new");
  base::set_replace_fault_for_testing(nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "disk full");
  EXPECT_EQ(read_file(dir / "state.json"), "old");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, RenameFailureRemovesTemporary) {
  TempDir dir;
  std::filesystem::create_directory(dir / "target");
  std::filesystem::create_directory(dir / "target" / "child");  // rename over a non-empty folder fails
  auto result = base::replace_file(dir / "target", "bytes");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("os error"), std::string::npos);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, NoReplaceRefusesAnExistingTarget) {
  TempDir dir;
  write_file(dir / "report.pdf", "someone else's");
  auto result = base::replace_file(dir / "report.pdf", "ours", {.no_replace = true});
  ASSERT_FALSE(result);
  EXPECT_EQ(read_file(dir / "report.pdf"), "someone else's");
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_TRUE(base::replace_file(dir / "new.pdf", "ours", {.no_replace = true}));
}

TEST(AtomicFile, ExactModeIgnoresUmask) {
  TempDir dir;
  ASSERT_TRUE(base::replace_file(dir / "private", "secret", {.mode = 0600, .exact_mode = true}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, MissingFolderFailsWithOsText) {
  TempDir dir;
  auto result = base::replace_file(dir / "missing" / "file", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

}  // namespace
