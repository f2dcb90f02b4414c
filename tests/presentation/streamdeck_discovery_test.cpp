/*
 * Tests for streamdeck_discovery::publish, which writes a discovery file into a private folder by
 * way of a temporary file and a rename. Each test builds its files under a TempDir, calls publish,
 * and then checks the result, the file contents, the permission bits and the exact set of names
 * left in the folder. The Umask guard and the fault hook both change state shared by the whole
 * process, so each one is undone when its test finishes.
 */
#include "presentation/streamdeck_discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Uses lstat, so a symlink reports its own mode and not its target's. Masking with 07777 drops the
// file-type bits, so a regular file with mode 0100600 gives 0600.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// Restores the process umask when a test ends.
struct Umask {
  // umask returns the old mask, which is saved here so the destructor can put it back.
  explicit Umask(mode_t mask) : previous(::umask(mask)) {}
  ~Umask() { ::umask(previous); }
  mode_t previous;
};

TEST(Publish, CreatesPrivateFolderAndFileWhateverTheUmask) {
  TempDir dir;
  // With a zero umask nothing is masked off, so the 0600 and 0700 checks only pass if publish sets
  // those bits itself.
  Umask open_mask(0);
  auto target = dir / "outer" / "streamdeck" / "discovery.json";
  ASSERT_TRUE(streamdeck_discovery::publish(target, R"({"port":1})"));
  EXPECT_EQ(read_file(target), R"({"port":1})");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_EQ(mode_of(dir / "outer"), 0777u);  // ancestors keep the default bits
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"discovery.json"});
}

TEST(Publish, ReplacesExistingTargetAndTightensTheFolder) {
  TempDir dir;
  auto folder = dir / "streamdeck";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  write_file(folder / "discovery.json", "an older and longer discovery file");
  ::chmod((folder / "discovery.json").c_str(), 0644);
  // A leftover temporary from an earlier run must survive, because publish removes only the
  // temporary it created.
  write_file(folder / ".tmpAbC123", "left by an interrupted run");

  ASSERT_TRUE(streamdeck_discovery::publish(folder / "discovery.json", "new"));
  EXPECT_EQ(read_file(folder / "discovery.json"), "new");
  EXPECT_EQ(mode_of(folder / "discovery.json"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(read_file(folder / ".tmpAbC123"), "left by an interrupted run");
  EXPECT_EQ(names_in(folder), (std::set<std::string>{".tmpAbC123", "discovery.json"}));
}

TEST(Publish, RefusesALinkInPlaceOfTheFolderAndWritesNothingThroughIt) {
  TempDir dir;
  fs::create_directory(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0755);
  // The folder's place is taken by a link to a real directory, so publish must refuse it rather
  // than follow it. The checks below confirm that nothing was written into the linked directory
  // and that its mode was not tightened.
  fs::create_directory_symlink(dir / "elsewhere", dir / "streamdeck");

  auto result = streamdeck_discovery::publish(dir / "streamdeck" / "discovery.json", "secret");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Stream Deck discovery must use a real local directory");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0755u);
}

TEST(Publish, DanglingLinkOrFileInPlaceOfTheFolderIsAnOsError) {
  TempDir dir;
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  write_file(dir / "plain", "not a folder");
  // Both cases fail in a system call, so the message carries "os error" rather than the text used
  // for a link to a real directory.
  for (const char* name : {"dangling", "plain"}) {
    auto result = streamdeck_discovery::publish(dir / name / "discovery.json", "secret");
    ASSERT_FALSE(result) << name;
    EXPECT_NE(result.error().find("os error"), std::string::npos) << result.error();
  }
  // Publish must not create the directory that the dangling link points to.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(Publish, PathWithoutAFolderIsRefused) {
  // Neither path has a parent folder, because "/" is the root and a bare file name has no
  // directory part.
  for (const char* path : {"/", "discovery.json"}) {
    auto result = streamdeck_discovery::publish(path, "secret");
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), "Missing Stream Deck directory");
  }
}

TEST(Publish, FailureBeforeTheRenameKeepsTheTargetAndRemovesTheTemporary) {
  TempDir dir;
  auto target = dir / "streamdeck" / "discovery.json";
  ASSERT_TRUE(streamdeck_discovery::publish(target, "old"));
  // The hook runs after the temporary is fully written and before the rename. Returning a failure
  // here stands in for a full disk.
  streamdeck_discovery::set_publish_fault_for_testing([](const fs::path& temporary) -> base::Status {
    EXPECT_EQ(read_file(temporary), "new");
    EXPECT_EQ(temporary.filename().string().size(), 10u);  // ".tmp" and 6 characters
    return base::fail("No space left on device");
  });
  auto result = streamdeck_discovery::publish(target, "new");
  streamdeck_discovery::set_publish_fault_for_testing(nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No space left on device");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"discovery.json"});
}

TEST(Publish, RenameFailureLeavesNoTemporary) {
  TempDir dir;
  auto target = dir / "streamdeck" / "discovery.json";
  // The target is a non-empty directory, so the rename fails, and the temporary must still be
  // cleaned up.
  fs::create_directories(target / "child");  // a non-empty folder cannot be renamed over
  auto result = streamdeck_discovery::publish(target, "new");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("os error"), std::string::npos);
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"discovery.json"});
}

TEST(Publish, ReaderSeesOnlyWholeContents) {
  TempDir dir;
  auto target = dir / "streamdeck" / "discovery.json";
  // The two contents differ in both length and letter, so a partial file or a mix of old and new
  // never equals either one.
  const std::string first(64 * 1024, 'a'), second(96 * 1024, 'b');
  ASSERT_TRUE(streamdeck_discovery::publish(target, first));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto seen = read_file(target);
      if (seen != first && seen != second) ++torn;
    }
  });
  // Alternating between the contents means every publish truly replaces the file while the reader
  // thread keeps reading it.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(streamdeck_discovery::publish(target, i % 2 ? first : second));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
