/*
 * Replaces files whole and makes folders durably: bytes go to an exclusively created temporary in
 * the target's folder, are flushed, then renamed over the name in one step. On any failure the
 * temporary is removed. `rename_no_replace` falls back from renameat2 to link plus unlink.
 * `make_folders` flushes every folder it makes into its parent. Two atomic function pointers let
 * tests fail a replacement before its rename, or any folder flush.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <string>
#include <system_error>
#include <random>

#include "base/unique_fd.hpp"

namespace base {
namespace {

// Read with `load` on every call, so a test can set or clear a seam while other threads run.
std::atomic<ReplaceFault> replace_fault{nullptr};
std::atomic<FolderSyncFault> folder_sync_fault{nullptr};

// Retries only on EINTR; answers 0 or the errno of the failed flush.
int fsync_errno(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

// EINVAL: the file system cannot flush folders, so there is nothing to wait for.
Status flush_folder(int fd, const std::filesystem::path& folder) {
  int error = 0;
  // An errno from the seam takes the place of the real flush, which is then skipped.
  if (auto fault = folder_sync_fault.load()) error = fault(folder);
  if (!error) error = fsync_errno(fd);
  if (error == 0 || error == EINVAL) return {};
  return fail(os_error_text(error));
}

std::string random_suffix() {
  // 62 characters; `sizeof letters - 1` leaves out the terminating NUL.
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator per thread, seeded once, so threads never share its state.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string out(10, ' ');
  for (char& c : out) c = letters[generator() % (sizeof letters - 1)];
  return out;
}

// `folder` names the folder of `dir_fd` for the test seam only.
Status replace_in(int dir_fd, const std::filesystem::path& folder, const std::string& name,
                  std::string_view bytes, const ReplaceOptions& options) {
  std::string temporary;
  UniqueFd fd;
  // O_EXCL fails with EEXIST when a name is taken, so only a collision tries again, at most 16
  // times; any other error ends at once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temporary = "." + name + ".tmp-" + random_suffix();
    auto opened = UniqueFd::open_at(dir_fd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                    options.mode);
    if (opened) fd = std::move(*opened);
    else if (errno != EEXIST) return fail(opened.error());
  }
  // Reached only when all 16 names collided.
  if (!fd) return fail("Could not create a temporary file");

  auto finish = [&]() -> Status {
    // Applied before writing, so the mode is exact even though `open_at` applied the umask.
    if (options.exact_mode && ::fchmod(fd.get(), static_cast<mode_t>(options.mode)) != 0)
      return fail(last_os_error());
    if (auto written = write_all(fd.get(), bytes.data(), bytes.size()); !written) return written;
    // The bytes reach the disk before the rename, so the name never points at unflushed data.
    if (::fsync(fd.get()) != 0) return fail(last_os_error());
    if (auto fault = replace_fault.load()) {
      if (auto injected = fault(folder / temporary); !injected) return injected;
    }
    // With RENAME_NOREPLACE an existing target fails the rename with EEXIST, and the target stays
    // as it was.
    int flags = options.no_replace ? RENAME_NOREPLACE : 0;
    if (::syscall(SYS_renameat2, dir_fd, temporary.c_str(), dir_fd, name.c_str(), flags) != 0)
      return fail(last_os_error());
    return {};
  };
  auto result = finish();
  // The descriptor is closed on both paths, before the temporary is unlinked or the result is
  // returned.
  fd.reset();
  if (!result) {
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    return result;
  }
  // The rename has already taken effect, so the answer is success whatever this flush returns.
  if (options.sync_directory) ::fsync(dir_fd);
  return {};
}

}  // namespace

void set_replace_fault_for_testing(ReplaceFault fault) { replace_fault = fault; }

Status replace_file(const std::filesystem::path& target, std::string_view bytes,
                    const ReplaceOptions& options) {
  auto folder = target.parent_path();
  // A bare name such as "notes.txt" has an empty parent, which is read as the working folder.
  if (folder.empty()) folder = ".";
  auto dir = UniqueFd::open(folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  return replace_in(dir->get(), folder, target.filename().string(), bytes, options);
}

std::expected<void, NoReplaceFailure> rename_no_replace(int from_dir, const std::filesystem::path& from, int to_dir,
                                                        const std::filesystem::path& to,
                                                        const NoReplaceFault& fault) {
  auto run = [&](NoReplaceStep step, auto call) {
    // A nonzero errno from `fault` stands for the call, which is then never made.
    if (int injected = fault ? fault(step) : 0) return injected;
    return call() == 0 ? 0 : errno;
  };
  int failure = run(NoReplaceStep::rename, [&] {
    return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE);
  });
  if (!failure) return {};
  // Any other errno, EEXIST among them, is final and is reported against the rename step.
  if (failure != EINVAL && failure != ENOSYS && failure != EOPNOTSUPP)
    return std::unexpected(NoReplaceFailure{NoReplaceStep::rename, failure});
  // `linkat` also refuses an existing `to` with EEXIST, so the fallback keeps the no-replace rule.
  failure = run(NoReplaceStep::link, [&] { return ::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0); });
  if (failure) return std::unexpected(NoReplaceFailure{NoReplaceStep::link, failure});
  ::unlinkat(from_dir, from.c_str(), 0);
  return {};
}

Status replace_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                       const ReplaceOptions& options) {
  // The /proc/self/fd path is used only to name the temporary for the test seam.
  return replace_in(dir_fd, "/proc/self/fd/" + std::to_string(dir_fd), name, bytes, options);
}

void set_folder_sync_fault_for_testing(FolderSyncFault fault) { folder_sync_fault = fault; }

Status sync_folder(const std::filesystem::path& folder) {
  // An empty path means the working folder, as in `replace_file`.
  const std::filesystem::path path = folder.empty() ? std::filesystem::path(".") : folder;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder we may write in but not read cannot be opened to flush: like a
  // file system without folder flushes, that is no failed write.
  if (!fd) return errno == EACCES ? Status{} : fail(last_os_error());
  return flush_folder(fd.get(), path);
}

Status sync_file(int fd) {
  if (int error = fsync_errno(fd)) return fail(os_error_text(error));
  return {};
}

Status sync_folder_at(int dir_fd) {
  std::filesystem::path named;
  // The folder's path is looked up only when a seam is set, since `flush_folder` uses it for
  // nothing else.
  if (folder_sync_fault.load()) {
    std::error_code error;
    named = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dir_fd), error);
  }
  return flush_folder(dir_fd, named);
}

Result<bool> make_folders(const std::filesystem::path& folder, int mode) {
  // A path with a trailing separator, such as "a/b/", has no filename; its parent_path "a/b" is
  // the folder to make.
  std::filesystem::path target = folder.has_filename() ? folder : folder.parent_path();
  std::filesystem::path current;
  bool made = false;
  // For "/x/y" the levels are "/", "/x" and "/x/y", each checked or made in turn.
  for (auto part = target.begin(); part != target.end(); ++part) {
    current /= *part;
    const bool last = std::next(part) == target.end();
    // Reset at each level, so the answer concerns only the last level; an existing last level
    // leaves it false.
    made = false;
    struct stat status;
    // `stat` follows links, so a link to a folder counts as a folder; anything else fails with
    // ENOTDIR.
    if (::stat(current.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) return fail(os_error_text(ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return fail(last_os_error());
    // Only the last level gets `mode`; the levels above get 0777, both before the umask.
    if (::mkdir(current.c_str(), static_cast<mode_t>(last ? mode : 0777)) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return fail(last_os_error());
    } else if (::stat(current.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      return fail(os_error_text(ENOTDIR));
    }
    // Also when another caller made it at the same moment: nobody goes on
    // to write inside before the new entry is on disk. A folder of ours
    // whose entry may not be there is taken away again; left in place, the
    // next call would find it and go on without a flush.
    if (auto synced = sync_folder(current.parent_path()); !synced) {
      if (made) ::rmdir(current.c_str());
      return fail(synced.error());
    }
  }
  return made;
}

}  // namespace base
