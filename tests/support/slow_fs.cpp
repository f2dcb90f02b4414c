#define FUSE_USE_VERSION 26
#include "support/slow_fs.hpp"

#include <fuse.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

SlowFileSystem& self() { return *static_cast<SlowFileSystem*>(fuse_get_context()->private_data); }

int get_attributes(const char* path, struct stat* status) {
  std::memset(status, 0, sizeof *status);
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, "/file") != 0) return -ENOENT;
  status->st_mode = S_IFREG | 0444;
  status->st_nlink = 1;
  status->st_size = static_cast<off_t>(self().size);
  return 0;
}

int open_file(const char* path, fuse_file_info*) { return std::strcmp(path, "/file") == 0 ? 0 : -ENOENT; }

int read_file(const char*, char* out, size_t size, off_t offset, fuse_file_info*) {
  auto& fs = self();
  auto at = static_cast<std::uint64_t>(offset);
  if (at >= fs.size) return 0;
  size = static_cast<size_t>(std::min<std::uint64_t>(size, fs.size - at));
  if (at + size > fs.fast_bytes) fs.wait_for_release(at);
  for (size_t i = 0; i < size; ++i) out[i] = slow_fs_byte(at + i);
  return static_cast<int>(size);
}

// The kernel asks for a flush at each close(2) of the file and waits for
// the answer; without this operation it would stop asking.
int flush_file(const char*, fuse_file_info*) {
  self().flushing();
  return 0;
}

// As many reads reach the file system at once as wait for it, as on a
// share: the kernel's default lets only a dozen through.
void* start(fuse_conn_info* connection) {
  connection->max_background = 256;
  connection->congestion_threshold = 192;
  return fuse_get_context()->private_data;
}

}  // namespace

bool SlowFileSystem::available() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

SlowFileSystem::SlowFileSystem(const std::filesystem::path& mount_point, std::uint64_t size_, std::uint64_t fast)
    : size(size_), fast_bytes(fast), mount_point_(mount_point) {
  static fuse_operations operations = [] {
    fuse_operations o{};
    o.getattr = get_attributes;
    o.open = open_file;
    o.read = read_file;
    o.flush = flush_file;
    o.init = start;
    return o;
  }();
  char program[] = "slow_fs", option[] = "-o", options[] = "ro,fsname=slow_fs";
  char* argv[] = {program, option, options, nullptr};
  fuse_args arguments = FUSE_ARGS_INIT(3, argv);
  channel_ = fuse_mount(mount_point_.c_str(), &arguments);
  if (channel_) fuse_ = fuse_new(channel_, &arguments, &operations, sizeof operations, this);
  fuse_opt_free_args(&arguments);  // the library copies what it changes of them
  if (!fuse_) {
    if (channel_) fuse_unmount(mount_point_.c_str(), channel_);
    throw std::runtime_error("cannot mount a FUSE file system at " + mount_point_.string());
  }
  // Reads are served side by side, as a share serves its clients: each
  // slow read holds up only the reader waiting for it.
  thread_ = std::thread([this] { fuse_loop_mt(fuse_); });
}

void SlowFileSystem::wait_for_release(std::uint64_t offset) {
  std::unique_lock lock(mutex_);
  auto held = held_.insert(offset);
  held_changed_.notify_all();
  released_changed_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
  held_.erase(held);
}

void SlowFileSystem::flushing() {
  std::unique_lock lock(mutex_);
  if (!holding_closes_ || released_) return;
  ++closes_held_;
  held_changed_.notify_all();
  released_changed_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
  --closes_held_;
}

void SlowFileSystem::hold_closes() {
  std::lock_guard lock(mutex_);
  holding_closes_ = true;
}

bool SlowFileSystem::holds_close() {
  std::lock_guard lock(mutex_);
  return closes_held_ > 0;
}

bool SlowFileSystem::wait_until_close_held() {
  std::unique_lock lock(mutex_);
  return held_changed_.wait_for(lock, std::chrono::seconds(30), [&] { return closes_held_ > 0; });
}

bool SlowFileSystem::holds_read_in(std::uint64_t from, std::uint64_t to) {
  std::lock_guard lock(mutex_);
  auto first = held_.lower_bound(from);
  return first != held_.end() && *first < to;
}

bool SlowFileSystem::wait_until_held(std::uint64_t from, std::uint64_t to) {
  std::unique_lock lock(mutex_);
  return held_changed_.wait_for(lock, std::chrono::seconds(30), [&] {
    auto first = held_.lower_bound(from);
    return first != held_.end() && *first < to;
  });
}

void SlowFileSystem::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_changed_.notify_all();
}

SlowFileSystem::~SlowFileSystem() {
  release();
  // Taking the mount away ends the loop's wait for the next request.
  ::umount2(mount_point_.c_str(), MNT_DETACH);
  thread_.join();
  fuse_unmount(mount_point_.c_str(), channel_);
  fuse_destroy(fuse_);
}

}  // namespace test_support
