#include "media/work_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
        if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) ::unlinkat(dir_fd, entry->d_name, 0);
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

base::Status copy_into(const fs::path& source, const fs::path& temporary, const fs::path& destination,
                       bool& created) {
  auto in = base::UniqueFd::open(source, O_RDONLY);
  if (!in) return base::fail(in.error());
  auto out = base::UniqueFd::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!out) return base::fail(out.error());
  created = true;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(in->get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::last_os_error());
    }
    if (got == 0) break;
    if (auto written = base::write_all(out->get(), buffer, static_cast<std::size_t>(got)); !written) return written;
  }
  if (auto synced = sync_and_close(*out); !synced) return synced;
  return place_new(temporary, destination);
}

}  // namespace

base::Status copy_output(const fs::path& source, const fs::path& destination) {
  fs::path temporary = destination;
  temporary.replace_extension(std::string(".").append(simple_uuid()).append(".partial"));
  bool created = false;
  auto copied = copy_into(source, temporary, destination, created);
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
