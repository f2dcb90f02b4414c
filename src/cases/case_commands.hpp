// The commands that pick a parent folder, create, open and close cases.
// Each passes the caller gate first. Folder panels are injected: the
// command calls the picker without holding any lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cases/case_info.hpp"
#include "cases/case_state.hpp"
#include "framework/caller.hpp"

namespace cases {

inline constexpr std::string_view pick_parent_title =
    "Select the folder containing your case documents";
inline constexpr std::string_view open_case_title = "Open a Brevimark case folder";

inline constexpr std::string_view invalid_case_name =
    "Use a case name without Windows filename characters or reserved names.";
inline constexpr std::string_view no_parent = "Select a parent folder first";
inline constexpr std::string_view cannot_create_folder =
    "Cannot create this case folder (an existing folder will never be overwritten): ";
inline constexpr std::string_view not_recent = "Use Open Case to select this folder.";

inline constexpr std::size_t case_name_limit = 120;

// A native folder panel with the given title, no starting folder and no
// parent window: the chosen folder, nothing when cancelled, or the text of
// a failed panel task.
using FolderPicker =
    std::function<base::Result<std::optional<std::filesystem::path>>(std::string_view title)>;

// case_pick_parent: {path, token} of the chosen folder, or nothing.
base::Result<std::optional<ParentFolder>> case_pick_parent(const framework::Caller& caller,
                                                           CaseState& state,
                                                           const FolderPicker& picker);

// case_create: makes "<parent>/<name>" with the six content folders,
// ".brevimark" and the manifest, then opens it. The case is made whole and
// flushed under a hidden temporary name in the parent, renamed into place
// where nothing has appeared meanwhile, and flushed into the parent; a
// creation that fails leaves nothing behind. A case made whole is answered
// as made even when the list of recent cases cannot be written.
base::Result<CaseInfo> case_create(const framework::Caller& caller, CaseState& state,
                                   const std::string& parent, const std::string& name);

// case_open: a path given must be the `path` of a recent case, byte for
// byte; without one the user picks the folder (nothing when cancelled). A
// case closed here whose commit still runs is waited for (closing_wait).
base::Result<std::optional<CaseInfo>> case_open(const framework::Caller& caller, CaseState& state,
                                                const std::optional<std::string>& path,
                                                const FolderPicker& picker);

// case_close: ends the case's uploads and releases its lock, at once or
// when its file work in progress ends. An unknown token is no error.
base::Status case_close(const framework::Caller& caller, CaseState& state, const std::string& token);

}  // namespace cases
