#include "media/work_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"

namespace clipwright {
namespace fs = std::filesystem;

base::Status cancelled(const CancelFlag& flag) {
  if (flag.load(std::memory_order_acquire)) return base::fail(std::string(export_cancelled));
  return {};
}

std::string simple_uuid() {
  std::string text = base::new_uuid_v4().hyphenated();
  std::erase(text, '-');
  return text;
}

base::Result<Scratch> Scratch::create() {
  std::error_code error;
  auto temporary = fs::temp_directory_path(error);
  if (error) return base::fail(base::os_error_text(error.value()));
  return create_in(temporary);
}

base::Result<Scratch> Scratch::create_in(const fs::path& parent) {
  return create_at(parent / ("bmexp-" + simple_uuid()));
}

base::Result<Scratch> Scratch::create_at(fs::path path) {
  if (::mkdir(path.c_str(), 0700) != 0) return base::fail(base::last_os_error());
  return Scratch(std::move(path));
}

Scratch::~Scratch() {
  if (path_.empty()) return;
  int dir_fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd >= 0) {
    if (DIR* dir = ::fdopendir(dir_fd)) {
      while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat status;
        if (::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(status.st_mode)) ::unlinkat(dir_fd, entry->d_name, 0);
      }
      ::closedir(dir);  // closes dir_fd
    } else {
      ::close(dir_fd);
    }
  }
  ::rmdir(path_.c_str());
}

namespace {

base::Status sync_and_close(base::UniqueFd& fd) {
  if (::fsync(fd.get()) != 0) return base::fail(base::last_os_error());
  if (::close(fd.release()) != 0) return base::fail(base::last_os_error());
  return {};
}

// Moves `from` to `to` unless `to` exists; the name never changes hands.
base::Status place_new(const fs::path& from, const fs::path& to) {
  auto moved = base::rename_no_replace(AT_FDCWD, from, AT_FDCWD, to);
  if (moved) return {};
  if (moved.error().error == EEXIST) return base::fail(std::string(export_exists));
  return base::fail(base::os_error_text(moved.error().error));
}

// One piece of the copy: writing and flushing it to a slow stick takes a
// fraction of a second, and on a disk the number of calls costs nothing.
constexpr std::size_t piece = 1u << 20;
// How long one wait for a slow source lasts before the cancel is looked at.
constexpr int source_poll_ms = 100;

std::atomic<FlushFault> flush_fault{nullptr};

// One flush of the copy: the seam's errno, or the call's.
template <typename Call>
base::Status flush(FlushStep step, off_t from, Call call) {
  int error = 0;
  if (auto fault = flush_fault.load()) error = fault(step, static_cast<std::uint64_t>(from));
  if (!error && call() != 0) error = errno;
  if (error) return base::fail(base::os_error_text(error));
  return {};
}

// Keeps at most two pieces of the copy unflushed: starts writing back what
// came since the last call and waits for what was started then. The final
// sync, which no cancel can interrupt, then has little left to do. Every
// answer counts: the kernel reports a failed write-back once, to the first
// flush that asks, and the final sync after it finds nothing wrong.
class FlushBehind {
 public:
  base::Status after(int fd, off_t done) {
    if (done - started_ < static_cast<off_t>(piece)) return {};
    if (auto started = flush(FlushStep::write_behind, started_,
                             [&] { return ::sync_file_range(fd, started_, done - started_, SYNC_FILE_RANGE_WRITE); });
        !started)
      return started;
    if (started_ > waited_) {
      auto waited = flush(FlushStep::wait_behind, waited_, [&] {
        return ::sync_file_range(fd, waited_, started_ - waited_,
                                 SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      });
      if (!waited) return waited;
    }
    waited_ = std::exchange(started_, done);
    return {};
  }

 private:
  off_t started_ = 0, waited_ = 0;
};

// Opens `source` without waiting for anything: opening a FIFO for reading
// would block until a writer came. A regular file reads as usual after.
base::Result<base::UniqueFd> open_source(const fs::path& source, bool& regular) {
  auto in = base::UniqueFd::open(source, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!in) return in;
  struct stat status;
  if (::fstat(in->get(), &status) != 0) return base::fail(base::last_os_error());
  regular = S_ISREG(status.st_mode);
  if (regular) {
    int flags = ::fcntl(in->get(), F_GETFL);
    if (flags < 0 || ::fcntl(in->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return base::fail(base::last_os_error());
  }
  return in;
}

base::Status copy_into(const fs::path& source, const fs::path& temporary, const fs::path& destination,
                       const CancelFlag& cancel, bool& created) {
  bool regular = false;
  auto in = open_source(source, regular);
  if (!in) return base::fail(in.error());
  auto out = base::UniqueFd::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!out) return base::fail(out.error());
  created = true;
  // A regular file goes file to file in the kernel; anything else, or a
  // file system sendfile cannot read, through a buffer.
  bool in_kernel = regular;
  std::unique_ptr<char[]> buffer;
  FlushBehind behind;
  off_t done = 0;
  for (;;) {
    if (auto stop = cancelled(cancel); !stop) return stop;
    ssize_t got = 0;
    if (in_kernel) {
      got = ::sendfile(out->get(), in->get(), nullptr, piece);
      if (got < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0) {
        in_kernel = false;
        continue;
      }
    } else {
      if (!regular) {
        pollfd ready{in->get(), POLLIN, 0};
        int polled = ::poll(&ready, 1, source_poll_ms);
        if (polled < 0 && errno != EINTR) return base::fail(base::last_os_error());
        if (polled <= 0) continue;
      }
      if (!buffer) buffer = std::make_unique<char[]>(piece);
      got = ::read(in->get(), buffer.get(), piece);
      if (got < 0 && errno == EAGAIN) continue;
      if (got > 0) {
        if (auto written = base::write_all(out->get(), buffer.get(), static_cast<std::size_t>(got)); !written)
          return written;
      }
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::last_os_error());
    }
    if (got == 0) break;
    done += got;
    if (auto flushed = behind.after(out->get(), done); !flushed) return flushed;
  }
  if (auto synced = flush(FlushStep::final_sync, 0, [&] { return ::fsync(out->get()); }); !synced) return synced;
  if (::close(out->release()) != 0) return base::fail(base::last_os_error());
  if (auto placed = place_new(temporary, destination); !placed) return placed;
  // An export answered as done keeps its name after a crash; one whose
  // folder cannot be flushed is taken back and answered as the failure.
  if (auto synced = base::sync_folder(destination.parent_path()); !synced) {
    ::unlink(destination.c_str());
    return synced;
  }
  return {};
}

}  // namespace

void set_flush_fault_for_testing(FlushFault fault) { flush_fault = fault; }

base::Status copy_output(const fs::path& source, const fs::path& destination, const CancelFlag& cancel) {
  fs::path temporary = destination;
  temporary.replace_extension(std::string(".").append(simple_uuid()).append(".partial"));
  bool created = false;
  auto copied = copy_into(source, temporary, destination, cancel, created);
  if (!copied && created) ::unlink(temporary.c_str());
  return copied;
}

base::Status write_new(const fs::path& path, std::string_view bytes) {
  auto out = base::UniqueFd::open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!out) return base::fail(out.error());
  if (auto written = base::write_all(out->get(), bytes.data(), bytes.size()); !written) return written;
  return sync_and_close(*out);
}

}  // namespace clipwright
