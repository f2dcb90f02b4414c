#include "cases/case_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>

#include "base/atomic_file.hpp"
#include "cases/case_folder.hpp"
#include "cases/case_path.hpp"
#include "cases/names.hpp"
#include "cases/recents.hpp"
#include "framework/caller_guard.hpp"

namespace cases {
namespace {

std::unexpected<std::string> cannot_create(int error) {
  return base::fail(std::string(cannot_create_folder) + base::os_error_text(error));
}

// A hidden name beside the new case while it is made, of one length
// whatever the case is called (a name may take 480 bytes).
std::string temporary_name() { return ".brevimark-new-" + id(); }

// The folders, lock file and manifest of a new case in the new folder
// `dir`, flushed there in one go before the case is named. With its lock
// file in place, opening the case needs no room of its own.
base::Status fill_case_folder(int dir, const std::string& name) {
  for (auto sub : case_folders) {
    if (::mkdirat(dir, std::string(sub).c_str(), 0777) != 0) return base::fail(base::last_os_error());
  }
  auto lock = base::UniqueFd::open_at(dir, std::string(lock_path), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!lock) return base::fail(lock.error());
  CaseInfo manifest{.id = id(), .name = name, .path = "", .token = "", .revision = 0};
  if (auto written = base::replace_file_at(dir, std::string(manifest_name), pretty(nlohmann::ordered_json(manifest)),
                                           {.mode = 0666, .sync_directory = false});
      !written)
    return written;
  return base::sync_folder_at(dir);
}

// Removes what fill_case_folder made in `dir`, then that folder, `name` in
// `parent`. Anything else found in it stays, and the folder with it.
void take_away(int parent, const std::string& name, int dir) {
  ::unlinkat(dir, std::string(lock_path).c_str(), 0);
  ::unlinkat(dir, std::string(manifest_name).c_str(), 0);
  for (auto sub : case_folders) ::unlinkat(dir, std::string(sub).c_str(), AT_REMOVEDIR);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Renames the finished case to `name` unless something took that name
// meanwhile (EEXIST); answers the errno. A file system that cannot rename
// without replacing gets the name taken by an empty folder first and the
// case renamed over it, so nothing but that folder is ever replaced.
int publish(int parent, const std::string& temporary, const std::string& name) {
  if (::renameat2(parent, temporary.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (::mkdirat(parent, name.c_str(), 0700) != 0) return errno;
  if (::renameat(parent, temporary.c_str(), parent, name.c_str()) == 0) return 0;
  const int error = errno;
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  return error;
}

// Makes the case `name` in `parent` whole under a temporary name and
// renames it into place, so the name shows a whole case or nothing. A
// failure takes away what this call made: the next attempt starts afresh.
base::Status make_case(const std::filesystem::path& parent, const std::string& name) {
  struct stat status;
  if (::lstat((parent / name).c_str(), &status) == 0) return cannot_create(EEXIST);
  if (errno != ENOENT) return cannot_create(errno);
  // O_PATH: a folder we may write in but not read still takes a case.
  auto parent_fd = base::UniqueFd::open(parent, O_PATH | O_DIRECTORY);
  if (!parent_fd) return base::fail(std::string(cannot_create_folder) + parent_fd.error());
  const std::string temporary = temporary_name();
  if (::mkdirat(parent_fd->get(), temporary.c_str(), 0777) != 0) return cannot_create(errno);
  auto dir = base::UniqueFd::open_at(parent_fd->get(), temporary, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) {
    ::unlinkat(parent_fd->get(), temporary.c_str(), AT_REMOVEDIR);
    return base::fail(dir.error());
  }
  if (auto filled = fill_case_folder(dir->get(), name); !filled) {
    take_away(parent_fd->get(), temporary, dir->get());
    return filled;
  }
  if (int error = publish(parent_fd->get(), temporary, name)) {
    take_away(parent_fd->get(), temporary, dir->get());
    return cannot_create(error);
  }
  // A case whose name may not be on disk is taken away again: left in
  // place, it would refuse the next attempt.
  if (auto synced = base::sync_folder(parent); !synced) {
    take_away(parent_fd->get(), name, dir->get());
    return base::fail(std::string(cannot_create_folder) + synced.error());
  }
  return {};
}

}  // namespace

base::Result<std::optional<ParentFolder>> case_pick_parent(const framework::Caller& caller,
                                                           CaseState& state,
                                                           const FolderPicker& picker) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  auto chosen = picker(pick_parent_title);
  if (!chosen) return base::fail(chosen.error());
  if (!*chosen) return std::optional<ParentFolder>{};
  std::error_code error;
  auto folder = std::filesystem::canonical(**chosen, error);
  if (error) return base::fail(base::os_error_text(error.value()));
  ParentFolder parent{display_path(folder), id()};
  auto parents = state.parents.lock();
  if (!parents) return lock_failure(parents.error());
  (*parents)->emplace(parent.token, folder);
  return std::optional<ParentFolder>(std::move(parent));
}

base::Result<CaseInfo> case_create(const framework::Caller& caller, CaseState& state,
                                   const std::string& parent, const std::string& name) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  auto length = char_count(name);
  if (!length || *length > case_name_limit || !name_ok(name)) return refuse(invalid_case_name);

  // Held to the end: creations are serialised.
  auto parents = state.parents.lock();
  if (!parents) return lock_failure(parents.error());
  auto found = (*parents)->find(parent);
  if (found == (*parents)->end()) return refuse(no_parent);

  if (auto made = make_case(found->second, name); !made) return base::fail(made.error());
  // The case is whole: a list of recent cases that cannot be written now
  // does not undo it.
  return open_root(found->second / name, state, {}, Remembering::if_possible);
}

base::Result<std::optional<CaseInfo>> case_open(const framework::Caller& caller, CaseState& state,
                                                const std::optional<std::string>& path,
                                                const FolderPicker& picker) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  std::filesystem::path folder;
  if (path) {
    auto list = recents(state.data_folder());
    if (!list) return base::fail(list.error());
    bool known = false;
    for (const auto& entry : *list) known = known || entry.path == *path;
    if (!known) return refuse(not_recent);
    folder = *path;
  } else {
    auto chosen = picker(open_case_title);
    if (!chosen) return base::fail(chosen.error());
    if (!*chosen) return std::optional<CaseInfo>{};
    folder = **chosen;
  }
  // On the blocking pool: a closed opening's commit may be waited for here.
  auto info = open_root(folder, state, closing_wait);
  if (!info) return base::fail(info.error());
  return std::optional<CaseInfo>(std::move(*info));
}

base::Status case_close(const framework::Caller& caller, CaseState& state, const std::string& token) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  auto open = state.open.lock();
  if (!open) return lock_failure(open.error());
  auto found = (*open)->find(token);
  if (found != (*open)->end()) {
    // File work still running keeps the case locked a while: an opening
    // here waits for it rather than take the case for another copy's.
    auto releases = state.releases.lock();
    if (!releases) return lock_failure(releases.error());
    std::erase_if(**releases, [](const auto& entry) {
      return entry.second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    (**releases)[found->second.root] = found->second.hold->released;
  }
  auto uploads = state.uploads.lock();
  if (!uploads) return lock_failure(uploads.error());
  for (auto it = (*uploads)->begin(); it != (*uploads)->end();) {
    if (it->second.case_token == token) {
      const CasePath& temporary = it->second.temporary;
      if (temporary.dir) ::unlinkat(temporary.dir.get(), temporary.name.c_str(), 0);
      it = (*uploads)->erase(it);
    } else {
      ++it;
    }
  }
  if (found != (*open)->end()) (*open)->erase(found);
  return {};
}

}  // namespace cases
