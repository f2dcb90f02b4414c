// The scan of a chosen folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "workspace/folder_import.hpp"

namespace folder_import {
namespace {

namespace fs = std::filesystem;

struct Pending {
  std::string folder;
  std::string relative;  // below the root, as the file system spells it; empty for the root
  int depth;
};

std::string slashed(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Opens a listing without following a link at its end: a folder swapped
// for a link since it was looked at is not entered.
base::Result<std::unique_ptr<DIR, DirCloser>> open_listing(const std::string& folder) {
  auto fd = base::UniqueFd::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return base::fail(fd.error());
  DIR* dir = ::fdopendir(fd->get());
  if (!dir) return base::fail(base::last_os_error());
  fd->release();
  return std::unique_ptr<DIR, DirCloser>(dir);
}

}  // namespace

std::string folder_name(const fs::path& root) {
  auto last = root.filename();
  if (last.empty()) return std::string(unnamed_folder);
  return base::lossy_utf8(last.native());
}

base::Result<Scan> gather(const fs::path& chosen, bool sub_folders, const BetweenLooks& between_looks) {
  char resolved[PATH_MAX];
  if (!::realpath(chosen.c_str(), resolved)) return base::fail(base::last_os_error());
  const fs::path root(resolved);
  struct stat root_status;
  if (::stat(root.c_str(), &root_status) != 0) return base::fail(base::last_os_error());
  if (!S_ISDIR(root_status.st_mode)) return base::fail(std::string(choose_a_folder));
  const std::string name = folder_name(root);

  Scan scan;
  scan.grant.root = root;
  std::vector<Pending> stack{{root.native(), "", 0}};
  std::vector<std::string> paths;  // beside scan.entries; the files map is built once at the end
  std::size_t items = 0;
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    auto listing = open_listing(current.folder);
    if (!listing) {
      scan.skipped.push_back({base::lossy_utf8(current.relative), std::string(cannot_read_folder) + listing.error()});
      continue;
    }
    const int dir_fd = ::dirfd(listing->get());
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(listing->get());
      if (!item) {
        if (errno == 0) break;
        // The listing cannot go on after an error: one record, then the
        // next folder.
        const int error = errno;
        if (++items > max_items) return base::fail(std::string(too_many_entries));
        scan.skipped.push_back({std::string(folder_entry), base::os_error_text(error)});
        break;
      }
      const std::string_view own_name(item->d_name);
      if (own_name == "." || own_name == "..") continue;
      if (++items > max_items) return base::fail(std::string(too_many_entries));

      std::string relative = current.relative.empty() ? std::string(own_name)
                                                      : current.relative + "/" + std::string(own_name);
      const std::string relative_text = slashed(base::lossy_utf8(relative));
      std::string path = current.folder;
      if (path.back() != '/') path += '/';
      path += own_name;

      // Two looks: followed (a dangling link fails here), then its own.
      // When the listing says the item is no link, the own look comes
      // first and, unless it finds a link after all, stands for both.
      struct stat followed, own;
      bool looked = false;
      if (item->d_type != DT_LNK && item->d_type != DT_UNKNOWN) {
        if (::fstatat(dir_fd, item->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
          scan.skipped.push_back({relative_text, base::last_os_error()});
          continue;
        }
        if (!S_ISLNK(own.st_mode)) {
          followed = own;
          looked = true;
        }
      }
      if (!looked) {
        if (::fstatat(dir_fd, item->d_name, &followed, 0) != 0) {
          scan.skipped.push_back({relative_text, base::last_os_error()});
          continue;
        }
        if (between_looks) between_looks(path);
        if (::fstatat(dir_fd, item->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
          // Gone since the first look: the item is left out, the scan goes on.
          if (errno == ENOENT) {
            scan.skipped.push_back({relative_text, base::last_os_error()});
            continue;
          }
          return base::fail(base::last_os_error());
        }
      }
      if (S_ISLNK(own.st_mode)) {
        scan.skipped.push_back({relative_text, std::string(links_excluded)});
        continue;
      }
      if (S_ISDIR(followed.st_mode)) {
        if (!sub_folders) continue;
        if (current.depth < max_depth) stack.push_back({std::move(path), std::move(relative), current.depth + 1});
        else scan.skipped.push_back({relative_text, std::string(nesting_too_deep)});
        continue;
      }
      if (!S_ISREG(followed.st_mode)) continue;  // pipes, sockets, devices

      Entry entry{base::new_uuid_text(), base::lossy_utf8(own_name), name + "/" + relative_text,
                  static_cast<std::uint64_t>(followed.st_size), modified(followed)};
      scan.entries.push_back(std::move(entry));
      paths.push_back(std::move(path));
    }
  }
  scan.grant.files.reserve(scan.entries.size());
  for (std::size_t i = 0; i < scan.entries.size(); ++i) {
    const Entry& entry = scan.entries[i];
    scan.grant.files.emplace(entry.id, SelectedFile{std::move(paths[i]), entry.size, entry.last_modified});
  }
  return scan;
}

}  // namespace folder_import
