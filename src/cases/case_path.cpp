#include "cases/case_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "cases/errors.hpp"
#include "cases/names.hpp"

namespace cases {
namespace {

// Splits like a platform path: "/" separates, empty parts vanish, "." is
// dropped except as the very first component. Refuses a leading root, a
// leading ".", any "..", and fewer than two components.
std::optional<std::vector<std::string>> components(std::string_view relative) {
  if (relative.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  bool first = true;
  std::size_t at = 0;
  while (at <= relative.size()) {
    std::size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    if (part == "..") return std::nullopt;
    if (part == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    parts.emplace_back(part);
  }
  if (parts.size() < 2) return std::nullopt;
  return parts;
}

base::Result<base::UniqueFd> open_subfolder(int dir_fd, const std::string& name) {
  return base::UniqueFd::open_at(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

}  // namespace

base::Result<CasePath> contained(int root_fd, const std::filesystem::path& root,
                                 std::string_view relative, bool create) {
  if (relative.find('\\') != std::string_view::npos) return refuse(invalid_case_path);
  auto parts = components(relative);
  if (!parts) return refuse(invalid_case_path);
  if (std::find(case_folders.begin(), case_folders.end(), parts->front()) == case_folders.end())
    return refuse(outside_case_folders);

  CasePath result;
  result.path = root;
  auto dir = base::UniqueFd::open_at(root_fd, ".", O_RDONLY | O_DIRECTORY);
  if (!dir) return base::fail(dir.error());
  base::UniqueFd current = std::move(*dir);

  for (std::size_t i = 0; i < parts->size(); ++i) {
    const std::string& part = (*parts)[i];
    bool last = i + 1 == parts->size();
    if (!name_ok(part)) return refuse(invalid_filename);
    result.path /= part;
    if (!current) continue;  // a folder on the way is missing: nothing more to examine

    struct stat status;
    bool exists = ::fstatat(current.get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(status.st_mode)) return refuse(traverses_link);
    if (last) {
      if (exists) result.status = status;
      result.name = part;
      result.dir = std::move(current);
      break;
    }
    if (!exists) {
      if (!create) {
        current.reset();
        continue;
      }
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0) return base::fail(base::last_os_error());
    } else if (!S_ISDIR(status.st_mode)) {
      if (create) return base::fail(base::os_error_text(ENOTDIR));
      current.reset();
      continue;
    }
    auto next = open_subfolder(current.get(), part);
    if (!next) return base::fail(next.error());
    current = std::move(*next);
  }
  if (result.name.empty()) result.name = parts->back();
  return result;
}

base::Result<OpenedFile> open_in(int dir_fd, const std::string& name, int flags, int mode) {
  auto fd = base::UniqueFd::open_at(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK, mode);
  if (!fd) return base::fail(fd.error());
  OpenedFile file{std::move(*fd), {}};
  if (::fstat(file.fd.get(), &file.status) != 0) return base::fail(base::last_os_error());
  return file;
}

base::Result<base::UniqueFd> open_folder(const std::filesystem::path& folder) {
  return base::UniqueFd::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

}  // namespace cases
