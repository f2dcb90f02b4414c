// The folder-import scan of a 100,000-item tree (100 folders of 999 empty
// files), beside `find` listing the same tree, both with a warm cache and
// the best of five runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "workspace/folder_import.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Each side takes the fastest of this many runs.
constexpr int runs = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Creates 100 folders of 999 empty files each, so 99,900 files plus 100 folders make 100,000
// items. It stops at the first file that cannot be created. create_directory without an error code
// throws on failure.
bool make_tree(const std::filesystem::path& root) {
  for (int f = 0; f < 100; ++f) {
    auto folder = root / ("folder-" + std::to_string(f));
    std::filesystem::create_directory(folder);
    for (int i = 0; i < 999; ++i) {
      int fd = ::open((folder / ("exhibit-" + std::to_string(i) + ".pdf")).c_str(),
                      O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      ::close(fd);
    }
  }
  return true;
}

double best_scan(const std::filesystem::path& root) {
  // The 1e9 s starting value makes the first run the best so far.
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto scan = folder_import::gather(root, true);
    double took = seconds_since(start);
    // Exactly 99,900 entries are required, one per file and none for the folders. Anything else
    // stops the run with exit code 1.
    if (!scan || scan->entries.size() != 99'900) {
      std::fprintf(stderr, "scan failed: %s\n", scan ? "wrong count" : scan.error().c_str());
      std::exit(1);
    }
    best = std::min(best, took);
  }
  return best;
}

// The timing covers starting find, its walk of the tree, and waiting for it to exit. A failed
// start or a non-zero exit stops the run.
double best_find(const std::filesystem::path& root) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    platform::SpawnOptions options;
    options.program = "/usr/bin/find";
    options.arguments = {root.string()};
    auto start = Clock::now();
    auto child = platform::spawn(options);
    if (!child) {
      std::fprintf(stderr, "find did not start: %s\n", child.error().c_str());
      std::exit(1);
    }
    auto status = child->wait();
    double took = seconds_since(start);
    if (!status || !status->success()) {
      std::fprintf(stderr, "find failed\n");
      std::exit(1);
    }
    best = std::min(best, took);
  }
  return best;
}

}  // namespace

int main() {
  // mkdtemp rewrites the XXXXXX in place, so `pattern` becomes the new directory's path.
  char pattern[] = "/tmp/folder-import-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  std::filesystem::path root(pattern);
  if (!make_tree(root)) {
    std::fprintf(stderr, "could not build the tree\n");
    return 1;
  }
  (void)folder_import::gather(root, true);  // warm the cache
  double find_s = best_find(root);
  double scan_s = best_scan(root);
  std::filesystem::remove_all(root);

  std::printf("folder import scan of 100,000 items (99,900 files in 100 folders), beside find on the same tree\n");
  std::printf("  %-34s %9.1f ms\n", "find (baseline)", find_s * 1000);
  // A ratio above 1 means the scan is slower than find; for example, 30 ms against 20 ms gives
  // 1.50.
  std::printf("  %-34s %9.1f ms   ratio %.2f\n", "folder_import::gather", scan_s * 1000, scan_s / find_s);
  return 0;
}
