// Native file access for the page: whether a path may be used, a file's
// fingerprint, and saving new contents over a file the user chose. Every
// path must lie in the framework's file-system scope (filled only by the
// user's picks and drops); this module asks it and never widens it.
//
// A save never overwrites a file that changed since the page read it,
// never replaces a file that appeared while the page believed the name
// free, never writes through a symbolic link at the final name and never
// leaves a half-written file under the target name: the contents go to a
// temporary beside the target, are synced, and are moved over the target
// in one step only after the target's fingerprint has been compared twice
// with the one the page expects. Once moved, the save has succeeded: the
// folder is flushed, but a failing flush is not answered, as it cannot take
// the new contents back. Saves run one at a time under one
// process-wide lock; a save that ends abnormally while holding it breaks
// the lock for the rest of the process (fingerprints keep working).
//
// Every failure is a FileError {name, message}, named like the browser's
// exceptions; it travels to the page as that JSON object.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/caller.hpp"
#include "framework/fs_scope.hpp"
#include "framework/invocation.hpp"

namespace native_files {

namespace names {
inline constexpr std::string_view not_allowed = "NotAllowedError";
inline constexpr std::string_view type_mismatch = "TypeMismatchError";
inline constexpr std::string_view invalid_modification = "InvalidModificationError";
inline constexpr std::string_view not_found = "NotFoundError";
inline constexpr std::string_view operation = "OperationError";
inline constexpr std::string_view data = "DataError";
}  // namespace names

namespace messages {
inline constexpr std::string_view wrong_caller = "File access is available only in the Mac workspace.";
inline constexpr std::string_view missing_header = "Missing save location.";
inline constexpr std::string_view invalid_request = "Invalid save request.";
inline constexpr std::string_view not_bytes = "File data must be sent as bytes.";
inline constexpr std::string_view invalid_path = "Choose a valid file or folder location.";
inline constexpr std::string_view no_parent = "Choose a file location.";
inline constexpr std::string_view not_granted = "Choose this file or folder again to allow access.";
inline constexpr std::string_view is_link = "Choose the original file instead of an alias or symbolic link.";
inline constexpr std::string_view not_regular = "Choose a regular file, not a folder or symbolic link.";
inline constexpr std::string_view changed =
    "This file changed while it was being saved. Save under a new name or reload it before trying again.";
inline constexpr std::string_view read_only = "This file is read-only. Choose another save location.";
inline constexpr std::string_view lock_broken = "Another save could not finish. Restart Brevimark and try again.";
inline constexpr std::string_view save_failed = "The file could not be saved.";
inline constexpr std::string_view read_failed = "The selected file could not be read.";
inline constexpr std::string_view gone = "The selected file or folder no longer exists.";
inline constexpr std::string_view denied =
    "This location is read-only or access was denied. Choose another save location.";
inline constexpr std::string_view io_failed =
    "The file could not be saved. Check the drive's connection and available space, then try again.";
}  // namespace messages

// The save request header: unpadded URL-safe Base64 of a WriteOptions.
inline constexpr std::string_view options_header = "x-brevimark-file";
inline constexpr std::size_t options_header_limit = 16384;

struct FileError {
  std::string_view name;  // one of `names`
  std::string message;
  friend bool operator==(const FileError&, const FileError&) = default;
};

template <class T>
using Result = std::expected<T, FileError>;

FileError error(std::string_view name, std::string_view message);
inline std::unexpected<FileError> fail(std::string_view name, std::string_view message) {
  return std::unexpected(error(name, message));
}
// The rejection sent to the page: {"name": ..., "message": ...}.
nlohmann::ordered_json to_json(const FileError& error);

// The I/O conversion: ENOENT is NotFoundError, EACCES and EPERM are
// NotAllowedError, everything else (EROFS included) OperationError.
FileError io_error(int error_number);

// A fingerprint: SHA-256 in lower-case hex, or no hash when no file exists.
struct Snapshot {
  std::optional<std::string> hash;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
nlohmann::ordered_json to_json(const Snapshot& snapshot);  // {"hash": text or null}

struct WriteOptions {
  std::string path;   // absolute, as the page knows it
  Snapshot expected;  // what the page last saw at `path`
};

// Only the window "main" showing the program's own page.
Result<void> check_caller(const framework::Caller& caller);

// Strict unpadded URL-safe Base64: only A-Z a-z 0-9 - _, no "=", no white
// space, no length of the form 4n+1, and zero unused bits at the end.
std::optional<std::string> decode_base64url(std::string_view text);

// The header value (already checked to be visible ASCII) to options:
// at most 16,384 characters, strict Base64, then JSON with exactly the
// members `path` (string) and `expected` ({hash?: string|null}), no
// repeated member and nothing but white space after it.
Result<WriteOptions> parse_options(std::string_view header_value);

// The canonical folder of `path` joined with its final name, when the
// scope allows it and the final name is not a symbolic link.
Result<std::filesystem::path> resolve_target(std::string_view path, const framework::FsScope& scope);

// The fingerprint of a resolved target, read in 64 KiB pieces; no hash
// when nothing is there.
Result<std::optional<std::string>> snapshot(const std::filesystem::path& target);

// The save itself (see the top of this file).
Result<void> atomic_write(std::string_view path, const Snapshot& expected, const framework::FsScope& scope,
                          std::string_view contents);

// Creates `target` exclusively and copies `source` from its position to
// its end into it, synced; on failure a file it made is removed when the
// name still designates it. The answer is 0 or an errno value.
int copy_exclusive(const std::filesystem::path& target, int source_fd);

// The three commands' operations. `allowed` answers false for any
// refusal but the caller's. `write` takes the header as found (nothing
// when missing or not visible ASCII and tab) and the request's body.
Result<bool> native_file_allowed(const framework::Caller& caller, const framework::FsScope& scope,
                                 std::string_view path);
Result<Snapshot> native_file_snapshot(const framework::Caller& caller, const framework::FsScope& scope,
                                      std::string_view path);
Result<void> native_file_write(const framework::Caller& caller, const framework::FsScope& scope,
                               const std::optional<std::string>& header_value, const framework::Payload& body);

// Test seam for the save's races and the file system's limits. Called at
// each named step with the resolved target; an errno value it returns
// fails that step as the system call would, 0 lets it run. Whatever it
// throws ends the save abnormally.
enum class SaveStep {
  synced,            // the temporary is written and synced; before resolving again
  publishing,        // the second fingerprint agreed; before the move
  exclusive_rename,  // instead of renameat2(RENAME_NOREPLACE)
  hard_link,         // instead of link()
};
using SaveFault = std::function<int(SaveStep, const std::filesystem::path& target)>;
void set_save_fault_for_testing(SaveFault fault);

}  // namespace native_files
