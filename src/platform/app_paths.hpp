// The program's own folders. Every settings, record and discovery file
// lives in the application data folder: $XDG_DATA_HOME/<identifier>
// (default ~/.local/share/<identifier>).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace platform {

inline constexpr std::string_view application_identifier = "com.brevimark.desktop";

// The application data folder, created (mode 0700) if missing and
// canonicalised on the first call; later calls answer the same path.
base::Result<std::filesystem::path> app_data_dir();

// The rule itself, for a given environment (no caching, nothing created).
base::Result<std::filesystem::path> app_data_dir_for(const char* xdg_data_home, const char* home);

// What app_data_dir does with the folder the rule gives, once: makes it
// if missing (mode 0700; it and each folder made above it flushed into its
// parent) and answers its canonical path.
base::Result<std::filesystem::path> make_app_data_dir(const std::filesystem::path& folder);

}  // namespace platform
