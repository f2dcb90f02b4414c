/*
 * Backs the two storage commands: workspace_storage_info reports the folders in force for a case
 * and whether each is reachable, and workspace_choose_folder takes a folder from the picker,
 * creates and probes it, then records it in the settings. Only the choice writes settings. It does
 * so under the settings lock, and only after every file-system check has passed, so a refused
 * folder is never recorded.
 */
#include "workspace/storage_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "framework/caller_guard.hpp"
#include "workspace/locations.hpp"

namespace workspace_files {
namespace {

namespace fs = std::filesystem;

// Follows links; a missing path or anything other than a folder gives false, not an error.
bool is_folder(const fs::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Makes and removes a new file in `folder`, so a read-only or vanished
// folder is refused before it is saved. A probe whose flush failed is
// removed as well.
base::Status probe(const fs::path& folder) {
  // A fresh UUID name opened with O_EXCL and O_NOFOLLOW, so the probe never takes over an existing
  // file or a link.
  fs::path name = folder / (".brevimark-test-" + uid());
  auto fd = base::UniqueFd::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return base::fail(fd.error());
  int result;
  while ((result = ::fsync(fd->get())) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    // The error text is read first, since the close and unlink below may change errno.
    std::string message = base::last_os_error();
    fd->reset();
    ::unlink(name.c_str());
    return base::fail(std::move(message));
  }
  if (::close(fd->release()) != 0) {
    std::string message = base::last_os_error();
    ::unlink(name.c_str());
    return base::fail(std::move(message));
  }
  // A probe that cannot be removed fails the check even though the folder took the file.
  if (::unlink(name.c_str()) != 0) return base::fail(base::last_os_error());
  return {};
}

}  // namespace

base::Result<nlohmann::ordered_json> workspace_storage_info(const framework::Caller& caller,
                                                            const WorkspaceFiles& files,
                                                            const std::string& case_id) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  if (!case_reference_ok(case_id)) return refuse(invalid_case_reference);
  auto locations = config(files);
  if (!locations) return base::fail(locations.error());
  auto recovery = recovery_root(files);
  if (!recovery) return base::fail(recovery.error());
  if (!locations->recovery) {
    if (auto made = base::make_folders(*recovery); !made) return base::fail(made.error());
  }
  auto local = files.folders().local_data();
  if (!local) return base::fail(local.error());
  auto data = files.folders().data();
  if (!data) return base::fail(data.error());

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Paths go out as lossy UTF-8 text, so a name that is not valid UTF-8 still yields a string.
  out["workingRecovery"] = base::lossy_utf8((*local / working_recovery_name).string());
  out["settings"] = base::lossy_utf8(data->string());
  out["recovery"] = base::lossy_utf8(recovery->string());
  // Reachability is tested at call time with stat, which follows links.
  out["recoveryAvailable"] = is_folder(*recovery);
  auto release = locations->release.find(case_id);
  if (release == locations->release.end()) {
    out["release"] = nullptr;
    out["releaseAvailable"] = false;
  } else {
    out["release"] = base::lossy_utf8(release->second.string());
    out["releaseAvailable"] = is_folder(release->second);
  }
  return out;
}

base::Result<std::optional<std::string>> workspace_choose_folder(const framework::Caller& caller,
                                                                 WorkspaceFiles& files, const std::string& kind,
                                                                 const std::string& case_id,
                                                                 const FolderPicker& picker) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  // A bad case reference gets invalid_destination, the same text as an unknown kind.
  if (!case_reference_ok(case_id)) return refuse(invalid_destination);
  std::string_view title;
  if (kind == "recovery") title = recovery_title;
  else if (kind == "release") title = release_title;
  else return refuse(invalid_destination);

  // The panel waits for the user, so it runs before the settings lock is taken and holds up no
  // settings update.
  auto chosen = picker(title);
  if (!chosen) return base::fail(chosen.error());
  if (!*chosen) return std::optional<std::string>();
  // Links are refused here, before canonical would resolve them without notice.
  if (auto ok = plain(**chosen); !ok) return base::fail(ok.error());
  std::error_code error;
  fs::path canonical = fs::canonical(**chosen, error);
  if (error) return base::fail(base::os_error_text(error.value()));
  // A chosen /data/Cases is kept as is for release, and becomes /data/Cases/Brevimark Recovery for
  // recovery copies.
  fs::path target = kind == "release" ? canonical : canonical / recovery_subfolder;
  if (auto made = base::make_folders(target); !made) return base::fail(made.error());
  // The probe runs on the final target: for recovery copies, the subfolder rather than the folder
  // picked.
  if (auto probed = probe(target); !probed) return base::fail(probed.error());

  auto held = files.settings_lock.lock();
  if (!held) return lock_failure(held.error());
  // The settings are read again under the lock, so a choice saved by another call meanwhile is
  // kept rather than overwritten by a stale copy.
  auto locations = config(files);
  if (!locations) return base::fail(locations.error());
  if (kind == "recovery") locations->recovery = target;
  else locations->release[case_id] = target;
  if (auto saved = save_config(files, *locations); !saved) return base::fail(saved.error());
  return std::optional<std::string>(base::lossy_utf8(target.string()));
}

}  // namespace workspace_files
