#include "support/small_disk.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/run_program.hpp"

namespace test_support {
namespace fs = std::filesystem;
namespace {

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string mkfs_program() {
  for (const char* path : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

// Binds a free loop device to `backing`; the device lets go of it when it
// is neither mounted nor open any more.
std::string attach_loop(int backing, int& loop_fd, std::string& device) {
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return failed("cannot open /dev/loop-control");
  std::string error;
  for (int attempt = 0; attempt < 16 && loop_fd < 0; ++attempt) {
    int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      error = failed("no free loop device");
      break;
    }
    device = "/dev/loop" + std::to_string(number);
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      error = failed("cannot open " + device);
      break;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      loop_fd = fd;
      error.clear();
    } else {
      error = failed("cannot bind " + device);
      ::close(fd);
      if (errno != EBUSY) break;  // another process took it first: try the next
    }
  }
  ::close(control);
  return error;
}

// Only this thread sees what is mounted from here on, and the mounts go
// with the process.
std::string private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return failed("cannot make a mount namespace");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("cannot make the mounts private");
  return {};
}

}  // namespace

std::expected<std::unique_ptr<SmallDisk>, std::string> SmallDisk::make(const fs::path& folder, std::size_t size) {
  if (::geteuid() != 0) return std::unexpected("needs root");
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return std::unexpected(failed("no /dev/loop-control"));
  std::string mkfs = mkfs_program();
  if (mkfs.empty()) return std::unexpected("no mkfs.ext4");
  if (auto error = private_mounts(); !error.empty()) return std::unexpected(error);

  std::unique_ptr<SmallDisk> disk(new SmallDisk(folder / "room", folder / "disk"));
  fs::create_directory(disk->room_);
  fs::create_directory(disk->disk_);
  std::string options = "size=" + std::to_string(size + (4 << 20)) + ",mode=0700";
  if (::mount("brevimark-room", disk->room_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::unexpected(failed("cannot mount a tmpfs"));
  disk->room_mounted_ = true;

  // Sparse: a block takes room only once written. mkfs writes the inode
  // tables and the journal whole, so what the file system writes for a new
  // file, but for its data, lands on blocks that already have room.
  const fs::path backing = disk->room_ / "backing";
  int backing_fd = ::open(backing.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (backing_fd < 0) return std::unexpected(failed("cannot create the backing file"));
  if (::ftruncate(backing_fd, static_cast<off_t>(size)) != 0) {
    ::close(backing_fd);
    return std::unexpected(failed("cannot size the backing file"));
  }
  auto made = run_program({mkfs, "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0,nodiscard",
                           backing.string()},
                          {}, std::nullopt, true);
  if (made.exit_status != 0) {
    ::close(backing_fd);
    return std::unexpected("mkfs.ext4 failed: " + made.out);
  }
  std::string error = attach_loop(backing_fd, disk->loop_fd_, disk->device_);
  ::close(backing_fd);  // the loop device holds its own
  if (!error.empty()) return std::unexpected(error);
  if (auto mounted = disk->mount_disk(); !mounted.empty()) return std::unexpected(mounted);
  return disk;
}

std::string SmallDisk::mount_disk() {
  if (::mount(device_.c_str(), disk_.c_str(), "ext4", MS_NOSUID | MS_NODEV, "noinit_itable") != 0)
    return failed("cannot mount ext4 from " + device_);
  disk_mounted_ = true;
  return {};
}

SmallDisk::~SmallDisk() {
  give_room_back();  // so the unmount can write what it has left
  if (disk_mounted_ && ::umount2(disk_.c_str(), 0) != 0) ::umount2(disk_.c_str(), MNT_DETACH);
  if (loop_fd_ >= 0) {
    ::ioctl(loop_fd_, LOOP_CLR_FD);
    ::close(loop_fd_);
  }
  if (room_mounted_ && ::umount2(room_.c_str(), 0) != 0) ::umount2(room_.c_str(), MNT_DETACH);
}

void SmallDisk::use_up_room() {
  // What the file system has waiting goes to the device while it still can.
  int disk_fd = ::open(disk_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool flushed = disk_fd >= 0 && ::syncfs(disk_fd) == 0;
  if (disk_fd >= 0) ::close(disk_fd);
  if (!flushed) throw std::runtime_error(failed("cannot flush " + disk_.string()));
  int fd = ::open((room_ / "ballast").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(failed("cannot create the ballast"));
  std::vector<char> block(1 << 20, 'b');
  // Smaller and smaller writes, down to the last byte of the last page.
  for (std::size_t length : {std::size_t(1) << 20, std::size_t(4096), std::size_t(1)})
    while (::write(fd, block.data(), length) == static_cast<ssize_t>(length)) {
    }
  bool full = ::write(fd, block.data(), 1) < 0 && errno == ENOSPC;
  ::close(fd);
  if (!full) throw std::runtime_error(failed("the ballast stopped short of a full tmpfs"));
}

void SmallDisk::give_room_back() { ::unlink((room_ / "ballast").c_str()); }

void SmallDisk::remount() {
  if (::umount2(disk_.c_str(), 0) != 0) throw std::runtime_error(failed("cannot unmount " + disk_.string()));
  disk_mounted_ = false;
  if (auto mounted = mount_disk(); !mounted.empty()) throw std::runtime_error(mounted);
}

std::expected<std::unique_ptr<SmallTmpfs>, std::string> SmallTmpfs::make(const fs::path& folder, std::size_t size) {
  if (::geteuid() != 0) return std::unexpected("needs root");
  if (auto error = private_mounts(); !error.empty()) return std::unexpected(error);
  std::unique_ptr<SmallTmpfs> disk(new SmallTmpfs(folder / "disk"));
  fs::create_directory(disk->disk_);
  std::string options = "size=" + std::to_string(size) + ",mode=0755";
  if (::mount("brevimark-small", disk->disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::unexpected(failed("cannot mount a tmpfs"));
  disk->mounted_ = true;
  return disk;
}

SmallTmpfs::~SmallTmpfs() {
  if (mounted_ && ::umount2(disk_.c_str(), 0) != 0) ::umount2(disk_.c_str(), MNT_DETACH);
}

void fill_up(const fs::path& file, std::size_t leave) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(failed("cannot create " + file.string()));
  std::vector<char> block(1 << 20, 'f');
  // Smaller and smaller writes, down to the last byte; again after a flush
  // until it finds nothing more, as ext4 lets go of room it reserved for
  // its own bookkeeping once the data is on disk.
  for (bool wrote = true; wrote;) {
    wrote = false;
    for (std::size_t length : {std::size_t(1) << 20, std::size_t(4096), std::size_t(1)})
      while (::write(fd, block.data(), length) == static_cast<ssize_t>(length)) wrote = true;
    if (errno != ENOSPC) {
      ::close(fd);
      throw std::runtime_error(failed("cannot fill " + file.string()));
    }
    ::fsync(fd);
  }
  struct stat status;
  struct statvfs disk;
  bool freed = ::fstat(fd, &status) == 0 && ::fstatvfs(fd, &disk) == 0;
  if (freed && leave > 0) {
    const auto kept = static_cast<std::size_t>(status.st_size) > leave ? status.st_size - leave : 0;
    freed = ::ftruncate(fd, static_cast<off_t>(kept / disk.f_bsize * disk.f_bsize)) == 0 && ::fsync(fd) == 0;
  }
  ::close(fd);
  if (!freed) throw std::runtime_error(failed("cannot give room back in " + file.string()));
}

}  // namespace test_support
