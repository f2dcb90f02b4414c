// Leaves this process little room to map more (RLIMIT_AS just above what
// it maps now), so that starting a thread fails for want of a stack, as it
// does at a process limit; restores the limit when it goes. The C
// library keeps the stacks of ended threads to start new ones on: threads
// of this class hold them meanwhile, so none is left to reuse. The
// sanitizers' own mappings do not keep to such a limit: tests using this
// skip under them.
#pragma once

#include <sys/resource.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class AddressSpaceLimit {
 public:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool keeps = false;
#else
  static constexpr bool keeps = true;
#endif

  AddressSpaceLimit() {
    for (int i = 0; i < 16; ++i)
      holders_.emplace_back([this] {
        std::unique_lock lock(mutex_);
        lifted_.wait(lock, [this] { return done_; });
      });
    ::getrlimit(RLIMIT_AS, &before_);
    rlimit tight{mapped_bytes() + (1 << 20), before_.rlim_max};
    ::setrlimit(RLIMIT_AS, &tight);
  }
  ~AddressSpaceLimit() {
    ::setrlimit(RLIMIT_AS, &before_);
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    lifted_.notify_all();
    for (auto& holder : holders_) holder.join();
  }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

 private:
  static rlim_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
    return 0;
  }
  rlimit before_{};
  std::mutex mutex_;
  std::condition_variable lifted_;
  bool done_ = false;
  std::vector<std::thread> holders_;
};

}  // namespace test_support
