// Fails every flush of one folder with `error`, through base's folder flush
// seam, while it lives. The folder is compared as a file, so any spelling
// of its path matches, the one a descriptor's folder is named by included.
// `hits` counts the flushes of that folder asked for meanwhile.
#pragma once

#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/atomic_file.hpp"

namespace test_support {

class FolderFlushFault {
 public:
  FolderFlushFault(std::filesystem::path folder, int error) {
    state().folder = std::move(folder);
    state().error = error;
    state().hits = 0;
    base::set_folder_sync_fault_for_testing(&fault);
  }
  ~FolderFlushFault() { base::set_folder_sync_fault_for_testing(nullptr); }
  FolderFlushFault(const FolderFlushFault&) = delete;
  FolderFlushFault& operator=(const FolderFlushFault&) = delete;
  int hits() const { return state().hits; }

 private:
  struct State {
    std::filesystem::path folder;
    int error = 0;
    std::atomic<int> hits = 0;
  };
  static State& state() {
    static State current;
    return current;
  }
  static int fault(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::equivalent(folder, state().folder, error)) return 0;
    ++state().hits;
    return state().error;
  }
};

}  // namespace test_support
