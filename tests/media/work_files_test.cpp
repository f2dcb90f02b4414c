// The scratch folder and the two writers that place files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "media/work_files.hpp"
#include "media/media_fixture.hpp"
#include "support/folder_flush.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace clipwright;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WorkFiles, ScratchIsPrivateAndGoesAwayWithItsFilesAndLinks) {
  test_support::TempDir parent;
  write_file(parent / "target", "kept");
  fs::path path;
  {
    auto scratch = Scratch::create_in(parent.path());
    ASSERT_TRUE(scratch) << scratch.error();
    path = scratch->path();
    EXPECT_TRUE(path.filename().string().starts_with("bmexp-"));
    EXPECT_EQ(path.filename().string().size(), 6u + 32u);
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    write_file(path / "cut-000001.mp4", "video");
    write_file(path / "encoder.log", "log");
    fs::create_symlink(parent / "target", path / "link");
    fs::create_symlink(parent / "missing", path / "dangling");
    ASSERT_EQ(::mkfifo((path / "joined-0.mp4").c_str(), 0600), 0);
    // Moving hands the folder on; only the last owner cleans it.
    Scratch moved(std::move(*scratch));
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(read_file(parent / "target"), "kept");  // a link is never followed
}

TEST(WorkFiles, ScratchWithASubfolderKeepsTheSubfolder) {
  test_support::TempDir parent;
  fs::path path;
  {
    auto scratch = Scratch::create_in(parent.path());
    ASSERT_TRUE(scratch);
    path = scratch->path();
    write_file(path / "file", "x");
    fs::create_directory(path / "sub");
    write_file(path / "sub" / "inner", "y");
  }
  EXPECT_EQ(names_in(path), std::vector<std::string>{"sub"});
  EXPECT_EQ(read_file(path / "sub" / "inner"), "y");
  EXPECT_FALSE(Scratch::create_in(parent / "missing"));
}

TEST(WorkFiles, CopyOutputPlacesANewFileAndNeverReplacesOne) {
  test_support::TempDir dir;
  CancelFlag cancel(false);
  // Larger than one piece of the copy, and not a whole number of them.
  std::string big(5'000'000, 'v');
  for (std::size_t i = 0; i < big.size(); i += 4'093) big[i] = static_cast<char>('a' + i % 26);
  write_file(dir / "final-0.mp4", big);
  fs::create_directory(dir / "out");
  ASSERT_TRUE(copy_output(dir / "final-0.mp4", dir / "out" / "Smith.mp4", cancel));
  EXPECT_EQ(read_file(dir / "out" / "Smith.mp4"), big);

  write_file(dir / "other.mp4", "other");
  auto again = copy_output(dir / "other.mp4", dir / "out" / "Smith.mp4", cancel);
  EXPECT_EQ(media_test::error_of(again), export_exists);
  EXPECT_EQ(read_file(dir / "out" / "Smith.mp4"), big);
  // A link in the way, even a dangling one, is a taken name too.
  fs::create_symlink(dir / "nowhere", dir / "out" / "Linked.mp4");
  EXPECT_EQ(media_test::error_of(copy_output(dir / "other.mp4", dir / "out" / "Linked.mp4", cancel)), export_exists);
  // A missing source: the system's text.
  EXPECT_FALSE(copy_output(dir / "absent.mp4", dir / "out" / "New.mp4", cancel));
  // No name without an extension is special, and no ".partial" is left.
  ASSERT_TRUE(copy_output(dir / "other.mp4", dir / "out" / "README", cancel));
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"Linked.mp4", "README", "Smith.mp4"}));
}

// A write-back error is reported once, to whichever flush asks first: the
// copy answers any flush that fails (here one early piece's, through the
// seam) as its failure and leaves nothing under the name or beside it. Once
// the file is in place its folder is flushed, and an export whose name may
// not survive a crash is no finished export either.
TEST(WorkFiles, CopyOutputAnswersAFailedFlushAndLeavesNothing) {
  test_support::TempDir dir;
  CancelFlag cancel(false);
  std::string big(5'000'000, 'v');  // five pieces and a part
  write_file(dir / "final-0.mp4", big);
  fs::create_directory(dir / "out");
  const fs::path target = dir / "out" / "Smith.mp4";
  struct Case {
    const char* what;
    FlushFault fault;
  } cases[] = {
      {"starting the first piece's write-back",
       [](FlushStep step, std::uint64_t from) { return step == FlushStep::write_behind && from == 0 ? EIO : 0; }},
      {"waiting for the first piece",
       [](FlushStep step, std::uint64_t from) { return step == FlushStep::wait_behind && from == 0 ? EIO : 0; }},
      {"the final sync", [](FlushStep step, std::uint64_t) { return step == FlushStep::final_sync ? EIO : 0; }},
  };
  for (const auto& c : cases) {
    set_flush_fault_for_testing(c.fault);
    auto copied = copy_output(dir / "final-0.mp4", target, cancel);
    set_flush_fault_for_testing(nullptr);
    EXPECT_EQ(media_test::error_of(copied), base::os_error_text(EIO)) << c.what;
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{}) << c.what;
    fs::remove(target);  // so one case's fault does not hide the next's
  }
  {
    test_support::FolderFlushFault failing(dir / "out", EIO);
    auto copied = copy_output(dir / "final-0.mp4", target, cancel);
    EXPECT_EQ(media_test::error_of(copied), base::os_error_text(EIO));
    EXPECT_EQ(failing.hits(), 1);
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{});
  }
  test_support::FolderFlushFault counting(dir / "out", 0);
  ASSERT_TRUE(copy_output(dir / "final-0.mp4", target, cancel));
  EXPECT_EQ(counting.hits(), 1);
  EXPECT_EQ(read_file(target), big);
}

// A source that is slow to deliver (a FIFO here) neither holds the copy at
// its open nor past a cancel: the copy takes what comes until the writer
// closes, and a cancel while it waits leaves no ".partial" behind.
TEST(WorkFiles, CopyOutputReadsASlowSourceAndStopsWhenCancelled) {
  test_support::TempDir dir;
  fs::create_directory(dir / "out");
  for (bool cancelling : {false, true}) {
    SCOPED_TRACE(cancelling ? "cancelled" : "delivered");
    const fs::path source = dir / (cancelling ? "stalled.mp4" : "slow.mp4");
    const fs::path target = dir / "out" / source.filename();
    ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
    CancelFlag cancel(false);
    auto copied = std::async(std::launch::async, [&] { return copy_output(source, target, cancel); });
    // Opens once the copy has opened its end.
    int writer = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    if (cancelling) {
      cancel.store(true);
      EXPECT_EQ(copied.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_EQ(::write(writer, "joined ", 7), 7);
      ASSERT_EQ(::write(writer, "video", 5), 5);
    }
    ::close(writer);
    auto result = copied.get();
    if (cancelling) {
      EXPECT_EQ(media_test::error_of(result), export_cancelled);
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_TRUE(result) << result.error();
      EXPECT_EQ(read_file(target), "joined video");
    }
  }
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"slow.mp4"});
}

TEST(WorkFiles, WriteNewRefusesAnExistingFile) {
  test_support::TempDir dir;
  ASSERT_TRUE(write_new(dir / "concat-0.txt", "file 'cut-000001.mp4'\n"));
  EXPECT_EQ(read_file(dir / "concat-0.txt"), "file 'cut-000001.mp4'\n");
  auto again = write_new(dir / "concat-0.txt", "other");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("File exists"), std::string::npos) << again.error();
  EXPECT_EQ(read_file(dir / "concat-0.txt"), "file 'cut-000001.mp4'\n");
  EXPECT_FALSE(write_new(dir / "missing" / "x", "x"));
}

TEST(WorkFiles, CancelledAnswersOnlyOnceTheFlagIsSet) {
  CancelFlag flag(false);
  EXPECT_TRUE(cancelled(flag));
  flag.store(true);
  EXPECT_EQ(media_test::error_of(cancelled(flag)), export_cancelled);
}

}  // namespace
