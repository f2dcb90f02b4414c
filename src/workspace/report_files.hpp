// Report save destinations. The page builds a report (PDF, Word or ZIP) in
// memory and saves it in two steps: `report_pick` shows a save panel and
// keeps the chosen path under a fresh token with the fingerprint (SHA-256)
// of whatever file lay there; `report_save` writes the bytes beside it, reads
// them back, and moves them over the destination only while its fingerprint
// is unchanged. A destination where no file lay at pick time is published
// without replacing, so a file that appears meanwhile is never overwritten.
// Once the report is moved into place the save has succeeded: the folder is
// flushed, but a failing flush is not answered, as it cannot take the file back.
// A token saves once. `report_open` opens a saved report, or its folder,
// only while the file still holds exactly what was saved.
//
// No path on the way may be a symbolic link, and no file is opened in a way
// that blocks on a FIFO or a device.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "framework/caller.hpp"
#include "framework/dialogs.hpp"
#include "framework/invocation.hpp"
#include "platform/file_opener.hpp"

namespace report_files {

inline constexpr std::string_view filename_with_folder = "Enter a filename, without a folder path.";
inline constexpr std::string_view unsupported_extension = "Choose a PDF, Word, or ZIP report filename.";
inline constexpr std::string_view folder_with_link = "Choose a folder without symbolic links.";
inline constexpr std::string_view unsupported_file = "This destination is not a supported report file.";
inline constexpr std::string_view no_destination = "Select a save destination first.";
inline constexpr std::string_view binary_required = "Binary report required.";
inline constexpr std::string_view destination_expired = "Save destination expired. Select it again.";
inline constexpr std::string_view already_saved = "This report was already saved. Select a new save destination.";
inline constexpr std::string_view invalid_size = "Invalid report size.";
inline constexpr std::string_view format_mismatch = "The report format does not match its extension.";
inline constexpr std::string_view changed_after_pick =
    "The file changed after you selected it. Choose the save destination again.";
inline constexpr std::string_view verification_failed = "Report verification failed.";
inline constexpr std::string_view changed_during_save =
    "The destination changed during saving. Retry with another filename.";
inline constexpr std::string_view save_first = "Save the report first.";
inline constexpr std::string_view saved_report_changed =
    "The saved report changed. Open it directly from your folder.";
inline constexpr std::string_view invalid_folder = "Invalid folder";
inline constexpr std::string_view poisoned_lock = "poisoned lock: another task failed inside";

inline constexpr std::string_view panel_title = "Save Brevimark document";
inline constexpr std::string_view filter_name = "Report";
inline constexpr std::string_view token_header = "x-report-token";

inline constexpr std::size_t max_report_size = std::size_t{128} << 20;
inline constexpr std::size_t max_destinations = 32;

// One picked destination. `hash`: the fingerprint at pick time (absent when
// no file lay there), then the digest of the saved report. A save marks the
// entry `saving`, so pruning keeps it as it would a saved one.
struct Destination {
  std::filesystem::path path;
  std::optional<std::string> hash;
  bool saved = false;
  bool saving = false;
};

// The managed state: token → destination, in memory only. A save writes
// without the table's lock: it holds the turn of its destination file
// instead, from the first fingerprint to the rename, so saves of one file
// (by one token or by several picks of it) run one after the other and each
// sees what the one before published. Saves of other files do not wait.
struct ReportFiles {
  base::Guarded<std::map<std::string, Destination>> destinations;
  // Keyed by the file's folder (device and inode) and name; an entry goes
  // when no save holds or awaits it.
  base::Guarded<std::map<std::string, std::weak_ptr<std::mutex>>> turns;
};

// "pdf", "docx" or "zip" (lower-cased) from the text after the last dot of
// the path's file name; else unsupported_extension.
base::Result<std::string> extension(const std::filesystem::path& path);

// The path and every folder above it that exists may not be a symbolic link.
base::Status plain(const std::filesystem::path& path);

// Refuses a path that is not plain; then absent when nothing lies at it
// (links followed), the SHA-256 of a regular file of at most 128 MiB, else
// a failure.
base::Result<std::optional<std::string>> fingerprint(const std::filesystem::path& path);

// Checks and writes one report over `destination`; the report's digest.
base::Result<std::string> write_report(const Destination& destination, std::string_view bytes);

// The save panel: shows it and waits (call from the blocking pool).
using SavePanel = std::function<base::Result<std::optional<std::filesystem::path>>(const framework::SaveOptions&)>;

// {token, path}, or null when the panel was cancelled.
base::Result<nlohmann::ordered_json> report_pick(const framework::Caller& caller, ReportFiles& state,
                                                 std::string_view filename,
                                                 const std::optional<std::string>& folder, const SavePanel& panel);
// {path, sha256, size}.
base::Result<nlohmann::ordered_json> report_save(const framework::Caller& caller, ReportFiles& state,
                                                 const framework::Headers& headers,
                                                 const framework::Payload& payload);
base::Status report_open(const framework::Caller& caller, ReportFiles& state, std::string_view token, bool folder,
                         platform::FileOpener& opener);

// Test seam: runs after the temporary file is verified and before the
// destination is checked again, so a test can change the destination then.
using SaveFault = std::function<void(const std::filesystem::path& temporary)>;
void set_save_fault_for_testing(SaveFault fault);

}  // namespace report_files
