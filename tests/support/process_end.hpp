// Whether a process we do not reap runs. One that ended counts as ended
// even while it stays a zombie: an orphan's new parent need not reap it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace test_support {

inline bool process_running(pid_t pid) {
  // Empty once the process is gone; the state follows the name's ")".
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && stat.compare(close, 3, ") Z") != 0;
}

// Waits up to a few seconds, as a kill takes a moment to land.
inline bool process_ends(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace test_support
