/*
 * Builds new recovery-copy folders and serves the page's listing, reading and removal of copies
 * inside the recovery-copies folder. make_copy_folder makes a UUID-named temporary, runs its steps
 * in order (open it, create, write and sync the marker, sync the folder), then renames it onto the
 * copy's name and flushes the root. Listing and reading take the folder names as the page gives
 * them; removal holds the writes lock, checks every entry before deleting any and deletes the
 * marker last. The only shared state here is the two atomic test-seam pointers, read at each step
 * they cover.
 */
#include "workspace/recovery_copies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json_strict.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "framework/caller_guard.hpp"
#include "workspace/chunked_writes.hpp"
#include "workspace/locations.hpp"

namespace workspace_files {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Plain function pointers held atomically, so a seam can be set while a making or removal loads
// it; null means no injected failure.
std::atomic<RemoveFault> remove_fault{nullptr};
std::atomic<CopyFault> copy_fault{nullptr};

// A new copy's folder is built as ".brevimark-copy-" + UUID + ".partial".
constexpr std::string_view new_copy_prefix = ".brevimark-copy-";
constexpr std::string_view new_copy_suffix = ".partial";

// Closing the stream also closes the descriptor that fdopendir took over.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The folder is opened with O_DIRECTORY first, so anything else fails at open; when fdopendir
// fails, its error text is taken before close can change errno.
base::Result<Dir> open_listing(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::last_os_error());
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    std::string message = base::last_os_error();
    ::close(fd);
    return base::fail(std::move(message));
  }
  return Dir(dir);
}

// The next entry's name, nothing at the end, or the listing's error.
// "." and ".." are passed over.
base::Result<std::optional<std::string>> next_entry(DIR* dir) {
  for (;;) {
    // readdir returns null both at the end and on failure; only a freshly cleared errno tells the
    // two apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return base::fail(base::last_os_error());
      return std::optional<std::string>();
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return std::optional<std::string>(std::string(name));
  }
}

// The index when it is usable, else nothing.
std::optional<nlohmann::json> usable_index(const fs::path& folder) {
  // Any failed check gives nothing, and the listing then reports the copy as incomplete rather
  // than failing.
  if (!owned_snapshot(folder)) return std::nullopt;
  fs::path path = folder / index_name;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !plain(path)) return std::nullopt;
  // The size is checked before opening, so an oversized index is never read at all.
  if (static_cast<std::uint64_t>(status.st_size) > recovery_index_limit) return std::nullopt;
  // Opened without waiting: a FIFO named "index.json" is simply unusable.
  auto file = open_for_reading(path);
  if (!file || !S_ISREG(file->status.st_mode)) return std::nullopt;
  auto bytes = base::read_bounded(file->fd.get(), recovery_index_limit);
  // A read that comes back longer than the limit is treated as unusable too.
  if (!bytes || bytes->size() > recovery_index_limit) return std::nullopt;
  // Written by the page: nesting is bounded before anything recurses on it.
  if (!base::json_depth_within(*bytes)) return std::nullopt;
  // Parsing with exceptions off: malformed text yields a discarded value instead of throwing.
  auto index = nlohmann::json::parse(*bytes, nullptr, false);
  if (index.is_discarded() || !index.is_object()) return std::nullopt;
  auto format = index.find("format");
  if (format == index.end() || !format->is_string() || format->get<std::string>() != marker_content)
    return std::nullopt;
  return index;
}

// The sizes of the regular files directly in `folder`.
base::Result<std::uint64_t> folder_bytes(const fs::path& folder) {
  auto listing = open_listing(folder);
  if (!listing) return base::fail(listing.error());
  int fd = ::dirfd(listing->get());
  std::uint64_t total = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing->get());
    if (!entry) break;  // a listing error only ends the sum
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status;
    // Without following links, so symbolic links and subfolders add nothing; an entry that cannot
    // be examined is skipped.
    if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
      total += static_cast<std::uint64_t>(status.st_size);
  }
  return total;
}

std::uint64_t modified_ms(int dir_fd, const std::string& name) {
  struct stat status;
  // A failing lookup or a time before the epoch gives 0. Example: 12 s and 345,000,000 ns give
  // 12,345 ms.
  if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(status.st_mtim.tv_nsec) / 1'000'000;
}

// Copies one member into the ordered JSON type by dumping and reparsing it; a missing member
// becomes null.
Json pass_on(const nlohmann::json& index, const char* key) {
  auto found = index.find(key);
  return found == index.end() ? Json() : Json::parse(found->dump());
}

// The only names removal accepts inside a copy folder.
bool copy_entry_name_ok(std::string_view name) {
  return name == marker_name || record_name_ok(name) || partial_name_ok(name);
}

// Example: ".brevimark-copy-" + UUID + ".partial" is cut down to the UUID text, which must parse;
// anything else around it fails.
bool new_copy_name_ok(std::string_view name) {
  if (!name.starts_with(new_copy_prefix) || !name.ends_with(new_copy_suffix)) return false;
  name.remove_prefix(new_copy_prefix.size());
  name.remove_suffix(new_copy_suffix.size());
  return base::parse_uuid(name).has_value();
}

// The pointer is loaded once, so the check and the call use the same function.
int injected(CopyStep step) {
  auto fault = copy_fault.load();
  return fault ? fault(step) : 0;
}

// One system call of the making, which the test seam may fail first.
base::Status attempt(CopyStep step, const std::function<base::Status()>& call) {
  // An injected errno fails the step with that error's text, and the real call never runs.
  if (int error = injected(step)) return base::fail(base::os_error_text(error));
  return call();
}

base::Status os_result(bool ok) { return ok ? base::Status() : base::fail(base::last_os_error()); }

// Moves an opened descriptor into a slot the later steps and drop_temporary share.
base::Status keep(base::UniqueFd& into, base::Result<base::UniqueFd> opened) {
  if (!opened) return base::fail(opened.error());
  into = std::move(*opened);
  return {};
}

// Retries only on EINTR; any other failure returns its errno, success returns 0.
int lock(int fd, int how) {
  while (::flock(fd, how) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

// A temporary holds at most the marker; one holding anything else stays.
// Nothing in it may be open meanwhile: FUSE and NFS keep a file removed
// while open under a hidden name in its folder, which is then not empty.
void discard(int root_fd, const std::string& name) {
  {
    // A link at the name is not followed and an unopenable name is left alone; the final folder
    // removal fails on a non-empty folder, which is what keeps one holding more than the marker.
    auto folder = base::UniqueFd::open_at(root_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder) return;
    ::unlinkat(folder->get(), std::string(marker_name).c_str(), 0);
  }
  ::unlinkat(root_fd, name.c_str(), AT_REMOVEDIR);
}

// Temporaries left by makings that ended with their process.
void clean_leftovers(const fs::path& root, int root_fd) {
  // Names are gathered and the listing closed before any removal; a listing error just ends the
  // gathering.
  std::vector<std::string> names;
  if (auto listing = open_listing(root)) {
    for (;;) {
      auto entry = next_entry(listing->get());
      if (!entry || !*entry) break;
      if (new_copy_name_ok(**entry)) names.push_back(std::move(**entry));
    }
  }
  for (const auto& name : names) discard(root_fd, name);
}

// Where the file system has no RENAME_NOREPLACE, a plain rename, which
// never replaces a folder with entries: every copy holds its marker.
int publish_folder(int root_fd, const std::string& from, const std::string& to) {
  // An injected errno stands in for the renameat2 result, so an injected EINVAL, ENOSYS or
  // EOPNOTSUPP also reaches the plain-rename path.
  int error = injected(CopyStep::publish);
  if (!error && ::renameat2(root_fd, from.c_str(), root_fd, to.c_str(), RENAME_NOREPLACE) != 0) error = errno;
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
    error = ::renameat(root_fd, from.c_str(), root_fd, to.c_str()) == 0 ? 0 : errno;
  return error;
}

}  // namespace

void set_remove_fault_for_testing(RemoveFault fault) { remove_fault = fault; }
void set_copy_fault_for_testing(CopyFault fault) { copy_fault = fault; }

base::Status make_copy_folder(const fs::path& root, const std::string& name) {
  // A link at the root's name is not followed.
  auto opened = base::UniqueFd::open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return base::fail(opened.error());
  const int root_fd = opened->get();
  // Makings share the folder's lock; only one that gets it alone at once
  // cleans, so no temporary still being built is taken away. Without
  // locks on this file system nothing is cleaned.
  if (lock(root_fd, LOCK_EX | LOCK_NB) == 0) clean_leftovers(root, root_fd);
  // On the same descriptor this turns an exclusive lock just taken into a shared one, or else
  // waits for a shared one; its answer is ignored, so a file system without locks still gets its
  // copy. The lock lasts until the root descriptor closes on return.
  lock(root_fd, LOCK_SH);

  const std::string temporary = std::string(new_copy_prefix) + uid() + std::string(new_copy_suffix);
  // A failure here returns before any temporary exists, so nothing needs dropping.
  if (auto made = attempt(CopyStep::make_folder,
                          [&] { return os_result(::mkdirat(root_fd, temporary.c_str(), 0777) == 0); });
      !made)
    return made;
  // Declared before drop_temporary so it can close them before discarding the folder.
  base::UniqueFd folder, marker;
  // The making's own descriptors are closed first (see discard).
  auto drop_temporary = [&] {
    marker.reset();
    folder.reset();
    discard(root_fd, temporary);
  };
  // Order matters: each step uses what the previous one opened, and the marker is synced before
  // its folder so the marker is durable before the rename publishes it.
  const std::pair<CopyStep, std::function<base::Status()>> steps[] = {
      {CopyStep::open_folder,
       [&] { return keep(folder, base::UniqueFd::open_at(root_fd, temporary, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)); }},
      {CopyStep::create_marker,
       [&] {
         return keep(marker, base::UniqueFd::open_at(folder.get(), std::string(marker_name),
                                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
       }},
      {CopyStep::write_marker, [&] { return base::write_all(marker.get(), marker_content.data(), marker_content.size()); }},
      {CopyStep::sync_marker, [&] { return base::sync_file(marker.get()); }},
      {CopyStep::sync_folder, [&] { return base::sync_folder_at(folder.get()); }},
  };
  for (const auto& [step, call] : steps) {
    // The first failing step drops the temporary and returns that step's error; later steps never
    // run.
    if (auto done = attempt(step, call); !done) {
      drop_temporary();
      return done;
    }
  }

  // Any publish error drops the temporary; the caller then checks the marker of whatever folder
  // holds the name.
  if (int error = publish_folder(root_fd, temporary, name)) {
    drop_temporary();
    // Another making published this copy first: its folder serves.
    if (error == EEXIST || error == ENOTEMPTY) return {};
    return base::fail(base::os_error_text(error));
  }
  // The root is flushed so the rename itself lasts; a failure here is returned although the copy
  // is already in place.
  return attempt(CopyStep::sync_root, [&] { return base::sync_folder_at(root_fd); });
}

bool partial_name_ok(std::string_view name) {
  // Example: "." + UUID + ".partial" passes once every leading dot and the suffix are off; shorter
  // names and ones without the leading dot fail at once.
  if (!name.starts_with('.') || name.size() < 8 || !name.ends_with(".partial")) return false;
  while (name.starts_with('.')) name.remove_prefix(1);
  return base::parse_uuid(strip_trailing(name, ".partial")).has_value();
}

base::Result<Json> workspace_recovery_list(const framework::Caller& caller, const WorkspaceFiles& files) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  auto root = recovery_root(files);
  if (!root) return base::fail(root.error());
  // The root must pass plain before anything under it is looked at.
  if (auto ok = plain(*root); !ok) return base::fail(ok.error());
  Json copies = Json::array();
  struct stat status;
  // A root that cannot be examined, such as one not yet made, lists as no copies.
  if (::stat(root->c_str(), &status) != 0) return copies;
  auto listing = open_listing(*root);
  if (!listing) return base::fail(listing.error());
  // The listing's own descriptor serves for the modification times below.
  int root_fd = ::dirfd(listing->get());

  for (;;) {
    auto entry = next_entry(listing->get());
    if (!entry) return base::fail(entry.error());
    if (!*entry) break;
    const std::string& name = **entry;
    // Only UUID-named entries are copies; temporaries and other names are skipped.
    if (!base::parse_uuid(name)) continue;
    // As snapshot_root, under the root the settings gave once for the whole listing.
    const fs::path folder = *root / name;
    if (auto ok = plain(folder); !ok) return base::fail(ok.error());
    // An unowned folder is skipped, while a failed plain check fails the whole listing.
    if (!owned_snapshot(folder)) continue;
    auto index = usable_index(folder);
    auto bytes = folder_bytes(folder);
    // A folder whose size cannot be summed fails the whole listing.
    if (!bytes) return base::fail(bytes.error());

    Json record = Json::object();
    record["id"] = base::lossy_utf8(name);
    if (index) {
      record["caseId"] = pass_on(*index, "caseId");
      record["caseName"] = pass_on(*index, "caseName");
      record["savedAt"] = pass_on(*index, "savedAt");
    } else {
      record["caseName"] = incomplete_copy_name;
      record["savedAt"] = modified_ms(root_fd, name);
    }
    record["bytes"] = *bytes;
    // A copy counts as complete exactly when its index was usable.
    record["complete"] = index.has_value();
    copies.push_back(std::move(record));
  }
  return copies;
}

base::Result<std::string> workspace_recovery_read(const framework::Caller& caller, const WorkspaceFiles& files,
                                                  const std::string& snapshot, const std::string& filename,
                                                  std::uint64_t offset) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  // The name is checked before any path is built from it.
  if (!record_name_ok(filename)) return refuse(invalid_recovery_file);
  auto folder = snapshot_root(files, snapshot);
  if (!folder) return base::fail(folder.error());
  fs::path path = *folder / filename;
  if (auto ok = plain(path); !ok) return base::fail(ok.error());
  auto file = open_for_reading(path);
  if (!file) return base::fail(file.error());
  // A FIFO or device is never read (nor waited on); a folder reads as one.
  if (S_ISDIR(file->status.st_mode)) return base::fail(base::os_error_text(EISDIR));
  if (!S_ISREG(file->status.st_mode)) return base::fail(base::os_error_text(ESPIPE));
  // An offset equal to the size is allowed and reads nothing. Example: a 10-byte file read at 10
  // gives an empty string.
  if (offset > static_cast<std::uint64_t>(file->status.st_size)) return refuse(invalid_offset);

  // One read into a 1 MiB buffer, which may return less; the text is cut to what was read.
  std::string bytes(recovery_read_limit, '\0');
  ssize_t n;
  do {
    n = ::pread(file->fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::fail(base::last_os_error());
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

base::Status workspace_recovery_remove(const framework::Caller& caller, WorkspaceFiles& files,
                                       const std::string& snapshot) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  auto folder = snapshot_root(files, snapshot);
  if (!folder) return base::fail(folder.error());
  // The writes lock stays held until return, so no write into this copy can start during the
  // checks and deletions.
  auto writes = files.writes.lock();
  if (!writes) return lock_failure(writes.error());
  for (const auto& [id, transfer] : **writes)
    if (inside(transfer.target_path, *folder)) return refuse(still_being_saved);
  // Ownership is checked only once no pending write targets the folder.
  if (auto owned = owned_snapshot(*folder); !owned) return owned;

  // Names are gathered and the listing closed before any file is checked or deleted.
  std::vector<std::string> names;
  {
    auto listing = open_listing(*folder);
    if (!listing) return base::fail(listing.error());
    for (;;) {
      auto entry = next_entry(listing->get());
      if (!entry) return base::fail(entry.error());
      if (!*entry) break;
      names.push_back(std::move(**entry));
    }
  }
  // Every entry is checked before any deletion: one unexpected name, link, folder or unreadable
  // entry refuses with nothing removed.
  for (const auto& name : names) {
    fs::path path = *folder / name;
    if (auto ok = plain(path); !ok) return ok;
    struct stat status;
    if (!copy_entry_name_ok(name) || ::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
      return refuse(unexpected_contents);
  }

  // The marker goes last: until then the copy is still listed and removable.
  std::stable_partition(names.begin(), names.end(), [](const std::string& name) { return name != marker_name; });
  // stable_partition keeps the listing order among the other files, with the marker after them.
  for (const auto& name : names) {
    // An injected failure stops the removal with the earlier files already gone and the marker
    // still there.
    if (auto fault = remove_fault.load(); fault && fault(name)) return base::fail(base::os_error_text(EIO));
    if (::unlink((*folder / name).c_str()) != 0) return base::fail(base::last_os_error());
  }
  // Fails when anything appeared in the folder after the listing.
  if (::rmdir(folder->c_str()) != 0) return base::fail(base::last_os_error());
  return {};
}

}  // namespace workspace_files
