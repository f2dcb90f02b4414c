// What the file-system plug-in does for the page, plain C++ over FsScope:
// every path must be absolute, without "..", and allowed by the scope
// before anything is opened; what is opened is checked again through the
// descriptor's real path, so a link swapped in meanwhile cannot lead out of
// a granted folder. Errors are full sentences for the page.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "framework/fs_scope.hpp"

namespace framework::fs_access {

struct FileInfo {
  bool is_file = false, is_directory = false, is_symlink = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ms, atime_ms, birthtime_ms;  // milliseconds since the epoch
  bool readonly = false;  // no write permission bit at all
  std::uint64_t dev = 0, ino = 0, nlink = 0, rdev = 0, blksize = 0, blocks = 0;
  std::uint32_t mode = 0, uid = 0, gid = 0;
};

struct DirEntry {
  std::string name;
  bool is_directory = false, is_file = false, is_symlink = false;  // the entry itself, links not followed
};

// The refusal for a path outside the scope.
std::string forbidden(const std::string& path);

// True or false for an allowed path; a path outside the scope is refused,
// whether or not it exists.
base::Result<bool> exists(const FsScope& scope, const std::string& path);
// The status of what the path names, links followed.
base::Result<FileInfo> stat(const FsScope& scope, const std::string& path);
// The whole contents of a regular file.
base::Result<std::string> read_file(const FsScope& scope, const std::string& path);
// The entries of a folder, by name.
base::Result<std::vector<DirEntry>> read_dir(const FsScope& scope, const std::string& path);
// Makes a folder (with `recursive`, every missing folder on the way, and no
// error when it exists). Every folder made must lie in the scope.
base::Status mkdir(const FsScope& scope, const std::string& path, bool recursive, mode_t mode = 0777);

}  // namespace framework::fs_access
