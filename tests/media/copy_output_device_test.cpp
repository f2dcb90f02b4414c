// copy_output on a real device that runs out of room while an export is
// copied and then gets room again (thin-provisioned storage, a share that
// drops out for a moment): the write-back of the first pieces fails, later
// ones succeed. The kernel reports such a failure once, to whichever flush
// asks first, so a copy that ignores one flush's answer finds the final
// sync clean and calls a file with zero-filled ranges a finished export.
#include <gtest/gtest.h>

#include <cstdint>

#include "media/media_fixture.hpp"
#include "media/work_files.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace clipwright;
namespace fs = std::filesystem;

test_support::SmallDisk* running_out = nullptr;

TEST(CopyOutputDevice, AWriteBackThatFailsMidwayFailsTheCopy) {
  test_support::TempDir dir;
  auto disk = test_support::SmallDisk::make(dir.path(), 32 << 20);
  if (!disk) GTEST_SKIP() << "no ext4 on a loop device here, so no device to run out of room: " << disk.error();
  constexpr std::size_t size = 8 << 20;  // eight pieces of the copy
  std::string video(size, '\0');
  for (std::size_t i = 0; i < size; ++i) video[i] = static_cast<char>(1 + (i * 7 + i / 4096) % 251);
  test_support::write_file(dir / "final-0.mp4", video);
  const fs::path exports = (*disk)->path() / "Exports", target = exports / "Smith.mp4";
  fs::create_directory(exports);
  (*disk)->use_up_room();
  // Room comes back before the fourth piece is written back: the first
  // three are lost, everything after them reaches the device. The seam only
  // tells the time here; it fails nothing.
  running_out = disk->get();
  set_flush_fault_for_testing([](FlushStep step, std::uint64_t from) {
    if (step == FlushStep::write_behind && from == 3u << 20) running_out->give_room_back();
    return 0;
  });
  CancelFlag cancel(false);
  auto copied = copy_output(dir / "final-0.mp4", target, cancel);
  set_flush_fault_for_testing(nullptr);
  running_out = nullptr;
  if (copied) {
    (*disk)->remount();
    std::string saved = test_support::read_file(target);
    std::size_t differing = saved.size() > size ? saved.size() - size : size - saved.size();
    for (std::size_t i = 0; i < std::min(size, saved.size()); ++i) differing += saved[i] != video[i];
    ADD_FAILURE() << "copy_output answered success, but " << differing << " of " << size
                  << " bytes under the exported name are not the video's"
                  << (differing ? "" : " (the device never ran out of room: this run showed nothing)");
  } else {
    EXPECT_TRUE(fs::is_empty(exports)) << "left behind after: " << copied.error();
  }
}

}  // namespace
