// Paths inside a case folder. A case-relative path starts in one of the
// seven case folders, every component passes name_ok, and nothing on the
// way may be a symbolic link (a dangling one included). The walk opens
// each folder from the one before without following links, so what the
// caller then opens through `dir` lies inside the case, whatever happens
// to the folder's path meanwhile.
#pragma once

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "base/walk.hpp"

namespace cases {

inline constexpr std::array<std::string_view, 7> case_folders = {
    "Marked Exhibits", "Outlines", "Designations", "Reports", "Sessions", "Synced Videos",
    ".brevimark"};

inline constexpr std::string_view invalid_case_path = "Invalid case path.";
inline constexpr std::string_view outside_case_folders = "File is outside the case folders.";
inline constexpr std::string_view invalid_filename = "Invalid filename.";
inline constexpr std::string_view traverses_link = "Case paths cannot traverse links or junctions.";

struct CasePath {
  std::filesystem::path path;  // the case root joined with the components
  base::UniqueFd dir;          // the folder holding `name`; invalid when a folder on the way is missing
  std::string name;            // the last component
  std::optional<struct stat> status;  // of `name`, not following links, when it exists

  bool folder_exists() const { return dir.valid(); }
};

// Resolves `relative` under the case folder open as `root_fd` (whose path
// is `root`). With `create`, missing folders on the way are made (mode 0777
// before the umask); the last component is never created. Refusals:
// invalid_case_path, outside_case_folders, invalid_filename, traverses_link,
// or an I/O error's text.
base::Result<CasePath> contained(int root_fd, const std::filesystem::path& root,
                                 std::string_view relative, bool create);

using base::OpenedFile;
using base::open_in;

using base::read_bounded;

// Opens a folder given by path for walking (a link at its end refused).
base::Result<base::UniqueFd> open_folder(const std::filesystem::path& folder);

}  // namespace cases
