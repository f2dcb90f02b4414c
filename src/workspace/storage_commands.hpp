// Where the page's copies go: `workspace_storage_info` tells the page the
// folders in force and whether they are reachable; `workspace_choose_folder`
// lets the user pick a release folder for a case, or the place of the
// recovery copies, tests that a file can be made there and saves the
// choice. Both pass the caller gate first.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "framework/caller.hpp"
#include "workspace/workspace_files.hpp"

namespace workspace_files {

inline constexpr std::string_view invalid_case_reference = "Invalid case reference";
inline constexpr std::string_view invalid_destination = "Invalid destination";
inline constexpr std::string_view recovery_title = "Choose where Brevimark recovery copies are saved";
inline constexpr std::string_view release_title = "Choose the case release folder";
inline constexpr std::string_view recovery_subfolder = "Brevimark Recovery";
inline constexpr std::string_view working_recovery_name = "EBWebView";

// Shows a folder panel with a title: the folder, nothing when cancelled,
// or why it could not be shown. Called on the blocking pool.
using FolderPicker =
    std::function<base::Result<std::optional<std::filesystem::path>>(std::string_view title)>;

// {workingRecovery, settings, recovery, recoveryAvailable, release,
// releaseAvailable}. Makes the default recovery folder when no other is
// saved; a saved one that vanished is reported unavailable, never made.
base::Result<nlohmann::ordered_json> workspace_storage_info(const framework::Caller& caller,
                                                            const WorkspaceFiles& files,
                                                            const std::string& case_id);

// The saved folder (canonical; "Brevimark Recovery" inside it for
// recovery copies), or nothing when the user cancels. The folder must be
// plain and take a probe file before anything is saved.
base::Result<std::optional<std::string>> workspace_choose_folder(const framework::Caller& caller,
                                                                 WorkspaceFiles& files, const std::string& kind,
                                                                 const std::string& case_id,
                                                                 const FolderPicker& picker);

}  // namespace workspace_files
