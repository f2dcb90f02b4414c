// The writer of the program's private discovery files (the control-deck
// bridge's and the single-instance listener's): a small file holding a port
// and a secret, readable by the user alone, never seen half written, and
// never redirected through a symbolic link planted in place of its folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace streamdeck_discovery {

inline constexpr std::string_view missing_directory = "Missing Stream Deck directory";
inline constexpr std::string_view not_a_real_directory =
    "Stream Deck discovery must use a real local directory";

// Writes `bytes` to `path` in one atomic replacement. The folder is created
// with any missing parents, must itself be a real folder (a symbolic link
// is refused with not_a_real_directory) and is set to mode 0700; the bytes
// go to a new ".tmp" + 6 random characters file in it, mode 0600, synced,
// then renamed over the target. All work after the check is done through
// the opened folder, so the folder cannot be swapped in the meantime. On
// failure the temporary is removed and an existing target is unchanged.
// Errors: the two messages above or the operating system's text (naming
// the temporary's path when creating or writing it failed).
base::Status publish(const std::filesystem::path& path, std::string_view bytes);

// Test seam: when set, called with the temporary's path after its bytes
// are synced and before the rename; a message it returns fails there.
using PublishFault = base::Status (*)(const std::filesystem::path& temporary);
void set_publish_fault_for_testing(PublishFault fault);

}  // namespace streamdeck_discovery
