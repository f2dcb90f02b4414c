// A FUSE file system in this process whose reads are slow, as on a network
// share or a slow USB drive: it holds one read-only file, `/file`, of the
// size given, whose byte at offset i is slow_fs_byte(i); each read past
// the first `fast_bytes` takes `delay`. Needs /dev/fuse and root (the
// mount is made directly); available() tells whether the machine has
// FUSE, and the constructor throws when the mount cannot be made.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

struct fuse;
struct fuse_chan;

namespace test_support {

class SlowFileSystem {
 public:
  static bool available();
  // Mounts at `mount_point`, an existing empty folder.
  SlowFileSystem(const std::filesystem::path& mount_point, std::uint64_t size, std::uint64_t fast_bytes,
                 std::chrono::milliseconds delay);
  ~SlowFileSystem();  // unmounts
  SlowFileSystem(const SlowFileSystem&) = delete;
  SlowFileSystem& operator=(const SlowFileSystem&) = delete;

  std::filesystem::path file() const { return mount_point_ / "file"; }

  std::uint64_t size, fast_bytes;
  std::chrono::milliseconds delay;

 private:
  std::filesystem::path mount_point_;
  fuse_chan* channel_ = nullptr;
  fuse* fuse_ = nullptr;
  std::thread thread_;
};

inline char slow_fs_byte(std::uint64_t offset) { return static_cast<char>('a' + offset % 23); }

}  // namespace test_support
