/*
 * Supplies the workspace state's folders and the path checks the storage code relies on: which
 * case references pass, whether any existing part of a path is a symbolic link, and whether a
 * folder holds the recovery marker. Folders are callbacks evaluated on each use.
 */
#include "workspace/workspace_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/uuid.hpp"
#include "platform/app_paths.hpp"

namespace workspace_files {

namespace fs = std::filesystem;

WorkspaceFiles::WorkspaceFiles()
    : WorkspaceFiles(Folders{[] { return platform::app_data_dir(); }, [] { return platform::app_data_dir(); }},
                     default_file_limit) {}

// Delegates with empty Folders, then gives both fields one callback that creates `data` on each
// call and fails with the OS error text.
WorkspaceFiles::WorkspaceFiles(fs::path data, std::uint64_t file_limit)
    : WorkspaceFiles(Folders{}, file_limit) {
  auto folder = [data = std::move(data)]() -> base::Result<fs::path> {
    std::error_code error;
    fs::create_directories(data, error);
    if (error) return base::fail(base::os_error_text(error.value()));
    return data;
  };
  folders_ = Folders{folder, folder};
}

WorkspaceFiles::WorkspaceFiles(Folders folders, std::uint64_t file_limit)
    : folders_(std::move(folders)), file_limit_(file_limit) {}

std::string uid() { return base::new_uuid_text(); }

bool case_reference_ok(std::string_view case_id) {
  return case_id == "workspace" || base::parse_uuid(case_id).has_value();
}

base::Status plain(const fs::path& path, std::string_view link_error) {
  fs::path part = path;
  for (;;) {
    struct stat followed;
    // A part that does not resolve, such as one not made yet, is skipped; one that does is checked
    // again with lstat, which sees a link itself.
    if (!part.empty() && ::stat(part.c_str(), &followed) == 0) {
      struct stat own;
      if (::lstat(part.c_str(), &own) != 0) return base::fail(base::last_os_error());
      if (S_ISLNK(own.st_mode)) return refuse(link_error);
    }
    fs::path parent = part.parent_path();
    // /a/b checks /a/b, /a and /, stopping since the parent of / is /; a relative a/b checks a/b
    // and a, then stops at the empty path.
    if (parent == part || part.empty()) break;
    part = std::move(parent);
  }
  return {};
}

base::Result<OpenedFile> open_for_reading(const fs::path& path) {
  auto fd = base::UniqueFd::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::fail(fd.error());
  OpenedFile file{std::move(*fd), {}};
  // fstat on the descriptor describes the file actually opened, even if the path changes later.
  if (::fstat(file.fd.get(), &file.status) != 0) return base::fail(base::last_os_error());
  return file;
}

base::Status owned_snapshot(const fs::path& folder) {
  if (auto ok = plain(folder); !ok) return ok;
  fs::path marker = folder / marker_name;
  if (auto ok = plain(marker); !ok) return ok;
  struct stat status;
  if (::stat(marker.c_str(), &status) != 0) return base::fail(base::last_os_error());
  if (!S_ISREG(status.st_mode) || status.st_size > 100) return refuse(not_owned);
  auto file = open_for_reading(marker);
  if (!file) return base::fail(file.error());
  // The type is checked again on the opened file, as the marker may have changed between the stat
  // and the open.
  if (!S_ISREG(file->status.st_mode)) return refuse(not_owned);
  auto bytes = base::read_bounded(file->fd.get(), 100);
  if (!bytes) return base::fail(bytes.error());
  if (*bytes != marker_content) return refuse(not_owned);
  return {};
}

bool inside(const fs::path& inner, const fs::path& folder) {
  auto a = inner.begin(), b = folder.begin();
  for (; b != folder.end(); ++a, ++b) {
    // inside("/a/b/c", "/a/b/") reaches the empty last component after matching /, a and b, and
    // answers true.
    if (b->empty() && std::next(b) == folder.end()) return true;  // a trailing separator
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace workspace_files
