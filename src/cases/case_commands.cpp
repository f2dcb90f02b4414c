#include "cases/case_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "base/atomic_file.hpp"
#include "cases/case_folder.hpp"
#include "cases/case_path.hpp"
#include "cases/names.hpp"
#include "cases/recents.hpp"
#include "framework/caller_guard.hpp"

namespace cases {
namespace {

// Makes the new case folder and flushes it into its parent, so a crash
// cannot lose it once something is written inside. A folder whose flush
// failed is taken away again: the next attempt makes it anew.
base::Status make_case_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0777) != 0)
    return base::fail(std::string(cannot_create_folder) + base::last_os_error());
  if (auto synced = base::sync_folder(folder.parent_path()); !synced) {
    ::rmdir(folder.c_str());
    return base::fail(std::string(cannot_create_folder) + synced.error());
  }
  return {};
}

// The folders and manifest of a new case inside the new folder `folder`.
base::Status fill_case_folder(const std::filesystem::path& folder, const std::string& name) {
  auto dir = open_folder(folder);
  if (!dir) return base::fail(dir.error());
  for (auto sub : case_folders) {
    if (::mkdirat(dir->get(), std::string(sub).c_str(), 0777) != 0)
      return base::fail(base::last_os_error());
  }
  // One flush puts all seven on disk before the manifest names the case.
  if (auto synced = base::sync_folder_at(dir->get()); !synced) return synced;
  CaseInfo manifest{.id = id(), .name = name, .path = "", .token = "", .revision = 0};
  return base::replace_file_at(dir->get(), std::string(manifest_name),
                               pretty(nlohmann::ordered_json(manifest)), {.mode = 0666});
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

  auto folder = found->second / name;
  if (auto made = make_case_folder(folder); !made) return base::fail(made.error());
  if (auto filled = fill_case_folder(folder, name); !filled) return base::fail(filled.error());
  return open_root(folder, state);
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
