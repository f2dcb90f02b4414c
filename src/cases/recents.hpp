// The recent cases: "case-recents.v1.json" in the settings folder, a JSON
// array of case descriptors (token always ""), most recent first, at most
// 8, one per display path. Updates are serialised within the process and
// across processes (an flock on "case-recents.v1.lock" beside it), so two
// openings at the same moment both stay in the list.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cases/case_info.hpp"
#include "cases/case_state.hpp"
#include "framework/caller.hpp"

namespace cases {

inline constexpr std::size_t recent_limit = 8;
inline constexpr std::string_view recents_busy =
    "The list of recent cases is in use by another copy of Brevimark. Try again.";

// The file's path; creates the settings folder (with parents) every time.
base::Result<std::filesystem::path> recent_path(const DataFolder& data);

// The list in file order; empty when the file's status cannot be read.
base::Result<std::vector<CaseInfo>> recents(const DataFolder& data);

// Puts `info` first (token cleared), drops entries with the same path,
// keeps 8 and replaces the file atomically. A list that cannot be read
// fails before anything is written.
base::Status remember(const DataFolder& data, const CaseInfo& info);

// case_recent: the gate, then the list as stored.
base::Result<std::vector<CaseInfo>> case_recent(const framework::Caller& caller,
                                                const CaseState& state);

}  // namespace cases
