#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "base/unique_fd.hpp"

namespace base {
namespace {

std::atomic<ReplaceFault> replace_fault{nullptr};

std::string random_suffix() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string out(10, ' ');
  for (char& c : out) c = letters[generator() % (sizeof letters - 1)];
  return out;
}

}  // namespace

void set_replace_fault_for_testing(ReplaceFault fault) { replace_fault = fault; }

Status replace_file(const std::filesystem::path& target, std::string_view bytes,
                    const ReplaceOptions& options) {
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temporary = folder / ("." + target.filename().string() + ".tmp-" + random_suffix());
    auto opened = UniqueFd::open(temporary, O_WRONLY | O_CREAT | O_EXCL, options.mode);
    if (opened) fd = std::move(*opened);
    else if (errno != EEXIST) return fail(opened.error());
  }
  if (!fd) return fail("Could not create a temporary file");

  auto finish = [&]() -> Status {
    if (options.exact_mode && ::fchmod(fd.get(), static_cast<mode_t>(options.mode)) != 0)
      return fail(last_os_error());
    if (auto written = write_all(fd.get(), bytes.data(), bytes.size()); !written) return written;
    if (::fsync(fd.get()) != 0) return fail(last_os_error());
    if (auto fault = replace_fault.load()) {
      if (auto injected = fault(temporary); !injected) return injected;
    }
    int flags = options.no_replace ? RENAME_NOREPLACE : 0;
    if (::syscall(SYS_renameat2, AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), flags) != 0)
      return fail(last_os_error());
    return {};
  };
  auto result = finish();
  fd.reset();
  if (!result) {
    ::unlink(temporary.c_str());
    return result;
  }
  if (options.sync_directory) {
    if (auto dir = UniqueFd::open(folder, O_RDONLY | O_DIRECTORY)) ::fsync(dir->get());
  }
  return {};
}

}  // namespace base
