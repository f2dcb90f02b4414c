// File replacements that go slowly, through base's replace seam. While a
// SlowReplaces lives, every replacement waits `delay` after writing its
// bytes and before its rename, and the replacements begun are counted, so
// a test can act while a command is in the middle of one.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/atomic_file.hpp"

namespace test_support {

class SlowReplaces {
 public:
  explicit SlowReplaces(std::chrono::milliseconds delay) {
    state().delay = delay;
    state().begun = 0;
    base::set_replace_fault_for_testing(&fault);
  }
  ~SlowReplaces() { base::set_replace_fault_for_testing(nullptr); }
  SlowReplaces(const SlowReplaces&) = delete;
  SlowReplaces& operator=(const SlowReplaces&) = delete;

  int begun() const { return state().begun.load(); }

 private:
  struct State {
    std::chrono::milliseconds delay{0};
    std::atomic<int> begun{0};
  };
  static State& state() {
    static State current;
    return current;
  }
  static base::Status fault(const std::filesystem::path&) {
    ++state().begun;
    std::this_thread::sleep_for(state().delay);
    return {};
  }
};

}  // namespace test_support
