// A real ext4 file system on a loop device whose backing file lives on a
// small tmpfs of its own, so a test can let the device run out of room
// under a running copy and give it room again, as thin-provisioned storage
// or a share that drops out does. Everything is mounted in a mount
// namespace of the calling thread only, so no mount outlives the process
// however it ends, and the loop device lets go of its file once unmounted.
// Needs root, /dev/loop-control, ext4 and mkfs.ext4; make() says why not.
// SmallTmpfs is a tmpfs mounted the same way, and fill_up() takes the room
// of either.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace test_support {

class SmallDisk {
 public:
  // An ext4 of `size` bytes mounted at `folder`/disk; the folder must exist.
  static std::expected<std::unique_ptr<SmallDisk>, std::string> make(const std::filesystem::path& folder,
                                                                     std::size_t size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return disk_; }

  // Takes every free byte of the backing store: blocks of the file system
  // never written before can no longer be stored, and their write-back fails.
  void use_up_room();
  // Frees what use_up_room() took.
  void give_room_back();
  // Unmounts and mounts again, so what is read next comes from the device
  // rather than from the page cache.
  void remount();

 private:
  SmallDisk(std::filesystem::path room, std::filesystem::path disk) : room_(std::move(room)), disk_(std::move(disk)) {}
  std::string mount_disk();

  std::filesystem::path room_, disk_;
  std::string device_;
  int loop_fd_ = -1;
  bool room_mounted_ = false, disk_mounted_ = false;
};

// A tmpfs of `size` bytes mounted at `folder`/disk, in a mount namespace of
// the calling thread as above. Needs root; make() says why not.
class SmallTmpfs {
 public:
  static std::expected<std::unique_ptr<SmallTmpfs>, std::string> make(const std::filesystem::path& folder,
                                                                      std::size_t size);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  const std::filesystem::path& path() const { return disk_; }

 private:
  explicit SmallTmpfs(std::filesystem::path disk) : disk_(std::move(disk)) {}
  std::filesystem::path disk_;
  bool mounted_ = false;
};

// Writes `file` until its file system has no room left, also none that an
// ext4 held back for writes in flight, then frees all but the last
// `leave` bytes of it, in whole blocks. Removing the file gives the room back.
void fill_up(const std::filesystem::path& file, std::size_t leave = 0);

}  // namespace test_support
