// A case folder on disk: six content folders, ".brevimark" with the lock
// file, and the manifest "case.brevimark.json" that gives the case its id
// and name. Opening reads and tests the manifest, takes the exclusive lock,
// reads the index's revision, remembers the case among the recent cases
// and registers it under a new token.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "cases/case_info.hpp"
#include "cases/case_state.hpp"

namespace cases {

inline constexpr std::string_view manifest_name = "case.brevimark.json";
inline constexpr std::string_view lock_path = ".brevimark/case.lock";
inline constexpr std::size_t manifest_limit = 65'536;

inline constexpr std::string_view invalid_manifest = "Invalid case manifest.";
inline constexpr std::string_view invalid_manifest_size = "Invalid case manifest size.";
inline constexpr std::string_view invalid_case_id = "Invalid case identifier";
inline constexpr std::string_view lock_unavailable =
    "This case is already open in another app, or the folder is not writable. Close the other "
    "case window or check folder access.";
inline constexpr std::string_view open_elsewhere =
    "This case is already open in another copy of Brevimark.";
// How long case_open waits for a closed opening's file work here.
inline constexpr std::chrono::milliseconds closing_wait{10'000};
inline constexpr std::string_view still_closing =
    "This case is still finishing its last save. Open it again in a moment.";
inline constexpr std::string_view other_case_index =
    "The checkpoint belongs to a different case or is invalid.";

// Reads the manifest of the case folder open as `root_fd` through one
// descriptor opened without following a link: a link, a FIFO or another
// non-regular file is invalid_manifest, over 65,536 bytes
// invalid_manifest_size, an id that is no UUID invalid_case_id.
base::Result<CaseInfo> read_manifest(int root_fd);

// Opens ".brevimark/case.lock" (made if missing) without following links
// and takes its exclusive lock without waiting.
base::Result<base::UniqueFd> lock_case(int root_fd, const std::filesystem::path& root);

// Opens and registers the case folder `folder`. A folder already open here
// answers its descriptor as it is (same token), touching nothing else.
// Openings of one folder take turns, so one that comes while another is
// under way waits for it and answers what it opened. One closed here whose
// file work (a commit) still holds its lock is our own, never "another
// copy": the opening waits up to `wait` for that work to end, then opens
// what it left, else answers still_closing. Only a caller off the UI
// thread passes a wait. A list of recent cases that cannot be written
// fails the opening, unless `remembering` is if_possible: then it is
// reported on standard error and the case opens.
enum class Remembering { required, if_possible };
base::Result<CaseInfo> open_root(const std::filesystem::path& folder, CaseState& state,
                                 std::chrono::milliseconds wait = {},
                                 Remembering remembering = Remembering::required);

}  // namespace cases
