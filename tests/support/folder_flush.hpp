// Folder flushes that fail or go slowly, through base's folder flush seam.
// FolderFlushFault fails every flush of one folder with `error` while it
// lives, or with Flushed::inside every flush of a folder in it (one whose
// name the test cannot know, such as a temporary's). The folder is compared
// as a file, so any spelling of its path matches, the one a descriptor's
// folder is named by included; `hits` counts the flushes that matched.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "base/atomic_file.hpp"

namespace test_support {

enum class Flushed { folder, inside };

class FolderFlushFault {
 public:
  FolderFlushFault(std::filesystem::path folder, int error, Flushed which = Flushed::folder) {
    state().folder = std::move(folder);
    state().which = which;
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
    Flushed which = Flushed::folder;
    int error = 0;
    std::atomic<int> hits = 0;
  };
  static State& state() {
    static State current;
    return current;
  }
  static int fault(const std::filesystem::path& folder) {
    auto named = folder.has_filename() ? folder : folder.parent_path();
    if (state().which == Flushed::inside) named = named.parent_path();
    std::error_code error;
    if (!std::filesystem::equivalent(named, state().folder, error)) return 0;
    ++state().hits;
    return state().error;
  }
};

}  // namespace test_support

namespace test_support {

// Makes every folder flush take `delay` while it lives, through the same
// seam, and counts the flushes begun and ended, so a test can tell how far
// a slow command has got.
class SlowFolderFlushes {
 public:
  explicit SlowFolderFlushes(std::chrono::milliseconds delay) {
    state().delay = delay;
    state().begun = 0;
    state().ended = 0;
    base::set_folder_sync_fault_for_testing(&fault);
  }
  ~SlowFolderFlushes() { base::set_folder_sync_fault_for_testing(nullptr); }
  SlowFolderFlushes(const SlowFolderFlushes&) = delete;
  SlowFolderFlushes& operator=(const SlowFolderFlushes&) = delete;

  int begun() const { return state().begun.load(); }
  int ended() const { return state().ended.load(); }

 private:
  struct State {
    std::chrono::milliseconds delay{0};
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
  };
  static State& state() {
    static State current;
    return current;
  }
  static int fault(const std::filesystem::path&) {
    ++state().begun;
    std::this_thread::sleep_for(state().delay);
    ++state().ended;
    return 0;
  }
};

}  // namespace test_support
