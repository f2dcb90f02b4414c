// Folder import: read-only access to the regular files of a folder the user
// chose, without the page ever holding a path. A pick shows the folder
// panel, scans the folder and keeps a grant in memory under a random token;
// its files go to the page under random file ids. A read goes from the
// first byte to the last in pieces of at most 1 MiB. Before the first piece
// the file is proved, on the open descriptor itself, to lie inside the
// chosen folder and to be unchanged since the scan; later pieces come from
// that descriptor. Nothing is written anywhere.
//
// Locks: the picker lock is only ever tried, and is released before the
// grants lock is taken. The grants lock, which folder_import_close and
// folder_import_abort_read take on the UI thread, is held only to find and
// record; a read opens and reads its file under the lock of that one read.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/unique_fd.hpp"
#include "framework/caller.hpp"

namespace folder_import {

inline constexpr std::string_view invalid_operation = "Invalid folder operation.";
inline constexpr std::string_view picker_open = "A folder picker is already open.";
inline constexpr std::string_view choose_a_folder = "Choose a folder.";
inline constexpr std::string_view too_many_entries =
    "This folder contains more than 100,000 entries. Choose a smaller exhibit folder.";
inline constexpr std::string_view too_many_grants =
    "Close an earlier folder operation before choosing another folder.";
inline constexpr std::string_view poisoned_lock = "poisoned lock: another task failed inside";
inline constexpr std::string_view cannot_read_folder = "Could not read folder: ";
inline constexpr std::string_view folder_entry = "Folder entry";
inline constexpr std::string_view links_excluded = "Linked folders and symbolic links are not included.";
inline constexpr std::string_view nesting_too_deep = "Folder nesting is too deep.";
inline constexpr std::string_view access_ended = "Select the folder again; its access has ended.";
inline constexpr std::string_view not_in_folder = "This file was not in the selected folder.";
inline constexpr std::string_view already_reading = "This file is already being read.";
inline constexpr std::string_view moved_outside = "The selected file moved outside the folder. Choose it again.";
inline constexpr std::string_view cannot_verify = "Could not verify the selected file location.";
inline constexpr std::string_view invalid_location = "Invalid selected file location";
inline constexpr std::string_view location_changed = "The selected file location changed. Choose the folder again.";
inline constexpr std::string_view file_changed = "The file changed after selection. Choose the folder again.";
inline constexpr std::string_view start_from_beginning = "Start reading the selected file from the beginning.";
inline constexpr std::string_view unexpected_position = "Unexpected file position.";
inline constexpr std::string_view main_only = "Folder access is only available in the main workspace.";
// A read that meets the end of the file before the recorded size.
inline constexpr std::string_view ended_early = "Unexpected end of file";
// The name of a selection whose folder has no last component ("/").
inline constexpr std::string_view unnamed_folder = "Documents";

inline constexpr std::size_t max_grants = 8;
inline constexpr std::chrono::seconds grant_lapse{86'400};
inline constexpr std::size_t max_items = 100'000;
inline constexpr int max_depth = 64;
inline constexpr std::uint64_t piece_size = 1 << 20;

using TimePoint = std::chrono::steady_clock::time_point;
using Clock = std::function<TimePoint()>;

struct Entry {
  std::string id;
  std::string name;
  std::string relative_path;
  std::uint64_t size = 0;
  std::uint64_t last_modified = 0;
};

struct Skipped {
  std::string name;
  std::string reason;
};

// What a read needs of a listed file: where the scan found it (the
// canonical root joined with the path below it, unresolved) and the
// values it had then.
struct SelectedFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t last_modified = 0;
};

// One read in progress: the file (not yet open while its first piece is
// being proved) and the position reached.
struct ReadFile {
  base::UniqueFd file;
  std::uint64_t position = 0;
};
using ReadSlot = std::shared_ptr<base::Guarded<ReadFile>>;

struct Grant {
  std::filesystem::path root;  // canonical
  std::unordered_map<std::string, SelectedFile> files;
  std::unordered_map<std::string, ReadSlot> reads;  // by file id
  TimePoint last_use;
};

using Grants = std::unordered_map<std::string, Grant>;

struct Selection {
  std::string token;
  std::string name;
  std::vector<Entry> files;
  std::vector<Skipped> skipped;
};

void to_json(nlohmann::ordered_json& json, const Entry& entry);
void to_json(nlohmann::ordered_json& json, const Skipped& skipped);
void to_json(nlohmann::ordered_json& json, const Selection& selection);

// The managed state. The clock is the monotonic one unless a test gives
// its own.
class FolderImports {
 public:
  explicit FolderImports(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}
  TimePoint now() const { return clock_(); }

  base::Guarded<Grants> grants;
  base::Guarded<std::monostate> picker;  // guards no data; only ever tried

 private:
  Clock clock_;
};

struct Purpose {
  std::string_view name;
  std::string_view title;
  bool sub_folders;
};
// "batch", "scribeloom", "library" or "open", compared exactly.
std::optional<Purpose> purpose_of(std::string_view name);

// The result of a scan: the grant (no reads yet, its last use set by the
// pick from the imports' clock) and both lists in the order met.
struct Scan {
  Grant grant;
  std::vector<Entry> entries;
  std::vector<Skipped> skipped;
};

// A seam for tests: called between the followed and the own status of an
// item that takes both looks (a link, or one of unknown kind), so it can
// vanish there.
using BetweenLooks = std::function<void(const std::filesystem::path& item)>;

// Depth first: a folder's own files come before those of its sub-folders,
// and the sub-folder listed last is read first. Single items never fail
// the scan (they become Skipped records); only the chosen folder, the item
// limit and an own status that cannot be read for another reason than the
// item having gone do.
base::Result<Scan> gather(const std::filesystem::path& chosen, bool sub_folders,
                          const BetweenLooks& between_looks = {});

// The folder panel: one folder, the title, `parent` as its window. The
// chosen folder, nothing when cancelled, or the failed panel's text.
using FolderPanel = std::function<base::Result<std::optional<std::filesystem::path>>(
    std::string_view title, const std::string& parent)>;
// The calling window as it is now (its page may have changed while the
// panel was open).
using CallerNow = std::function<framework::Caller()>;

// folder_import_pick: the gate, the purpose, the panel and scan under the
// picker lock, the gate again, then the grant. Nothing when cancelled.
base::Result<std::optional<Selection>> folder_import_pick(const framework::Caller& caller, FolderImports& imports,
                                                          std::string_view purpose, const FolderPanel& panel,
                                                          const CallerNow& caller_now);

// folder_import_read: the gate; the grant, file and read are found under
// the grants lock, then the piece is read under the read's own lock. A
// read that ends (last piece, failure) is dropped unless an abort or a
// close dropped it first.
base::Result<std::string> folder_import_read(const framework::Caller& caller, FolderImports& imports,
                                             const std::string& token, const std::string& file_id,
                                             std::uint64_t offset);

// Test seam: when set, called as each piece sets out to open or read its
// file, before it takes its read's lock, so a test can make the disk slow.
using PieceRead = void (*)();
void set_piece_read_for_testing(PieceRead hook);

// Both only from the window "main"; names that match nothing change nothing.
base::Status folder_import_close(const framework::Caller& caller, FolderImports& imports, const std::string& token);
base::Status folder_import_abort_read(const framework::Caller& caller, FolderImports& imports,
                                      const std::string& token, const std::string& file_id);

// True when `path` has more components than `root` and begins with all of
// them, compared whole.
bool under(const std::filesystem::path& root, const std::filesystem::path& path);

// Modification time in milliseconds since 1970: 0 before 1970, the largest
// value when it does not fit.
std::uint64_t modified(const struct stat& status);

// The path of an open descriptor, read from /proc/self/fd; a path that
// fills a PATH_MAX buffer is refused.
base::Result<std::filesystem::path> handle_path(int fd);

// The last component of a folder as UTF-8 text, or "Documents".
std::string folder_name(const std::filesystem::path& root);

}  // namespace folder_import
