#include "cases/case_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <future>
#include <iostream>

#include "base/json_strict.hpp"
#include "base/uuid.hpp"
#include "cases/case_path.hpp"
#include "cases/checkpoint.hpp"
#include "cases/names.hpp"
#include "cases/recents.hpp"

namespace cases {
namespace {

// The revision of an index that belongs to the case `id`, or nothing.
std::optional<std::uint64_t> index_revision(const nlohmann::json& index, const std::string& id) {
  auto case_id = index.find("caseId");
  if (case_id == index.end() || !case_id->is_string() || case_id->get_ref<const std::string&>() != id)
    return std::nullopt;
  auto revision = index.find("revision");
  if (revision == index.end()) return std::nullopt;
  return base::json_u64(*revision);
}

// The descriptor of the case open here in `root`, if there is one.
base::Result<std::optional<CaseInfo>> open_here(CaseState& state, const std::filesystem::path& root) {
  auto open = state.open.lock();
  if (!open) return lock_failure(open.error());
  for (const auto& [token, open_case] : **open)
    if (open_case.root == root) return std::optional<CaseInfo>(open_case.info);
  return std::optional<CaseInfo>();
}

// The release of the opening of `root` last closed here, while its file
// work still holds the case lock.
base::Result<std::optional<std::shared_future<void>>> unreleased(CaseState& state,
                                                                 const std::filesystem::path& root) {
  auto releases = state.releases.lock();
  if (!releases) return lock_failure(releases.error());
  auto found = (*releases)->find(root);
  if (found == (*releases)->end() || found->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
    return std::optional<std::shared_future<void>>();
  return std::optional(found->second);
}

// Opens the case in `root`, which is neither open nor held by a closed
// opening here; the caller holds the folder's turn.
base::Result<CaseInfo> open_free(const std::filesystem::path& root, CaseState& state, Remembering remembering) {
  auto root_fd = open_folder(root);
  if (!root_fd) return base::fail(root_fd.error());
  auto info = read_manifest(root_fd->get());
  if (!info) return base::fail(info.error());
  // From here on, returning drops the lock file and so releases the lock.
  auto lock = lock_case(root_fd->get(), root);
  if (!lock) return base::fail(lock.error());

  auto index = checked_index(root_fd->get(), root);
  if (!index) return base::fail(index.error());
  info->revision = 0;
  if (*index) {
    auto revision = index_revision(**index, info->id);
    if (!revision) return refuse(other_case_index);
    info->revision = *revision;
  }
  info->path = display_path(root);
  info->token = id();

  if (auto remembered = remember(state.data_folder(), *info); !remembered) {
    if (remembering == Remembering::required) return base::fail(remembered.error());
    std::cerr << "a case opened but is not among the recent cases: " << remembered.error() << '\n';
  }

  auto open = state.open.lock();
  if (!open) return lock_failure(open.error());
  auto hold = std::make_shared<CaseHold>();
  hold->lock = std::move(*lock);
  (*open)->emplace(info->token, OpenCase{*info, root, std::move(*root_fd), std::move(hold)});
  return info;
}

}  // namespace

base::Result<CaseInfo> read_manifest(int root_fd) {
  int fd;
  do {
    fd = ::openat(root_fd, manifest_name.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return refuse(invalid_manifest);  // the manifest is a link
    return base::fail(base::last_os_error());
  }
  base::UniqueFd file(fd);
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return base::fail(base::last_os_error());
  if (!S_ISREG(status.st_mode)) return refuse(invalid_manifest);
  if (static_cast<std::uint64_t>(status.st_size) > manifest_limit)
    return refuse(invalid_manifest_size);
  auto bytes = read_bounded(file.get(), manifest_limit);
  if (!bytes) return base::fail(bytes.error());
  if (bytes->size() > manifest_limit) return refuse(invalid_manifest_size);
  auto info = parse_case_info(*bytes);
  if (!info) return info;
  if (!base::parse_uuid(info->id)) return refuse(invalid_case_id);
  return info;
}

base::Result<base::UniqueFd> lock_case(int root_fd, const std::filesystem::path& root) {
  auto place = contained(root_fd, root, lock_path, true);
  if (!place) return base::fail(place.error());
  auto file = open_in(place->dir.get(), place->name, O_RDWR | O_CREAT, 0666);
  if (!file || !S_ISREG(file->status.st_mode)) return refuse(lock_unavailable);
  int locked;
  do {
    locked = ::flock(file->fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return refuse(open_elsewhere);
  return std::move(file->fd);
}

base::Result<CaseInfo> open_root(const std::filesystem::path& folder, CaseState& state,
                                 std::chrono::milliseconds wait, Remembering remembering) {
  std::error_code error;
  auto root = std::filesystem::canonical(folder, error);
  if (error) return base::fail(base::os_error_text(error.value()));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::shared_future<void> closing;
    {
      auto turn = state.openings.take(root);
      auto open = open_here(state, root);
      if (!open) return base::fail(open.error());
      if (*open) return std::move(**open);
      auto held = unreleased(state, root);
      if (!held) return base::fail(held.error());
      if (!*held) return open_free(root, state, remembering);
      closing = std::move(**held);
    }
    // Closed here while its file work runs: the lock is our own. It is
    // waited for without the turn, so an opening that may not wait answers
    // at once.
    if (closing.wait_until(deadline) != std::future_status::ready) return refuse(still_closing);
  }
}

}  // namespace cases
