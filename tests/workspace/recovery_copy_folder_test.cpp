// The folder of a new recovery copy, made by the first write that names
// it: first writes at the same moment, and a making cut short at each of
// its system calls, by a failure or by the end of the process; makings
// that lose or fail on a FUSE mount.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "base/uuid.hpp"
#include "support/folder_flush.hpp"
#include "support/fuse_mount.hpp"
#include "support/temp_dir.hpp"
#include "workspace/recovery_copies.hpp"
#include "workspace_fixture.hpp"

namespace {

using namespace workspace_test;
using test_support::write_file;
namespace wf = workspace_files;

constexpr const char* copy_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr const char* copy_index = R"({"format":"brevimark-recovery-v1","caseId":"c"})";

std::string record(int n) { return "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f" + std::to_string(n) + ".bin"; }

const std::map<std::string, std::string> made_copy = {
    {copy_id, "dir"}, {std::string(copy_id) + "/.brevimark-recovery", "file:brevimark-recovery-v1"}};

class CopyFolder : public WorkspaceFixture {
 protected:
  fs::path root = recovery_folder();

  ~CopyFolder() override { wf::set_copy_fault_for_testing(nullptr); }

  // Everything the page does with a copy works: a record is written into
  // it, the list shows it complete, and it is removed, leaving the
  // recovery-copies folder empty.
  void expect_usable(const std::string& id) {
    auto index = write("recovery", "workspace", "index.json", copy_index, id);
    ASSERT_TRUE(index) << index.error();
    auto listed = wf::workspace_recovery_list(main_page, files);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u) << listed->dump();
    EXPECT_EQ((*listed)[0]["id"], id);
    EXPECT_EQ((*listed)[0]["complete"], true);
    auto removed = wf::workspace_recovery_remove(main_page, files, id);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(listing(root), (std::map<std::string, std::string>{}));
  }
};

TEST_F(CopyFolder, FourFirstWritesAtOnceAllGoIntoOneCopy) {
  for (int round = 0; round < 50; ++round) {
    const std::string id = base::new_uuid_text();
    std::latch start(4);
    std::vector<base::Result<nlohmann::ordered_json>> begun(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        begun[i] = begin("recovery", "workspace", record(i), id);
      });
    for (auto& thread : threads) thread.join();
    for (const auto& write : begun) {
      ASSERT_TRUE(write) << "round " << round << ": " << write.error();
      ASSERT_TRUE(wf::workspace_write_abort(main_page, files, (*write)["id"]));
    }
  }
  auto listed = wf::workspace_recovery_list(main_page, files);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 50u);
  for (const auto& [name, what] : listing(root))
    EXPECT_TRUE(name.find('/') != std::string::npos || base::parse_uuid(name)) << name << " left behind";
}

// Holds every begin just before it publishes its folder, until all four
// have built one: one wins the name and the others must use its folder.
std::latch* all_built = nullptr;
int hold_before_publishing(wf::CopyStep step) {
  if (step == wf::CopyStep::publish) all_built->arrive_and_wait();
  return 0;
}

TEST_F(CopyFolder, BeginsThatLoseThePublishUseTheWinnersFolder) {
  std::latch built(4);
  all_built = &built;
  wf::set_copy_fault_for_testing(hold_before_publishing);
  std::vector<base::Result<nlohmann::ordered_json>> begun(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { begun[i] = begin("recovery", "workspace", record(i), copy_id); });
  for (auto& thread : threads) thread.join();
  wf::set_copy_fault_for_testing(nullptr);
  for (const auto& write : begun) {
    ASSERT_TRUE(write) << write.error();
    ASSERT_TRUE(wf::workspace_write_finish(main_page, files, (*write)["id"], 0));
  }
  auto entries = listing(root);
  EXPECT_EQ(entries.size(), 6u) << "the copy, its marker and four records, nothing else";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(entries[std::string(copy_id) + "/" + record(i)], "file:");
}

// The winner's folder appears just as this begin publishes its own; the
// publish either refuses the name itself or, where the file system has no
// such rename (EINVAL), by a plain rename that never replaces a folder
// with entries.
int publish_error = 0;
bool winner_appears = false;
fs::path winner;
int publish_with_winner(wf::CopyStep step) {
  if (step != wf::CopyStep::publish) return 0;
  if (winner_appears) {
    fs::create_directory(winner);
    write_file(winner / ".brevimark-recovery", "brevimark-recovery-v1");
    write_file(winner / "winner.txt", "");
  }
  return publish_error;
}

TEST_F(CopyFolder, APublishNeverReplacesTheWinnersFolder) {
  winner = root / copy_id;
  const std::pair<int, bool> table[] = {{0, true}, {EINVAL, true}, {EINVAL, false}};
  for (const auto& [error, appears] : table) {
    SCOPED_TRACE(std::to_string(error) + (appears ? " with a winner" : " alone"));
    publish_error = error;
    winner_appears = appears;
    wf::set_copy_fault_for_testing(publish_with_winner);
    auto begun = begin("recovery", "workspace", "index.json", copy_id);
    wf::set_copy_fault_for_testing(nullptr);
    ASSERT_TRUE(begun) << begun.error();
    ASSERT_TRUE(wf::workspace_write_abort(main_page, files, (*begun)["id"]));
    auto expected = made_copy;
    if (appears) expected[std::string(copy_id) + "/winner.txt"] = "file:";
    EXPECT_EQ(listing(root), expected);
    fs::remove_all(winner);
  }
}

const wf::CopyStep every_step[] = {wf::CopyStep::make_folder,  wf::CopyStep::open_folder, wf::CopyStep::create_marker,
                                   wf::CopyStep::write_marker, wf::CopyStep::sync_marker, wf::CopyStep::sync_folder,
                                   wf::CopyStep::publish,      wf::CopyStep::sync_root};

wf::CopyStep cut_at;
int kill_at_step(wf::CopyStep step) {
  if (step == cut_at) ::kill(::getpid(), SIGKILL);
  return 0;
}
int fail_at_step(wf::CopyStep step) { return step == cut_at ? EIO : 0; }

TEST_F(CopyFolder, AMakingKilledAtAnyStepLeavesNoCopyOrAUsableOne) {
  for (auto step : every_step) {
    SCOPED_TRACE("step " + std::to_string(static_cast<int>(step)));
    cut_at = step;
    EXPECT_EXIT(
        {
          wf::set_copy_fault_for_testing(kill_at_step);
          (void)begin("recovery", "workspace", "index.json", copy_id);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // A half-made folder is never listed; a published one is, as incomplete.
    auto listed = wf::workspace_recovery_list(main_page, files);
    ASSERT_TRUE(listed) << listed.error();
    if (step == wf::CopyStep::sync_root) {
      EXPECT_EQ(listing(root), made_copy);
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0]["complete"], false);
    } else {
      EXPECT_TRUE(listed->empty()) << listed->dump();
      bool left = false;
      for (const auto& [name, what] : listing(root)) left = left || (name.starts_with(".") && what == "dir");
      EXPECT_EQ(left, step != wf::CopyStep::make_folder) << "a half-made folder stays until a later making";
    }
    expect_usable(copy_id);
  }
}

TEST_F(CopyFolder, AMakingThatFailsAtAnyStepLeavesNoCopyOrAUsableOne) {
  for (auto step : every_step) {
    SCOPED_TRACE("step " + std::to_string(static_cast<int>(step)));
    cut_at = step;
    wf::set_copy_fault_for_testing(fail_at_step);
    auto begun = begin("recovery", "workspace", "index.json", copy_id);
    wf::set_copy_fault_for_testing(nullptr);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), "Input/output error (os error 5)");
    // Only a flush of the folder that holds the copy fails after the publish.
    const std::map<std::string, std::string> nothing;
    EXPECT_EQ(listing(root), step == wf::CopyStep::sync_root ? made_copy : nothing);
    expect_usable(copy_id);
  }
}

// The flush that makes the new copy's name last reaches the
// recovery-copies folder; a file system that cannot flush folders is fine.
TEST_F(CopyFolder, TheNewCopyIsFlushedIntoTheRecoveryCopiesFolder) {
  {
    test_support::FolderFlushFault fault(root, EIO);
    auto refused = begin("recovery", "workspace", "index.json", copy_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Input/output error (os error 5)");
    EXPECT_EQ(listing(root), made_copy) << "in place, but the page heard it may not last";
  }
  ASSERT_TRUE(wf::workspace_recovery_remove(main_page, files, copy_id));
  {
    test_support::FolderFlushFault fault(root, EINVAL);
    auto begun = begin("recovery", "workspace", "index.json", copy_id);
    ASSERT_TRUE(begun) << begun.error();
    ASSERT_TRUE(wf::workspace_write_abort(main_page, files, (*begun)["id"]));
  }
  ASSERT_TRUE(wf::workspace_recovery_remove(main_page, files, copy_id));
  expect_usable(copy_id);
}

}  // namespace

// On FUSE, as on NFS, a file removed while still open stays in its folder
// under a hidden name until it is closed, so a making that drops its own
// folder must have closed everything in it first, or the folder stays.
class CopyFolderOnFuse : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path source = made(dir / "source");
  fs::path root = made(dir / "mounted");
  std::optional<test_support::FuseMount> mount;

  // A machine whose kernel offers no FUSE device cannot show the fault at
  // all; one that has it must mount, or the test fails.
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
    mount.emplace(source, root);
  }
  ~CopyFolderOnFuse() override { wf::set_copy_fault_for_testing(nullptr); }

  static fs::path made(fs::path folder) {
    fs::create_directory(folder);
    return folder;
  }
  // What a making may leave behind: its folder, or a file hidden in it.
  std::vector<std::string> temporaries() {
    std::vector<std::string> names;
    for (const auto& [name, what] : listing(root)) {
      std::string last = fs::path(name).filename().string();
      if (last.starts_with(".brevimark-copy-") || last.starts_with(".fuse_hidden")) names.push_back(name);
    }
    return names;
  }
  void expect_made(const std::string& id) {
    EXPECT_EQ(listing(root / id), (std::map<std::string, std::string>{{".brevimark-recovery", "file:brevimark-recovery-v1"}}));
  }
};

TEST_F(CopyFolderOnFuse, AMakingThatLosesOrFailsLeavesNoTemporary) {
  // The copy is there already: the second making loses the publish.
  const std::string taken = base::new_uuid_text();
  ASSERT_TRUE(wf::make_copy_folder(root, taken));
  auto second = wf::make_copy_folder(root, taken);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  expect_made(taken);

  // Six makings at once, all built before any publishes: five lose.
  const std::string raced = base::new_uuid_text();
  std::latch built(6);
  all_built = &built;
  wf::set_copy_fault_for_testing(hold_before_publishing);
  std::vector<base::Status> made(6);
  {
    std::vector<std::jthread> makings;
    for (int i = 0; i < 6; ++i) makings.emplace_back([&, i] { made[i] = wf::make_copy_folder(root, raced); });
  }
  wf::set_copy_fault_for_testing(nullptr);
  for (const auto& status : made) EXPECT_TRUE(status) << status.error();
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  expect_made(raced);

  // A step after the marker is made fails.
  const std::string failed = base::new_uuid_text();
  cut_at = wf::CopyStep::sync_folder;
  wf::set_copy_fault_for_testing(fail_at_step);
  auto refused = wf::make_copy_folder(root, failed);
  wf::set_copy_fault_for_testing(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Input/output error (os error 5)");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root / failed));
}
