// The storage-locations settings "workspace-locations.v1.json" in the
// application data folder: the chosen recovery-copies folder (or none, for
// the default "Recovery copies") and the release folder of each case
// reference. Read afresh on every call without a lock: a save replaces the
// file in one rename, so a reader sees the old file or the new one.
//
// On disk: one compact JSON object, `recovery` (null or a path) first and
// `release` (an object of paths) second. Reading is strict: at most
// 1,048,576 bytes, `release` required, a member named twice refused, other
// members ignored. No file means the defaults.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "workspace/workspace_files.hpp"

namespace workspace_files {

inline constexpr std::string_view settings_name = "workspace-locations.v1.json";
inline constexpr std::string_view default_recovery_name = "Recovery copies";
inline constexpr std::size_t settings_limit = 1'048'576;

inline constexpr std::string_view invalid_settings = "Invalid storage settings";
inline constexpr std::string_view invalid_utf8_path = "path contains invalid UTF-8 characters";

struct Locations {
  std::optional<std::filesystem::path> recovery;
  std::map<std::string, std::filesystem::path> release;  // by case reference, as sent
};

// The settings file's path; the application data folder is made first.
base::Result<std::filesystem::path> config_path(const WorkspaceFiles& files);

// The settings, or the defaults when the file's status cannot be read.
// A FIFO or other non-regular file is invalid_settings, never waited on.
base::Result<Locations> config(const WorkspaceFiles& files);

// The compact form written to disk.
base::Result<std::string> serialise(const Locations& locations);
base::Result<Locations> parse_locations(std::string_view text);

// Replaces the settings file whole (base::replace_file, mode 0666 before
// the umask); a failed save removes its temporary.
base::Status save_config(const WorkspaceFiles& files, const Locations& locations);

// The recovery-copies folder in force; neither created nor tested.
base::Result<std::filesystem::path> recovery_root(const WorkspaceFiles& files);

// The folder of one recovery copy: `name` must parse as a UUID and is
// joined exactly as received; the result must be plain.
base::Result<std::filesystem::path> snapshot_root(const WorkspaceFiles& files, std::string_view name);

// Test seam, base's replace seam under this name: when set, called with the
// temporary after its bytes are written and flushed, before the rename; a
// message fails the save there. It sees every file replaced whole while set.
using SaveFault = base::Status (*)(const std::filesystem::path& temporary);
void set_save_fault_for_testing(SaveFault fault);

}  // namespace workspace_files
