#include "platform/app_paths.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>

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

base::Result<std::filesystem::path> app_data_dir() {
  static std::mutex mutex;
  static std::optional<std::filesystem::path> cached;
  std::lock_guard lock(mutex);
  if (cached) return *cached;
  auto folder = app_data_dir_for(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (!folder) return folder;
  std::error_code error;
  if (std::filesystem::create_directories(*folder, error))
    ::chmod(folder->c_str(), 0700);
  if (error) return base::fail(base::os_error_text(error.value()));
  auto canonical = std::filesystem::canonical(*folder, error);
  if (error) return base::fail(base::os_error_text(error.value()));
  cached = canonical;
  return canonical;
}

}  // namespace platform
