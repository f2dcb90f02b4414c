#include "base/walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.hpp"

namespace base {

Result<Walked> walk_beneath(int root_fd, std::span<const std::string> parts, const WalkOptions& options) {
  if (parts.empty()) return fail("empty path");
  auto dir = UniqueFd::open_at(root_fd, ".", O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  UniqueFd current = std::move(*dir);
  Walked result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    bool last = i + 1 == parts.size();
    if (options.check) {
      if (auto ok = options.check(part); !ok) return fail(ok.error());
    }
    // Whatever the caller's check admits, a component never climbs or names
    // more than one entry: the walk stays beneath root_fd.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
      return fail("invalid path component");
    if (!current) continue;  // a folder on the way is missing: nothing more to examine

    struct stat status;
    bool exists = ::fstatat(current.get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(status.st_mode)) return fail(options.link_error);
    if (last) {
      if (exists) result.status = status;
      result.dir = std::move(current);
      break;
    }
    if (!exists) {
      if (!options.create) {
        current.reset();
        continue;
      }
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0) {
        // Another walk made it at the same moment: judged like one found.
        if (errno != EEXIST) return fail(last_os_error());
        if (::fstatat(current.get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
        if (S_ISLNK(status.st_mode)) return fail(options.link_error);
        if (!S_ISDIR(status.st_mode)) return fail(os_error_text(ENOTDIR));
      }
      // A folder made for data must outlive a crash after the first write
      // in it; also one just made by another, which may not be flushed yet.
      if (auto synced = sync_folder_at(current.get()); !synced) return fail(synced.error());
    } else if (!S_ISDIR(status.st_mode)) {
      if (options.create) return fail(os_error_text(ENOTDIR));
      current.reset();
      continue;
    }
    auto next = UniqueFd::open_at(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!next) return fail(next.error());
    current = std::move(*next);
  }
  result.name = parts.back();
  return result;
}

Result<OpenedFile> open_in(int dir_fd, const std::string& name, int flags, int mode) {
  auto fd = UniqueFd::open_at(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK, mode);
  if (!fd) return fail(fd.error());
  OpenedFile file{std::move(*fd), {}};
  if (::fstat(file.fd.get(), &file.status) != 0) return fail(last_os_error());
  return file;
}

}  // namespace base
