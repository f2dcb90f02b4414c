// Files replaced whole: the bytes go to a temporary beside the target,
// are flushed to disk and renamed over it in one step. On any failure the
// temporary is removed and the target is left as it was.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace base {

struct ReplaceOptions {
  int mode = 0644;               // mode of the new file (before the umask unless exact_mode)
  bool exact_mode = false;       // fchmod to `mode`, ignoring the umask
  bool no_replace = false;       // refuse if the target exists (RENAME_NOREPLACE)
  bool sync_directory = true;    // fsync the folder after the rename
};

Status replace_file(const std::filesystem::path& target, std::string_view bytes,
                    const ReplaceOptions& options = {});

// The same inside an open folder: `name` is one file name in the folder of
// `dir_fd`, so nothing on the way can be swapped for a symbolic link. The
// temporary is created without following links and the rename replaces a
// link at `name` rather than writing through it.
Status replace_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                       const ReplaceOptions& options = {});

// Moves `from` (in the folder of `from_dir`) to `to` (in the folder of
// `to_dir`) unless `to` exists, even as a dangling link: renameat2 with
// RENAME_NOREPLACE, or where the file system lacks that (EINVAL, ENOSYS,
// EOPNOTSUPP) a hard link, which refuses an existing name just the same,
// and the old name unlinked. Paths may be absolute with AT_FDCWD. A failure
// names the call that failed and its errno (EEXIST: the name was taken),
// so callers keep their own texts and further fallbacks. `fault`, when
// given, runs before each call; an errno it answers fails that call as the
// system would, so a caller's test seam can reach every branch.
enum class NoReplaceStep { rename, link };
struct NoReplaceFailure {
  NoReplaceStep step;
  int error;
};
using NoReplaceFault = std::function<int(NoReplaceStep)>;
std::expected<void, NoReplaceFailure> rename_no_replace(int from_dir, const std::filesystem::path& from, int to_dir,
                                                        const std::filesystem::path& to,
                                                        const NoReplaceFault& fault = {});

// Flushes a folder's entries, so a rename or a new entry in it survives a
// crash. A file system that cannot flush folders (EINVAL) counts as
// flushed, as does a folder that may be written but not read (EACCES on
// opening it); any other failure is its text.
Status sync_folder(const std::filesystem::path& folder);
Status sync_folder_at(int dir_fd);

// Flushes an open file's bytes to disk, again after an interruption.
Status sync_file(int fd);

// Makes `folder` and every missing folder above it, one level at a time,
// and flushes each new one into its parent, so a crash after a first write
// inside cannot lose it; a folder it made whose flush failed is removed
// again, so a later call makes and flushes it anew. The last level gets
// `mode`, the others 0777 (both before the umask). An existing folder,
// links followed, is fine; answers whether `folder` itself was made.
Result<bool> make_folders(const std::filesystem::path& folder, int mode = 0777);

// Test seam: when set, called after the bytes are written and before the
// rename; a message it returns fails the replacement there. For
// replace_file_at the temporary is named through /proc/self/fd.
using ReplaceFault = Status (*)(const std::filesystem::path& temporary);
void set_replace_fault_for_testing(ReplaceFault fault);

// Test seam: when set, asked before each folder flush with the folder's
// path (through /proc/self/fd for sync_folder_at); an errno it answers
// fails that flush as the system would.
using FolderSyncFault = int (*)(const std::filesystem::path& folder);
void set_folder_sync_fault_for_testing(FolderSyncFault fault);

}  // namespace base
