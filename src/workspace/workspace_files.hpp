// The workspace storage: release copies go to a folder the user chose per
// case, recovery copies to one recovery-copies folder (the user's choice or
// "Recovery copies" in the application data folder). No existing part of a
// storage path may be a symbolic link, and a recovery copy is a folder only
// when its marker ".brevimark-recovery" holds exactly the format tag.
//
// WorkspaceFiles is the managed state: the pending chunked writes (at most
// 8) and the lock that serialises a settings update. The folders it works
// in and the largest file are constructor parameters, so tests can place
// them and reach the limit.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>  // guarded.hpp uses std::exchange
#include <variant>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/unique_fd.hpp"

namespace workspace_files {

inline constexpr std::string_view poisoned_lock = "poisoned lock: another task failed inside";
inline constexpr std::string_view linked_folder = "Linked folders are not supported.";
inline constexpr std::string_view not_owned = "This is not an owned recovery folder.";
inline constexpr std::string_view invalid_uuid =
    "invalid UUID: expected 32 hexadecimal digits, hyphenated, braced or with the urn:uuid: prefix";

inline constexpr std::string_view marker_name = ".brevimark-recovery";
inline constexpr std::string_view marker_content = "brevimark-recovery-v1";
inline constexpr std::string_view index_name = "index.json";

inline constexpr std::size_t max_pending_writes = 8;
inline constexpr std::uint64_t default_file_limit = 2'147'483'648;  // 2 GiB

// One pending chunked write. The destination folder stays open, so the
// temporary and the final name are always in the folder that was checked.
struct Transfer {
  std::filesystem::path temp_path;    // "." + write id + ".partial" in the destination
  std::filesystem::path target_path;  // the final path
  base::UniqueFd folder;              // the destination folder
  base::UniqueFd file;                // the temporary, open for writing
  std::uint64_t written = 0;
  base::Sha256 hasher;
  // Set while the write is being finished: the id is unknown to every
  // other call, yet a removal of its recovery copy still sees the target.
  bool finishing = false;
};

// Where the program keeps its own files: the application data folder
// (canonical) and the application local data folder.
struct Folders {
  std::function<base::Result<std::filesystem::path>()> data;
  std::function<base::Result<std::filesystem::path>()> local_data;
};

class WorkspaceFiles {
 public:
  // The application's folders and the 2 GiB file limit.
  WorkspaceFiles();
  // Both folders at `data` (made when needed); `file_limit` caps one write.
  explicit WorkspaceFiles(std::filesystem::path data, std::uint64_t file_limit = default_file_limit);
  WorkspaceFiles(Folders folders, std::uint64_t file_limit);

  const Folders& folders() const { return folders_; }
  std::uint64_t file_limit() const { return file_limit_; }

  base::Guarded<std::map<std::string, Transfer>> writes;
  base::Guarded<std::monostate> settings_lock;  // guards no data

 private:
  Folders folders_;
  std::uint64_t file_limit_;
};

inline std::unexpected<std::string> refuse(std::string_view message) {
  return base::fail(std::string(message));
}
inline std::unexpected<std::string> lock_failure(base::LockError) { return refuse(poisoned_lock); }

// A new version 4 UUID, lower-case hyphenated.
std::string uid();

// "workspace" exactly, or any UUID form; the text is used as received.
bool case_reference_ok(std::string_view case_id);

// Refuses `link_error` when the path or any existing folder above it is a
// symbolic link; parts that do not exist yet are passed over.
base::Status plain(const std::filesystem::path& path, std::string_view link_error = linked_folder);

// Passes when `folder` is plain and its marker is a regular file of at
// most 100 bytes holding exactly the format tag. A missing marker is its
// file-system text; anything else not_owned. Never waits on a FIFO.
base::Status owned_snapshot(const std::filesystem::path& folder);

// Opens `path` for reading without following a final link and without
// blocking on a FIFO or device, with its status.
struct OpenedFile {
  base::UniqueFd fd;
  struct stat status;
};
base::Result<OpenedFile> open_for_reading(const std::filesystem::path& path);

// True when `inner` is `folder` or lies below it, compared by components.
bool inside(const std::filesystem::path& inner, const std::filesystem::path& folder);

}  // namespace workspace_files
