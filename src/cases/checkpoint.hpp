// The case index "Sessions/workspace.brevimark.json": the page's numbered
// checkpoint of a case. A new index is accepted only whole: well formed,
// of this case, following directly on the revision on disk, and naming
// only files present with their declared size. The replaced index is kept
// compactly under "Sessions/.history/workspace-<revision>.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "cases/case_root.hpp"
#include "cases/case_state.hpp"
#include "framework/caller.hpp"

namespace cases {

inline constexpr std::string_view index_path = "Sessions/workspace.brevimark.json";
inline constexpr std::uint64_t index_limit = 67'108'864;
inline constexpr std::uint64_t record_limit = 536'870'912;

inline constexpr std::string_view case_closed = "Case is closed";
inline constexpr std::string_view stored_index_too_large = "Case index is too large.";
inline constexpr std::string_view index_damaged =
    "The case index is damaged. Its previous version has been preserved.";
inline constexpr std::string_view unrecognized_format = "Unrecognized case format.";
inline constexpr std::string_view revision_overflow = "Case revision overflow";
inline constexpr std::string_view invalid_checkpoint = "Invalid case checkpoint";
inline constexpr std::string_view changed_on_disk =
    "The case changed on disk. Your local work is preserved; reopen the case before saving.";
inline constexpr std::string_view new_index_too_large = "Case index is too large";
inline constexpr std::string_view missing_generation = "Missing checkpoint generation";
inline constexpr std::string_view invalid_uuid_text =
    "invalid UUID: expected 32 hexadecimal digits, hyphenated, braced or with the urn:uuid: prefix";
inline constexpr std::string_view invalid_record = "Invalid case record";
inline constexpr std::string_view incomplete_checkpoint = "Incomplete case checkpoint";

// Reads and tests the index of the case folder open as `root_fd`: nothing
// when there is no index, else the parsed value once `version` is 1 and
// `records` is an array. The index must be a regular file (a FIFO or a
// device is refused without being waited on).
base::Result<std::optional<nlohmann::json>> checked_index(int root_fd,
                                                          const std::filesystem::path& root);

// Validates `index` against the open case and the index on disk, keeps a
// history copy of the replaced index and replaces the index; answers the
// new revision. The caller holds the case's commit lock (CaseHold).
base::Result<std::uint64_t> commit_checkpoint(const CaseRoot& open_case, const nlohmann::json& index,
                                              std::uint64_t expected);

// case_index: the stored index, or null when the case has none yet.
base::Result<nlohmann::json> case_index(const framework::Caller& caller, CaseState& state,
                                        const std::string& token);

// case_commit: the new revision.
base::Result<std::uint64_t> case_commit(const framework::Caller& caller, CaseState& state,
                                        const std::string& token, const nlohmann::json& index,
                                        std::uint64_t expected);

}  // namespace cases
