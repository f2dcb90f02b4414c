/*
 * Finds and creates the per-user data folder: the path comes from XDG_DATA_HOME or HOME, the
 * folder is made with mode 0700 and resolved to its canonical path, and app_data_dir caches the
 * first success for the process.
 */
#include "platform/app_paths.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/atomic_file.hpp"

namespace platform {

base::Result<std::filesystem::path> app_data_dir_for(const char* xdg_data_home, const char* home) {
  std::filesystem::path data;
  // The XDG rule: a relative XDG_DATA_HOME is invalid and ignored.
  if (xdg_data_home && *xdg_data_home && xdg_data_home[0] == '/') {
    data = xdg_data_home;
  } else if (home && *home) {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    return base::fail("Application data folder unavailable");
  }
  return data / application_identifier;
}

base::Result<std::filesystem::path> make_app_data_dir(const std::filesystem::path& folder) {
  auto made = base::make_folders(folder, 0700);
  if (!made) return base::fail(made.error());
  // Set again after creation, since the mode given when a folder is created can be narrowed by the
  // umask.
  if (*made) ::chmod(folder.c_str(), 0700);
  std::error_code error;
  auto canonical = std::filesystem::canonical(folder, error);
  if (error) return base::fail(base::os_error_text(error.value()));
  return canonical;
}

base::Result<std::filesystem::path> app_data_dir() {
  static std::mutex mutex;
  static std::optional<std::filesystem::path> cached;
  std::lock_guard lock(mutex);
  // Only a success is cached; after a failure the next call tries again.
  if (cached) return *cached;
  auto folder = app_data_dir_for(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (!folder) return folder;
  auto made = make_app_data_dir(*folder);
  if (!made) return made;
  cached = *made;
  return made;
}

}  // namespace platform
