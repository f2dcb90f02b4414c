/*
 * Tests the file helpers: replace_file writes new contents to a temporary beside the target and
 * renames it into place, and the folder helpers flush a folder's entries to disk. Two test seams
 * inject failures: one runs on the temporary before the rename, and the other replaces the folder
 * flush with record_flush, which logs each folder asked and fails the one named by failing. Tests
 * count directory entries afterwards to show no temporary is left. The FolderFlushes fixture
 * installs the flush seam for each test and removes it on teardown, because the globals it reads
 * are shared.
 */
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Counts every entry in dir, hidden ones included, without recursing; 1 means only the target
// remains.
std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFile, ReplacesWholeAndLeavesOnlyTheTarget) {
  TempDir dir;
  // The old contents are longer than the new, so a write in place that did not truncate would
  // leave a tail; reading exactly "new" shows the file was replaced whole.
  write_file(dir / "state.json", "old contents that are longer");
  ASSERT_TRUE(base::replace_file(dir / "state.json", "new"));
  EXPECT_EQ(read_file(dir / "state.json"), "new");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, FailureBeforeRenameKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  write_file(dir / "state.json", "old");
  // The seam sees the temporary while it still exists, and its failure becomes replace_file's
  // result.
  base::set_replace_fault_for_testing([](const std::filesystem::path& temporary) -> base::Status {
    EXPECT_TRUE(std::filesystem::exists(temporary));
    return base::fail("disk full");
  });
  auto result = base::replace_file(dir / "state.json", "new");
  // The seam is global, so it is cleared before any ASSERT can end the test early and leave it set
  // for later tests.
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
  // The text carries the system's wording plus an "os error" number, as the missing-folder test
  // shows in full.
  EXPECT_NE(result.error().find("os error"), std::string::npos);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, NoReplaceRefusesAnExistingTarget) {
  TempDir dir;
  write_file(dir / "report.pdf", "someone else's");
  // no_replace refuses when the target exists and leaves it untouched, yet still creates a file
  // that does not exist yet.
  auto result = base::replace_file(dir / "report.pdf", "ours", {.no_replace = true});
  ASSERT_FALSE(result);
  EXPECT_EQ(read_file(dir / "report.pdf"), "someone else's");
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_TRUE(base::replace_file(dir / "new.pdf", "ours", {.no_replace = true}));
}

TEST(AtomicFile, ExactModeIgnoresUmask) {
  TempDir dir;
  // exact_mode gives 0600 whatever the process umask is; the check masks st_mode down to its
  // permission bits.
  ASSERT_TRUE(base::replace_file(dir / "private", "secret", {.mode = 0600, .exact_mode = true}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, MissingFolderFailsWithOsText) {
  TempDir dir;
  auto result = base::replace_file(dir / "missing" / "file", "x");
  ASSERT_FALSE(result);
  // The text is the system's wording for ENOENT followed by its number in parentheses.
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

// The folders asked to flush while the seam is set, and the one that fails.
std::vector<std::filesystem::path> flushed;
// An empty path never equals a real folder, so while it is empty no flush fails.
std::filesystem::path failing;
int failing_error = 0;

// Stands in for the folder flush: records each folder and returns an errno-style code, 0 for
// success and failing_error for the chosen folder.
int record_flush(const std::filesystem::path& folder) {
  flushed.push_back(folder);
  return folder == failing ? failing_error : 0;
}

template <class Result>
std::string error_of(const Result& result) {
  // Turns a result into "flushed" or its error text, so tables can compare one string.
  return result ? "flushed" : result.error();
}

struct FolderFlushes : ::testing::Test {
  TempDir dir;
  // Resolved with canonical, so the recorded paths, including the one named for a descriptor,
  // compare equal to it.
  std::filesystem::path root = std::filesystem::canonical(dir.path());

  // Clears the shared log and the failing folder, so nothing carries over from an earlier test.
  FolderFlushes() {
    flushed.clear();
    failing.clear();
    base::set_folder_sync_fault_for_testing(record_flush);
  }
  ~FolderFlushes() override { base::set_folder_sync_fault_for_testing(nullptr); }
};

TEST_F(FolderFlushes, AFailedFlushIsReportedUnlessTheFileSystemCannotFlushFolders) {
  // EINVAL counts as success, as from a file system that cannot flush folders; EIO and ENOSPC come
  // back as os-error text.
  const std::pair<int, const char*> table[] = {
      {0, ""}, {EINVAL, ""}, {EIO, "Input/output error (os error 5)"}, {ENOSPC, "No space left on device (os error 28)"}};
  for (const auto& [error, text] : table) {
    failing = root;
    failing_error = error;
    auto fd = base::UniqueFd::open(root, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd);
    // Both the path form and the descriptor form are checked, so four rows give eight recorded
    // flushes.
    for (const auto& result : {base::sync_folder(root), base::sync_folder_at(fd->get())})
      EXPECT_EQ(error_of(result), *text ? text : "flushed") << error;
  }
  EXPECT_EQ(flushed, std::vector<std::filesystem::path>(8, root)) << "the descriptor is named by its folder";
  EXPECT_EQ(error_of(base::sync_folder(root / "missing")), "No such file or directory (os error 2)");
}

TEST_F(FolderFlushes, EachNewFolderIsFlushedIntoItsParent) {
  // Making a/b/c flushes each new folder into its parent: root for a, a for b, and b for c, three
  // flushes in creation order.
  auto made = base::make_folders(root / "a" / "b" / "c", 0700);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(flushed, (std::vector<std::filesystem::path>{root, root / "a", root / "a" / "b"}));
  struct stat status {};
  ASSERT_EQ(::stat((root / "a/b/c").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  flushed.clear();
  made = base::make_folders(root / "a" / "b" / "c");
  ASSERT_TRUE(made);
  // The result is false when every folder already existed.
  EXPECT_FALSE(*made);
  EXPECT_TRUE(flushed.empty()) << "nothing new, nothing to flush";

  // A folder whose entry did not reach the disk is taken away again, so
  // the next call makes it anew and flushes it, instead of finding it there
  // and writing into it unflushed. What was flushed before it stays.
  failing = root / "a";
  failing_error = EIO;
  // Making a/d/e: d's entry goes into a, whose flush fails with EIO, so d is removed and e is
  // never made, while a and root stay.
  EXPECT_EQ(error_of(base::make_folders(root / "a" / "d" / "e")), "Input/output error (os error 5)");
  EXPECT_FALSE(std::filesystem::exists(root / "a" / "d"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "a"));
  failing.clear();
  flushed.clear();
  made = base::make_folders(root / "a" / "d" / "e");
  ASSERT_TRUE(made && *made);
  // With the fault cleared, d is made again and flushed into a, then e into d.
  EXPECT_EQ(flushed, (std::vector<std::filesystem::path>{root / "a", root / "a" / "d"}));
  failing = root / "a";
  // EINVAL on a's flush is taken as a file system that cannot flush folders, so f is made and
  // kept.
  failing_error = EINVAL;
  EXPECT_TRUE(base::make_folders(root / "a" / "f"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "f"));

  write_file(root / "file", "x");
  // A path through a regular file fails with the system's not-a-directory text.
  EXPECT_EQ(error_of(base::make_folders(root / "file" / "inside")), "Not a directory (os error 20)");
}

}  // namespace
