/*
 * Lowers the soft descriptor limit to 16 above the highest descriptor open now, then opens
 * /dev/null until open fails; the destructor closes every held descriptor and restores the limit
 * only if it was lowered.
 */
#include "support/descriptor_pressure.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>

namespace test_support {

DescriptorPressure::DescriptorPressure() {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
  rlim_t highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    auto name = entry.path().filename().string();
    rlim_t fd = 0;
    std::from_chars(name.data(), name.data() + name.size(), fd);
    highest = std::max(highest, fd);
  }
  rlimit lowered = saved_;
  // Example: if the highest open descriptor is 9, the soft limit becomes 26, or stays at the old
  // one if that is smaller.
  lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, highest + 1 + 16);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
  lowered_ = true;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Any failure other than EMFILE leaves full() false.
      full_ = errno == EMFILE;
      break;
    }
    held_.push_back(fd);
  }
}

DescriptorPressure::~DescriptorPressure() {
  for (int fd : held_) ::close(fd);
  if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace test_support
