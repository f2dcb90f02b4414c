// The native save: one at a time under the process-wide save lock, through
// a synced temporary beside the target, published by one rename (or, for a
// new name, a move that never replaces anything).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/guarded.hpp"
#include "base/unique_fd.hpp"
#include "workspace/native_files.hpp"

namespace native_files {
namespace fs = std::filesystem;
namespace {

struct NoData {};

// Created on first use, never destroyed: a save that ends abnormally marks
// it failed, and that lasts for the rest of the process.
base::Guarded<NoData>& save_lock() {
  static auto* lock = new base::Guarded<NoData>();
  return *lock;
}

std::mutex fault_mutex;
SaveFault save_fault;

int fault_at(SaveStep step, const fs::path& target) {
  SaveFault fault;
  {
    std::lock_guard lock(fault_mutex);
    fault = save_fault;
  }
  return fault ? fault(step, target) : 0;
}

// The temporary save file: removed unless it was moved under the target.
class Temporary {
 public:
  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() { remove(); }

  // ".brevimark-save-" and 6 letters or digits, created exclusively with
  // mode 0600; mkostemp draws again while a name exists.
  int create(const fs::path& folder) {
    std::string name = (folder / ".brevimark-save-XXXXXX").string();
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    fd_.reset(fd);
    path_ = std::move(name);
    return 0;
  }
  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  void moved() { path_.clear(); }
  void remove() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  base::UniqueFd fd_;
  fs::path path_;
};

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync_fully(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

bool agree(const std::optional<std::string>& found, const Snapshot& expected) {
  return found == expected.hash;  // both null, or the same bytes
}

bool unsupported(int error_number) { return error_number == ENOSYS || error_number == EOPNOTSUPP; }

Result<void> changed() { return fail(names::invalid_modification, messages::changed); }

// Moves the temporary to `target` without replacing anything there.
Result<void> move_no_replace(Temporary& temporary, const fs::path& target) {
  auto moved = base::rename_no_replace(AT_FDCWD, temporary.path(), AT_FDCWD, target, [&](base::NoReplaceStep step) {
    return fault_at(step == base::NoReplaceStep::rename ? SaveStep::exclusive_rename : SaveStep::hard_link, target);
  });
  if (moved) {
    temporary.moved();
    return {};
  }
  int failure = moved.error().error;
  // Without hard links either (EPERM on file systems that have none): copy
  // into a file created exclusively.
  if (moved.error().step == base::NoReplaceStep::link && (unsupported(failure) || failure == EPERM)) {
    if (::lseek(temporary.fd(), 0, SEEK_SET) != 0) return std::unexpected(io_error(errno));
    if (int copied = copy_exclusive(target, temporary.fd())) return std::unexpected(io_error(copied));
    return {};
  }
  return std::unexpected(io_error(failure));
}

// The new contents are under the target name. The folder is flushed so the
// name survives a crash, but a failing flush cannot take the contents back:
// the save has happened, and answering otherwise would leave the page
// holding a fingerprint the file no longer has.
Result<void> published(const fs::path& target) {
  (void)base::sync_folder(target.parent_path());
  return {};
}

}  // namespace

void set_save_fault_for_testing(SaveFault fault) {
  std::lock_guard lock(fault_mutex);
  save_fault = std::move(fault);
}

int copy_exclusive(const fs::path& target, int source_fd) {
  base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return errno;
  struct stat made {};
  if (::fstat(out.get(), &made) != 0) return errno;
  int failure = 0;
  char buffer[65536];
  while (!failure) {
    ssize_t n = ::read(source_fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno != EINTR) failure = errno;
      continue;
    }
    if (n == 0) break;
    failure = write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  if (!failure) failure = sync_fully(out.get());
  if (failure) {
    // Only the file made here, should the name have changed meanwhile.
    struct stat now {};
    if (::lstat(target.c_str(), &now) == 0 && !S_ISLNK(now.st_mode) && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino)
      ::unlink(target.c_str());
  }
  return failure;
}

Result<void> atomic_write(std::string_view path, const Snapshot& expected, const framework::FsScope& scope,
                          std::string_view contents) {
  auto held = save_lock().lock();
  if (!held) return fail(names::operation, messages::lock_broken);

  auto target = resolve_target(path, scope);
  if (!target) return std::unexpected(target.error());
  auto first = snapshot(*target);
  if (!first) return std::unexpected(first.error());
  if (!agree(*first, expected)) return changed();

  struct stat status {};
  bool exists = ::stat(target->c_str(), &status) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(io_error(errno));
  if (exists && (status.st_mode & 0222) == 0) return fail(names::not_allowed, messages::read_only);

  Temporary temporary;
  if (int failure = temporary.create(target->parent_path())) return std::unexpected(io_error(failure));
  if (int failure = write_all(temporary.fd(), contents)) return std::unexpected(io_error(failure));
  // The old file's permission bits; set-user and set-group bits stay behind.
  if (exists && ::fchmod(temporary.fd(), status.st_mode & 0777) != 0) return std::unexpected(io_error(errno));
  if (int failure = sync_fully(temporary.fd())) return std::unexpected(io_error(failure));
  if (int failure = fault_at(SaveStep::synced, *target)) return std::unexpected(io_error(failure));

  auto again = resolve_target(path, scope);
  if (!again) return std::unexpected(again.error());
  if (*again != *target) return changed();
  auto second = snapshot(*target);
  if (!second) return std::unexpected(second.error());
  if (int failure = fault_at(SaveStep::publishing, *target)) return std::unexpected(io_error(failure));

  if (second->has_value() && agree(*second, expected)) {
    if (::rename(temporary.path().c_str(), target->c_str()) != 0) return std::unexpected(io_error(errno));
    temporary.moved();
    return published(*target);
  }
  if (!second->has_value() && !expected.hash) {
    auto moved = move_no_replace(temporary, *target);
    if (!moved) return moved;
    return published(*target);
  }
  return changed();
}

}  // namespace native_files
