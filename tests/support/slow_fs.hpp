// A FUSE file system in this process whose reads can be held, as on a
// network share that stops answering or a USB drive that hangs: it holds
// one read-only file, `/file`, of the size given, whose byte at offset i
// is slow_fs_byte(i); each read past the first `fast_bytes` waits until
// release() (at most a minute, so a failing test still ends), and so does
// each close of the file once hold_closes() was called: close(2) waits for
// the file system's flush, as it does on a share that has stopped
// answering. Needs
// /dev/fuse and root (the mount is made directly); available() tells
// whether the machine has FUSE, and the constructor throws when the mount
// cannot be made.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

struct fuse;
struct fuse_chan;

namespace test_support {

class SlowFileSystem {
 public:
  static bool available();
  // Mounts at `mount_point`, an existing empty folder.
  SlowFileSystem(const std::filesystem::path& mount_point, std::uint64_t size, std::uint64_t fast_bytes);
  ~SlowFileSystem();  // unmounts
  SlowFileSystem(const SlowFileSystem&) = delete;
  SlowFileSystem& operator=(const SlowFileSystem&) = delete;

  std::filesystem::path file() const { return mount_point_ / "file"; }
  // Whether a read starting in [from, to) is held now.
  bool holds_read_in(std::uint64_t from, std::uint64_t to);
  // Waits (at most 30 s) until one is; whether it is.
  bool wait_until_held(std::uint64_t from, std::uint64_t to);
  // From now on each close of the file waits in its flush until release().
  void hold_closes();
  // Whether a close is held now.
  bool holds_close();
  // Waits (at most 30 s) until one is; whether it is.
  bool wait_until_close_held();
  // Lets every held read and close and every later one through.
  void release();
  // Called by the file system for a read past fast_bytes.
  void wait_for_release(std::uint64_t offset);
  // Called by the file system for a close's flush.
  void flushing();

  const std::uint64_t size, fast_bytes;

 private:
  std::mutex mutex_;
  std::condition_variable released_changed_, held_changed_;
  bool released_ = false;
  std::multiset<std::uint64_t> held_;  // offsets of the reads held now
  bool holding_closes_ = false;
  std::size_t closes_held_ = 0;
  std::filesystem::path mount_point_;
  fuse_chan* channel_ = nullptr;
  fuse* fuse_ = nullptr;
  std::thread thread_;
};

inline char slow_fs_byte(std::uint64_t offset) { return static_cast<char>('a' + offset % 23); }

}  // namespace test_support
