#include "support/fuse_mount.hpp"

#include <sys/mount.h>
#include <sys/vfs.h>

#include <stdexcept>

#include "support/run_program.hpp"

namespace test_support {
namespace {

constexpr long fuse_magic = 0x65735546;

bool is_fuse(const std::filesystem::path& path) {
  struct statfs status {};
  return ::statfs(path.c_str(), &status) == 0 && status.f_type == fuse_magic;
}

}  // namespace

FuseMount::FuseMount(const std::filesystem::path& source, const std::filesystem::path& mount_point)
    : mount_point_(mount_point) {
  // bindfs returns once the mount is in place and serves it from a child
  // of its own, which ends when the mount is taken away.
  auto mounted = run_program({"bindfs", source.string(), mount_point.string()}, {}, std::nullopt, true);
  if (mounted.exit_status != 0 || !is_fuse(mount_point))
    throw std::runtime_error("cannot mount " + mount_point.string() + " with bindfs (needs /dev/fuse): " +
                             mounted.out);
}

FuseMount::~FuseMount() {
  if (::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

}  // namespace test_support
