/*
 * Carries out file-system requests for paths checked against an FsScope and reports failures as
 * sentences. Each operation first normalises the path through checked (absolute, no "..", allowed
 * by the scope), then opens it with open_in_scope, which follows links and checks the descriptor's
 * real path with allows_real. Later work (fstat, read, readdir) goes through that descriptor
 * rather than the path, so what is read is what was checked. open_in_scope hands back an errno
 * number, or -1 when the opened object lies outside the scope, and every caller turns -1 into the
 * forbidden message. mkdir instead walks the path one component at a time from the root with
 * openat, checking each folder's real location before making it.
 */
#include "framework/fs_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>

#include "base/unique_fd.hpp"
#include "nlohmann/json.hpp"

namespace framework::fs_access {
namespace fs = std::filesystem;
namespace {

// The JSON encoding adds double quotes and escapes quotes, backslashes and control characters, so
// a path a"b shows as "a\"b" in messages.
std::string quoted(const std::string& path) { return nlohmann::json(path).dump(); }

// E.g. what "read" and path /x give "Could not read "/x": " followed by base::os_error_text's text
// for the error number.
std::string os_failure(const char* what, const std::string& path, int error) {
  return std::string("Could not ") + what + " " + quoted(path) + ": " + base::os_error_text(error);
}

// The normal form of a path the scope allows, or the refusal.
base::Result<fs::path> checked(const FsScope& scope, const std::string& path) {
  // normal_absolute fails for relative paths and paths with "..", and the scope judges the normal
  // form before anything is opened.
  auto normal = normal_absolute(path);
  if (!normal)
    return base::fail("The path " + quoted(path) + " is not allowed: use an absolute path without \"..\".");
  if (!scope.allows(*normal)) return base::fail(forbidden(path));
  return *normal;
}

// Opens `path` (links followed) and confirms that what was opened lies in
// the scope; errno-style failures keep their number for the caller.
struct Opened {
  base::UniqueFd fd;
  fs::path real;
};
// O_CLOEXEC keeps the descriptor out of child processes and O_NOCTTY stops a terminal device from
// becoming the controlling terminal. errno values are positive, so the -1 sentinel cannot be
// confused with one; on that path the descriptor is closed by UniqueFd.
std::expected<Opened, int> open_in_scope(const FsScope& scope, const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno);
  base::UniqueFd owned(fd);
  auto real = descriptor_real_path(fd);
  if (!real || !scope.allows_real(*real)) return std::unexpected(-1);  // -1: out of scope
  return Opened{std::move(owned), std::move(*real)};
}

// Nanoseconds are truncated, not rounded: tv_sec 5 and tv_nsec 999999999 give 5999. The result is
// always set.
std::optional<std::int64_t> millis(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

}  // namespace

std::string forbidden(const std::string& path) {
  return "Access to " + quoted(path) + " is not allowed: choose the file or folder in a dialog first.";
}

base::Result<bool> exists(const FsScope& scope, const std::string& path) {
  auto normal = checked(scope, path);
  if (!normal) return std::unexpected(normal.error());
  // O_PATH needs no read permission on the target itself, so existence is answered even for files
  // the user cannot read.
  auto opened = open_in_scope(scope, *normal, O_PATH);
  if (opened) return true;
  // A path that resolves out of scope is refused rather than answered false, so existence outside
  // the scope cannot be probed.
  if (opened.error() == -1) return base::fail(forbidden(path));
  // ENOTDIR covers a path whose middle component is a file, e.g. /f.txt/x, which is reported as
  // absent.
  if (opened.error() == ENOENT || opened.error() == ENOTDIR) return false;
  return base::fail(os_failure("look at", path, opened.error()));
}

base::Result<FileInfo> stat(const FsScope& scope, const std::string& path) {
  auto normal = checked(scope, path);
  if (!normal) return std::unexpected(normal.error());
  auto opened = open_in_scope(scope, *normal, O_PATH);
  if (!opened) {
    if (opened.error() == -1) return base::fail(forbidden(path));
    return base::fail(os_failure("read the status of", path, opened.error()));
  }
  struct stat s {};
  if (::fstat(opened->fd.get(), &s) != 0) return base::fail(os_failure("read the status of", path, errno));
  FileInfo info;
  info.is_file = S_ISREG(s.st_mode);
  info.is_directory = S_ISDIR(s.st_mode);
  // open followed every link, so fstat describes the target and the entry is never reported as a
  // link.
  info.is_symlink = false;  // links are followed
  info.size = static_cast<std::uint64_t>(s.st_size);
  info.mtime_ms = millis(s.st_mtim);
  info.atime_ms = millis(s.st_atim);
  // True only when no write bit is set for owner, group or others: 0444 gives true and 0644 false,
  // whoever the calling user is.
  info.readonly = (s.st_mode & 0222) == 0;
  info.dev = s.st_dev;
  info.ino = s.st_ino;
  info.mode = s.st_mode;
  info.nlink = s.st_nlink;
  info.uid = s.st_uid;
  info.gid = s.st_gid;
  info.rdev = s.st_rdev;
  info.blksize = static_cast<std::uint64_t>(s.st_blksize);
  info.blocks = static_cast<std::uint64_t>(s.st_blocks);
  return info;
}

base::Result<std::string> read_file(const FsScope& scope, const std::string& path) {
  auto normal = checked(scope, path);
  if (!normal) return std::unexpected(normal.error());
  // O_NONBLOCK: a FIFO in scope must not stall the open.
  auto opened = open_in_scope(scope, *normal, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (opened.error() == -1) return base::fail(forbidden(path));
    return base::fail(os_failure("read", path, opened.error()));
  }
  int fd = opened->fd.get();
  struct stat s {};
  if (::fstat(fd, &s) != 0) return base::fail(os_failure("read", path, errno));
  // Directories, FIFOs and devices are opened but refused here; a FIFO could be opened without
  // stalling only because of O_NONBLOCK.
  if (!S_ISREG(s.st_mode)) return base::fail("Could not read " + quoted(path) + ": it is not a file.");
  int flags = ::fcntl(fd, F_GETFL);
  // Blocking mode comes back for the reads so read waits for data as usual; if F_GETFL fails the
  // descriptor stays non-blocking.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string bytes;
  // st_size is only a hint for the reserve; reading goes on until read returns 0, so a file that
  // changes size meanwhile is still read to its end.
  bytes.reserve(static_cast<std::size_t>(s.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(os_failure("read", path, errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

base::Result<std::vector<DirEntry>> read_dir(const FsScope& scope, const std::string& path) {
  auto normal = checked(scope, path);
  if (!normal) return std::unexpected(normal.error());
  auto opened = open_in_scope(scope, *normal, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    if (opened.error() == -1) return base::fail(forbidden(path));
    return base::fail(os_failure("read the folder", path, opened.error()));
  }
  // On failure the descriptor is still held by UniqueFd and closed; on success it is released so
  // the DIR stream alone closes it, once, in closedir.
  DIR* dir = ::fdopendir(opened->fd.get());
  if (!dir) return base::fail(os_failure("read the folder", path, errno));
  opened->fd.release();  // the stream owns it now
  std::vector<DirEntry> entries;
  int failure = 0;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first and read
    // afterwards to tell them apart.
    errno = 0;
    struct dirent* item = ::readdir(dir);
    if (!item) {
      failure = errno;
      break;
    }
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name)};
    struct stat s {};
    // Looked up relative to the folder's descriptor without following links, so a link is reported
    // as is_symlink. If fstatat fails, the entry is kept with all three flags false.
    if (::fstatat(::dirfd(dir), item->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_directory = S_ISDIR(s.st_mode);
      entry.is_file = S_ISREG(s.st_mode);
      entry.is_symlink = S_ISLNK(s.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  if (failure) return base::fail(os_failure("read the folder", path, failure));
  // Sorted by name with std::string's byte-wise ordering, not by locale.
  std::ranges::sort(entries, {}, &DirEntry::name);
  return entries;
}

base::Status mkdir(const FsScope& scope, const std::string& path, bool recursive, mode_t mode) {
  auto normal = checked(scope, path);
  if (!normal) return std::unexpected(normal.error());
  // The root always exists, so it succeeds only with recursive and otherwise fails with EEXIST.
  if (*normal == "/") {
    if (recursive) return {};
    return base::fail(os_failure("create the folder", path, EEXIST));
  }
  // Walk down from the root, following links as the path does; a folder is
  // made only where its real location lies in the scope.
  std::vector<std::string> parts;
  // E.g. "/a/b/c" gives the parts "a", "b", "c", each opened in turn under the previous
  // descriptor.
  for (const auto& part : normal->relative_path()) parts.push_back(part.string());
  int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return base::fail(os_failure("create the folder", path, errno));
  base::UniqueFd current(root);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // A component that is a link is followed, so the walk goes on where the link points, and that
    // real location is what later checks see.
    int next = ::openat(current.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next >= 0) {
      // Without recursive, an existing last component is an error, while existing intermediate
      // folders are simply entered.
      if (last && !recursive) {
        ::close(next);
        return base::fail(os_failure("create the folder", path, EEXIST));
      }
      current = base::UniqueFd(next);
      continue;
    }
    // Any error but ENOENT fails, and so does a missing intermediate folder without recursive:
    // "/a/b" with /a absent fails with ENOENT.
    if (errno != ENOENT || (!recursive && !last))
      return base::fail(os_failure("create the folder", path, errno));
    // The folder to be made is judged by its parent's real path plus its name, so a linked parent
    // outside the scope is refused before mkdirat.
    auto parent = descriptor_real_path(current.get());
    if (!parent || !scope.allows_real(*parent / parts[i])) return base::fail(forbidden(path));
    // With recursive, EEXIST is accepted in case the folder appeared between openat and mkdirat.
    if (::mkdirat(current.get(), parts[i].c_str(), mode) != 0 && !(errno == EEXIST && recursive))
      return base::fail(os_failure("create the folder", path, errno));
    // O_NOFOLLOW means that a link put in place of the new folder after mkdirat makes this open
    // fail instead of being followed.
    next = ::openat(current.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return base::fail(os_failure("create the folder", path, errno));
    current = base::UniqueFd(next);
  }
  // This last check also covers paths whose every part already existed, where no per-folder check
  // ran.
  auto real = descriptor_real_path(current.get());
  if (!real || !scope.allows_real(*real)) return base::fail(forbidden(path));
  return {};
}

}  // namespace framework::fs_access
