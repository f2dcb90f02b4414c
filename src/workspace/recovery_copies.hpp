// Recovery copies: the making of a new copy's folder, and the read side:
// list the owned copies of the recovery-copies folder, read one file of a
// copy in pieces of at most 1 MiB, and remove a copy. A copy folder may only hold the marker,
// "index.json", UUID ".bin" data files and "." + UUID + ".partial"
// temporaries; removal checks every entry before it deletes any, refuses
// while a write into the copy is pending (the writes lock is held
// throughout) and deletes the marker last, so a removal that fails half
// way leaves a copy that is still listed and can be removed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "framework/caller.hpp"
#include "workspace/workspace_files.hpp"

namespace workspace_files {

inline constexpr std::size_t recovery_read_limit = 1'048'576;
inline constexpr std::uint64_t recovery_index_limit = 16'777'216;
inline constexpr std::string_view incomplete_copy_name = "Incomplete recovery copy";

inline constexpr std::string_view invalid_recovery_file = "Invalid recovery file";
inline constexpr std::string_view invalid_offset = "Invalid offset";
inline constexpr std::string_view still_being_saved = "This recovery copy is still being saved";
inline constexpr std::string_view unexpected_contents = "Unexpected recovery folder contents; nothing removed";

// "." + UUID + ".partial" (every leading "." and trailing ".partial" off).
bool partial_name_ok(std::string_view name);

// Makes the folder of the new copy `name` in the recovery-copies folder
// `root`, whole: built under a temporary name, its marker written and
// flushed, renamed into place and `root` flushed, so a crash at any step
// leaves no copy or a usable one. A making that finds the name taken when
// it publishes drops its own folder and leaves the one there to the caller
// (who checks its marker). Temporaries of makings that ended with their
// process are never listed, and cleaned here by a making that finds no
// other one running.
base::Status make_copy_folder(const std::filesystem::path& root, const std::string& name);

// One record per owned copy, in the order the folder lists them:
// {id, caseId, caseName, savedAt, bytes, complete}; an incomplete copy has
// no caseId, caseName "Incomplete recovery copy" and the folder's time.
base::Result<nlohmann::ordered_json> workspace_recovery_list(const framework::Caller& caller,
                                                             const WorkspaceFiles& files);

// At most 1 MiB of "index.json" or a ".bin" file from `offset`; nothing at
// the end. Any UUID-named folder can be read, marked or not.
base::Result<std::string> workspace_recovery_read(const framework::Caller& caller, const WorkspaceFiles& files,
                                                  const std::string& snapshot, const std::string& filename,
                                                  std::uint64_t offset);

base::Status workspace_recovery_remove(const framework::Caller& caller, WorkspaceFiles& files,
                                       const std::string& snapshot);

// Test seam: when set, asked before each file of a copy is deleted; true
// fails that deletion with an I/O error.
using RemoveFault = bool (*)(std::string_view name);
void set_remove_fault_for_testing(RemoveFault fault);

// Test seam of the making of a new copy's folder: when set, called before
// each of its system calls; an errno it answers fails that call as the
// system would.
enum class CopyStep { make_folder, open_folder, create_marker, write_marker, sync_marker, sync_folder, publish, sync_root };
using CopyFault = int (*)(CopyStep step);
void set_copy_fault_for_testing(CopyFault fault);

}  // namespace workspace_files
