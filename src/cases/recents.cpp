/*
 * Keeps the recent-cases list as a JSON file in the data folder. recents reads it without any
 * lock. remember holds a process-wide mutex and then an exclusive flock on a sibling lock file
 * while it reads, edits and rewrites the list. The mutex orders threads of this process, and the
 * flock orders processes. A stored list that fails to parse is renamed aside and treated as empty,
 * so the update still succeeds.
 */
#include "cases/recents.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"
#include "cases/errors.hpp"
#include "framework/caller_guard.hpp"

namespace cases {
namespace {

constexpr std::string_view file_name = "case-recents.v1.json";
constexpr std::string_view lock_name = "case-recents.v1.lock";
// Another process holds the lock only for one small read and write.
constexpr auto lock_patience = std::chrono::seconds(5);

// Held for the whole read-edit-write in remember, together with the flock taken after it.
std::mutex update_mutex;

// The cross-process half of the update lock, released when the fd closes.
base::Result<base::UniqueFd> lock_file(const std::filesystem::path& folder) {
  // O_CREAT makes the lock file on first use; O_NOFOLLOW refuses a symbolic link in its place.
  auto fd = base::UniqueFd::open(folder / lock_name, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  if (!fd) return base::fail(fd.error());
  auto deadline = std::chrono::steady_clock::now() + lock_patience;
  // Polls a non-blocking lock every 5 ms rather than blocking, so a holder that never lets go
  // yields recents_busy after about 5 seconds (roughly 1000 tries) instead of a hang.
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    // An interrupted call retries at once, without sleeping.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::fail(base::last_os_error());
    if (std::chrono::steady_clock::now() >= deadline) return refuse(recents_busy);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fd;
}

}  // namespace

base::Result<std::filesystem::path> recent_path(const DataFolder& data) {
  auto folder = data();
  if (!folder) return base::fail(folder.error());
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (error) return base::fail(base::os_error_text(error.value()));
  return *folder / file_name;
}

namespace {

// The list's bytes; nothing when there is no list yet.
base::Result<std::optional<std::string>> read_list(const std::filesystem::path& path) {
  struct stat status;
  // Any stat failure, not only a missing file, counts as no list.
  if (::stat(path.c_str(), &status) != 0) return std::optional<std::string>();
  auto fd = base::UniqueFd::open(path, O_RDONLY);
  if (!fd) return base::fail(fd.error());
  auto bytes = read_bounded(fd->get(), SIZE_MAX - 1);
  if (!bytes) return base::fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

// A list that cannot be read as one is kept aside under a time-stamped
// name, so it blocks no case from opening and nothing in it is destroyed.
base::Status set_aside(const std::filesystem::path& path) {
  auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  auto aside = path;
  aside += ".unreadable-" + std::to_string(stamp);
  if (::rename(path.c_str(), aside.c_str()) != 0) return base::fail(base::last_os_error());
  return {};
}

}  // namespace

base::Result<std::vector<CaseInfo>> recents(const DataFolder& data) {
  auto path = recent_path(data);
  if (!path) return base::fail(path.error());
  auto bytes = read_list(*path);
  if (!bytes) return base::fail(bytes.error());
  if (!*bytes) return std::vector<CaseInfo>{};
  return parse_case_list(**bytes);
}

base::Status remember(const DataFolder& data, const CaseInfo& info) {
  auto path = recent_path(data);
  if (!path) return base::fail(path.error());
  std::lock_guard in_process(update_mutex);
  auto across_processes = lock_file(path->parent_path());
  if (!across_processes) return base::fail(across_processes.error());

  auto bytes = read_list(*path);
  if (!bytes) return base::fail(bytes.error());
  // A missing file gives an empty list; a parse failure leaves the error in list for the branch
  // below.
  auto list = *bytes ? parse_case_list(**bytes) : std::vector<CaseInfo>{};
  if (!list) {
    // If the rename fails, the update fails and nothing is written.
    if (auto moved = set_aside(*path); !moved) return moved;
    list = std::vector<CaseInfo>{};
  }
  std::erase_if(*list, [&](const CaseInfo& entry) { return entry.path == info.path; });
  CaseInfo entry = info;
  // The stored copy never carries the caller's token.
  entry.token.clear();
  list->insert(list->begin(), std::move(entry));
  if (list->size() > recent_limit) list->resize(recent_limit);

  // Asked again after the lock is held, which recreates the folder if it has gone since the first
  // call.
  path = recent_path(data);
  if (!path) return base::fail(path.error());
  return base::replace_file(*path, pretty(nlohmann::ordered_json(*list)), {.mode = 0666});
}

base::Result<std::vector<CaseInfo>> case_recent(const framework::Caller& caller,
                                                const CaseState& state) {
  // The caller gate runs before any file is touched.
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  return recents(state.data_folder());
}

}  // namespace cases
