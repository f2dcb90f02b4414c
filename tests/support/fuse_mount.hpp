// A real FUSE file system for one test: `bindfs` shows a folder at a mount
// point, and is unmounted again when the object goes. FUSE keeps a file
// removed while still open under a ".fuse_hidden" name in its folder until
// the last descriptor closes, as NFS does with ".nfs" names, so a folder
// removed with such a file in it is not empty. Needs /dev/fuse and bindfs
// (scripts/setup installs it) and root; the constructor throws when the
// mount cannot be made, so a test that relies on it fails rather than skips.
#pragma once

#include <filesystem>

namespace test_support {

class FuseMount {
 public:
  // Shows `source` at `mount_point`; both folders must exist.
  FuseMount(const std::filesystem::path& source, const std::filesystem::path& mount_point);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  const std::filesystem::path& path() const { return mount_point_; }

 private:
  std::filesystem::path mount_point_;
};

}  // namespace test_support
