/*
 * Publishes a small file atomically into a private folder. The folder is created, opened once
 * without following links and set to mode 0700. A uniquely named temporary is then created
 * exclusively through that descriptor, filled, synced and renamed onto the target. A test hook can
 * inject a failure just before the rename, and any failure after the temporary exists removes it.
 */
#include "presentation/streamdeck_discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/unique_fd.hpp"
#include "platform/helpers.hpp"

namespace streamdeck_discovery {
namespace {

// Null unless a test installs a hook; loaded atomically, so a hook set from another thread is seen
// by publish.
std::atomic<PublishFault> publish_fault{nullptr};

// Temporary names are drawn afresh when taken; a full folder of them is an
// error rather than an endless loop.
constexpr int name_attempts = 64;

base::Result<std::string> temporary_name() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6];
  if (auto filled = platform::fill_random(random, sizeof random); !filled) return base::fail(filled.error());
  std::string name = ".tmp";
  // Each byte maps by remainder onto the 62 characters, so six bytes give six characters; for
  // example a byte of 65 gives alphabet[3], 'd'.
  for (unsigned char byte : random) name.push_back(alphabet[byte % (sizeof alphabet - 1)]);
  return name;
}

std::string at_path(const std::string& error, const std::filesystem::path& path) {
  return error + " at path \"" + path.string() + "\"";
}

// openat(2) with close-on-exec; the error number is kept for the caller.
int open_at(int dir_fd, const char* name, int flags, mode_t mode, int& error_number) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  // Captured at once, before any other call can change errno; zero on success.
  error_number = fd < 0 ? errno : 0;
  return fd;
}

}  // namespace

void set_publish_fault_for_testing(PublishFault fault) { publish_fault = fault; }

base::Status publish(const std::filesystem::path& path, std::string_view bytes) {
  auto folder = path.parent_path();
  auto name = path.filename();
  // A bare name such as "x.json" has an empty parent and is refused rather than written in the
  // working directory.
  if (folder.empty() || !path.has_filename()) return base::fail(std::string(missing_directory));

  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return base::fail(base::os_error_text(error.value()));

  // The folder itself must not be a link; everything after this works
  // through the descriptor, never through the path again.
  int error_number = 0;
  base::UniqueFd dir(open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, error_number));
  if (!dir) {
    // O_NOFOLLOW makes a link in the last component fail with ELOOP, and ENOTDIR covers a
    // non-folder; both get the fixed message.
    if (error_number == ELOOP || error_number == ENOTDIR) return base::fail(std::string(not_a_real_directory));
    return base::fail(base::os_error_text(error_number));
  }
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) return base::fail(base::last_os_error());
  if (!S_ISDIR(info.st_mode)) return base::fail(std::string(not_a_real_directory));
  if (::fchmod(dir.get(), 0700) != 0) return base::fail(base::last_os_error());

  std::string temporary;
  base::UniqueFd file;
  // Stops once a file opens; EEXIST draws a new name, and any other error ends the publish at
  // once.
  for (int attempt = 0; attempt < name_attempts && !file; ++attempt) {
    auto drawn = temporary_name();
    if (!drawn) return base::fail(drawn.error());
    temporary = *drawn;
    file.reset(open_at(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600,
                       error_number));
    if (!file && error_number != EEXIST)
      return base::fail(at_path(base::os_error_text(error_number), folder / temporary));
  }
  // Reached only when all 64 drawn names already existed.
  if (!file) return base::fail(at_path(base::os_error_text(EEXIST), folder / temporary));

  auto finish = [&]() -> base::Status {
    if (::fchmod(file.get(), 0600) != 0) return base::fail(at_path(base::last_os_error(), folder / temporary));
    if (auto written = base::write_all(file.get(), bytes.data(), bytes.size()); !written)
      return base::fail(at_path(written.error(), folder / temporary));
    if (::fsync(file.get()) != 0) return base::fail(at_path(base::last_os_error(), folder / temporary));
    if (auto fault = publish_fault.load()) {
      if (auto injected = fault(folder / temporary); !injected) return injected;
    }
    if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0)
      return base::fail(base::last_os_error());
    return {};
  };
  auto result = finish();
  // The file is closed on every path; on failure the temporary is unlinked through the folder
  // descriptor, and the target is untouched because the rename never ran or failed.
  file.reset();
  if (!result) ::unlinkat(dir.get(), temporary.c_str(), 0);
  return result;
}

}  // namespace streamdeck_discovery
