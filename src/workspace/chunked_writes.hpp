// Release copies and recovery records arrive in chunks. A write begins
// with a temporary "." + write id + ".partial" in its destination folder,
// takes chunks strictly in order (each at most 4 MiB, hashed as it comes)
// and finishes by moving the temporary onto its final name, which never
// replaces a file (not even one that appeared after the begin), and by
// reading the result back against the running SHA-256.
//
// A release lands in the case's release folder as stem + "-" + write id +
// "." + extension; a recovery record ("index.json" or a UUID ".bin" name)
// in its copy folder, which the first write of a new copy makes whole with
// its marker (make_copy_folder). A chunk is written at the offset the write
// has counted and cut back when it fails, so a resend at that offset yields
// exactly the page's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "framework/caller.hpp"
#include "framework/invocation.hpp"
#include "workspace/workspace_files.hpp"

namespace workspace_files {

inline constexpr std::size_t write_chunk_limit = 4'194'304;
inline constexpr std::size_t filename_limit = 179;
inline constexpr std::string_view write_id_header = "x-write-id";
inline constexpr std::string_view write_offset_header = "x-offset";

inline constexpr std::string_view invalid_filename = "Invalid filename";
inline constexpr std::string_view choose_release_first = "Choose a release folder first";
inline constexpr std::string_view destination_unavailable =
    "The selected storage drive or folder is unavailable. Local recovery remains on this computer.";
inline constexpr std::string_view missing_snapshot = "Missing snapshot";
inline constexpr std::string_view invalid_recovery_record = "Invalid recovery record";
inline constexpr std::string_view unsupported_release = "Unsupported release format";
inline constexpr std::string_view already_exists = "This release already exists; it will not be overwritten";
inline constexpr std::string_view too_many_writes = "Too many pending writes";
inline constexpr std::string_view missing_write_id = "Missing write id";
inline constexpr std::string_view missing_offset = "Missing offset";
inline constexpr std::string_view binary_required = "Binary write required";
inline constexpr std::string_view chunk_too_large = "Chunk too large";
inline constexpr std::string_view write_expired = "Write expired";
inline constexpr std::string_view invalid_offset_or_size = "Invalid write offset or size";
inline constexpr std::string_view incomplete_write = "Incomplete write";
inline constexpr std::string_view cannot_overwrite = "An existing file cannot be overwritten";
inline constexpr std::string_view verification_failed =
    "Saved file verification failed; check the destination before retrying.";

// The page's file name: 1 to 179 bytes, not padded with white space, not
// ending in ".", free of controls and \ / : * ? " < > |, and no reserved
// device name before the first ".".
bool filename_ok(std::string_view name);
// "index.json", or a UUID followed by one or more ".bin".
bool record_name_ok(std::string_view name);
// What remains of `name` once every trailing `suffix` is removed.
std::string_view strip_trailing(std::string_view name, std::string_view suffix);

// {id, path}
base::Result<nlohmann::ordered_json> workspace_write_begin(const framework::Caller& caller, WorkspaceFiles& files,
                                                           const std::string& kind, const std::string& case_id,
                                                           const std::string& filename,
                                                           const std::optional<std::string>& snapshot);

// The request headers "x-write-id" and "x-offset" are checked first, then
// the payload, which must be a raw body.
base::Status workspace_write_chunk(const framework::Caller& caller, WorkspaceFiles& files,
                                   const framework::Headers& headers, const framework::Payload& payload);

// {path, sha256, size}. The write is over after any call that found it.
base::Result<nlohmann::ordered_json> workspace_write_finish(const framework::Caller& caller, WorkspaceFiles& files,
                                                            const std::string& id, std::uint64_t size);

// Drops the write and its temporary; an unknown id is no error.
base::Status workspace_write_abort(const framework::Caller& caller, WorkspaceFiles& files, const std::string& id);

// Test seams. A chunk fault says how many bytes of a chunk of `length`
// reach the file before the write fails with an I/O error (nothing: no
// fault). A finish hook runs just before the publish and just after it
// (before the read-back), with the final path.
using ChunkFault = std::optional<std::size_t> (*)(std::size_t length);
void set_chunk_fault_for_testing(ChunkFault fault);
enum class FinishStage { before_publish, before_read_back };
using FinishHook = void (*)(FinishStage stage, const std::filesystem::path& target);
void set_finish_hook_for_testing(FinishHook hook);

}  // namespace workspace_files
