// Links to original recordings. Recordings are never copied into a case:
// the user picks them where they lie in a file panel, their canonical paths
// join the program-wide grant list ("case-media-grants.v1.json" in the
// settings folder: a compact JSON array of path texts, oldest first, that
// only grows), and each linked file alone (never its folder) is admitted to
// the asset scope so the page can play and seek it. A path presented later
// (from case data, or by the export before the encoder reads it) is
// honoured only while it is in the list and still names itself.
//
// Every linking and re-check runs under `CaseState::media_lock`, so appends
// are never lost; that lock is never held with another lock of the state,
// nor while the file panel is open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "cases/case_state.hpp"
#include "framework/asset_scope.hpp"
#include "framework/caller.hpp"

namespace cases {

inline constexpr std::string_view media_grants_name = "case-media-grants.v1.json";
inline constexpr std::size_t recording_call_limit = 512;           // files per call
inline constexpr std::uint64_t media_grants_limit = 8'388'608;     // bytes of the grant list

// The accepted extensions, in the order of the panel's filter; compared
// after ASCII lower-casing.
inline constexpr std::array<std::string_view, 13> recording_extensions = {
    "mp4", "m4v", "mov", "webm", "wmv", "avi", "mpeg", "mpg", "mts", "m2ts", "mp3", "wav", "m4a"};

inline constexpr std::string_view link_recordings_title =
    "Link original recordings (files will stay in place)";
inline constexpr std::string_view recordings_filter = "Recordings";

inline constexpr std::string_view media_open_case_first = "Open a case first.";
inline constexpr std::string_view too_many_recordings = "Link up to 512 recordings at a time.";
inline constexpr std::string_view media_grants_too_large =
    "Recording link permissions are too large. Contact support before relinking.";
inline constexpr std::string_view recording_not_linked =
    "Relink original recordings with Link video files to authorize their locations on this computer.";
inline constexpr std::string_view recording_missing = "Missing recording. Relink the original file.";
inline constexpr std::string_view recording_moved =
    "Recording location changed. Relink the original file.";
inline constexpr std::string_view not_a_recording = "Choose an original video or audio recording.";
inline constexpr std::string_view recording_vanished =
    "Supporting file is missing. Relink the original recording.";
inline constexpr std::string_view not_a_recording_file = "Choose a recording file.";
inline constexpr std::string_view no_file_panel = "No file panel to link recordings with";

// What the page learns of one linked recording.
struct Recording {
  std::string name;         // final component of the canonical path (invalid UTF-8 replaced)
  std::string path;         // display form of the canonical path, as stored in the grant list
  std::uint64_t size = 0;   // length in bytes at the time of the check

  bool operator==(const Recording&) const = default;
};

// Keys in the order name, path, size.
void to_json(nlohmann::ordered_json& out, const Recording& recording);

// The native open panel for recordings: several files may be chosen, one
// filter named `filter` with `extensions`, no start folder, no preset name.
struct RecordingPanel {
  std::string_view title;
  std::string_view filter;
  std::span<const std::string_view> extensions;
};

// Shows the panel and answers the chosen files in the panel's order (none
// when cancelled), or the text of a failed panel task. Called without any
// lock held, on the calling worker thread.
using RecordingPicker =
    std::function<base::Result<std::vector<std::filesystem::path>>(const RecordingPanel& panel)>;

// True when the file name's extension (after its last ".", not a leading
// one) is one of the accepted ones, ignoring ASCII case.
bool recording_extension_ok(const std::filesystem::path& path);

// The grant list's path in the settings folder, or the folder's error. The
// folder is not created.
base::Result<std::filesystem::path> media_grant_path(const DataFolder& data);

// The grant list in file order: empty when the file's status cannot be
// read; refused above 8 MiB, when unreadable, or when it is not a JSON
// array of strings.
base::Result<std::vector<std::string>> media_grants(const DataFolder& data);

// True when there are at most 512 paths and each equals an entry byte for
// byte (no paths: true; no entries and some paths: false).
bool authorized_media_paths(const std::vector<std::string>& paths,
                            const std::vector<std::string>& grants);

// Tests one file (accepted extension on the path as given, resolvable,
// a regular file), admits exactly that file to `scope` and describes it.
base::Result<Recording> media_reference(framework::AssetScope& scope,
                                        const std::filesystem::path& path);

// case_media_select. After the caller gate and, when `token` is given, the
// check that it names an open case:
// - without `paths` (picker mode) the user picks recordings in the panel;
//   each is described and admitted, appended to the grant list unless
//   already there, and the list is replaced whole (only when something was
//   chosen). Answers the descriptions in the panel's order.
// - with `paths` (re-check mode, also the export's and waveform's check)
//   each path must be in the grant list, already canonical, and still an
//   existing regular recording; each is admitted again. Answers the
//   descriptions in the given order and never writes the list.
// The first failure's message is the answer; files admitted before it stay
// admitted. `picker` is only needed in picker mode.
base::Result<std::vector<Recording>> case_media_select(
    const framework::Caller& caller, CaseState& cases, framework::AssetScope& scope,
    const std::optional<std::string>& token, const std::optional<std::vector<std::string>>& paths,
    const RecordingPicker& picker = {});

}  // namespace cases
