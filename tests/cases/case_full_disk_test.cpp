// case_create on real file systems that run out of room: a full tmpfs,
// where folders take no room, so the case's folders are made and its
// manifest is not, and an ext4 on a loop device with its last 4 KiB free,
// so the case folder is made and nothing inside it. A creation that fails
// leaves nothing behind and the same name can be created once there is
// room; a case made whole is answered as made even when the recent cases,
// on another disk, cannot be written.
#include <functional>

#include "case_fixture.hpp"
#include "cases/case_folder.hpp"
#include "cases/case_path.hpp"
#include "cases/checkpoint.hpp"
#include "cases/recents.hpp"
#include "support/small_disk.hpp"

namespace {

using namespace case_test;

// Runs `test` on a small tmpfs and a small ext4 mounted under `folder`, with
// the kind's name and the bytes to leave free when filling it; answers why
// a kind could not be mounted here, empty when both were.
using OnDisk = std::function<void(const std::string& kind, const fs::path& disk, std::size_t leave)>;
std::string on_small_disks(const fs::path& folder, const OnDisk& test) {
  std::string missing;
  fs::create_directories(folder / "tmpfs");
  if (auto tmpfs = test_support::SmallTmpfs::make(folder / "tmpfs", 2 << 20)) {
    SCOPED_TRACE("tmpfs");
    test("tmpfs", (*tmpfs)->path(), 0);
  } else {
    missing += "no tmpfs of our own here: " + tmpfs.error() + ". ";
  }
  fs::create_directories(folder / "ext4");
  if (auto ext4 = test_support::SmallDisk::make(folder / "ext4", 8 << 20)) {
    SCOPED_TRACE("ext4");
    test("ext4", (*ext4)->path(), 4096);
  } else {
    missing += "no ext4 on a loop device here: " + ext4.error() + ".";
  }
  return missing;
}

// The case `info` is whole in `folder`: its seven folders, lock file and manifest.
void expect_whole(const fs::path& folder, const cases::CaseInfo& info) {
  for (auto sub : cases::case_folders) EXPECT_TRUE(fs::is_directory(folder / sub)) << sub;
  EXPECT_TRUE(fs::is_regular_file(folder / cases::lock_path));
  auto root = cases::open_folder(folder);
  ASSERT_TRUE(root) << root.error();
  auto manifest = cases::read_manifest(root->get());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->id, info.id);
  EXPECT_EQ(manifest->name, info.name);
}

using CaseFullDiskTest = CaseFixture;

TEST_F(CaseFullDiskTest, ACreationThatRunsOutOfRoomLeavesNothingAndCanBeRetried) {
  auto missing = on_small_disks(temp / "disks", [&](const std::string&, const fs::path& disk, std::size_t leave) {
    const fs::path matters = disk / "matters";
    fs::create_directory(matters);
    auto picked = cases::case_pick_parent(main_page, state, picks(matters));
    ASSERT_TRUE(picked && *picked);
    const std::string token = (*picked)->token;

    test_support::fill_up(disk / "filler", leave);
    auto refused = cases::case_create(main_page, state, token, "Doe");
    ASSERT_FALSE(refused) << "made on a full disk";
    EXPECT_NE(refused.error().find("No space left on device"), std::string::npos) << refused.error();
    EXPECT_EQ(snapshot(matters), (std::map<std::string, std::string>{})) << "left behind";

    fs::remove(disk / "filler");
    auto made = cases::case_create(main_page, state, token, "Doe");
    ASSERT_TRUE(made) << "once there is room again: " << made.error();
    expect_whole(matters / "Doe", *made);
    ASSERT_TRUE(cases::case_close(main_page, state, made->token));
    auto opened = cases::open_root(matters / "Doe", state);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(cases::case_close(main_page, state, opened->token));
  });
  if (!missing.empty()) GTEST_SKIP() << missing;
}

// The list keeps its old bytes, and the new case is open under its token.
TEST_F(CaseFullDiskTest, ACaseMadeWholeIsMadeWhenTheRecentCasesCannotBeWritten) {
  auto missing = on_small_disks(temp / "disks", [&](const std::string& kind, const fs::path& disk, std::size_t) {
    cases::CaseState on_disk(disk / "settings");
    const fs::path matters = parent / kind;
    fs::create_directory(matters);
    auto picked = cases::case_pick_parent(main_page, on_disk, picks(matters));
    ASSERT_TRUE(picked && *picked);
    const std::string token = (*picked)->token;
    auto earlier = cases::case_create(main_page, on_disk, token, "Roe");
    ASSERT_TRUE(earlier) << earlier.error();
    ASSERT_TRUE(cases::case_close(main_page, on_disk, earlier->token));
    const auto list = snapshot(disk / "settings");

    test_support::fill_up(disk / "filler");
    auto made = cases::case_create(main_page, on_disk, token, "Doe");
    ASSERT_TRUE(made) << made.error();
    expect_whole(matters / "Doe", *made);
    EXPECT_TRUE(cases::case_index(main_page, on_disk, made->token)) << "not open";
    EXPECT_EQ(snapshot(disk / "settings"), list);

    EXPECT_TRUE(cases::case_close(main_page, on_disk, made->token));
  });
  if (!missing.empty()) GTEST_SKIP() << missing;
}

}  // namespace
