// A desktop without a display for the audience commands: windows by label
// with page and size, snapshots and window moves answered as the test says,
// and a record of what was done in order.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "presentation/audience_desktop.hpp"

namespace test_support {

// Implements audience::Desktop in memory. Window lookups read `windows`. Snapshot, front and lower
// are logged in call order under a mutex, and done() reads that log back.
class FakeDesktop : public audience::Desktop {
 public:
  struct FakeWindow {
    // The default page is the app's index, the same URL that caller() uses by default.
    std::string url = "brevimark://localhost/index.html";
    audience::PixelSize size{1920, 1080};
  };

  std::map<std::string, FakeWindow, std::less<>> windows;
  // What a snapshot answers; unset keeps the reply open (held in `held`).
  std::function<void(base::OneshotSender<audience::SnapshotResult>&)> on_snapshot;
  // By default lowering succeeds at once.
  std::function<void(base::OneshotSender<bool>&)> on_lower = [](auto& reply) { reply.send(true); };
  // When false, the clipboard keeps nothing and the reply is false.
  bool clipboard_takes = true;
  std::optional<std::string> clipboard;

  // The log is returned as a copy taken under the lock, so it can be read while commands run on
  // other threads.
  std::vector<std::string> done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  std::vector<base::OneshotSender<audience::SnapshotResult>> held;
  // This counts every snapshot request, including those whose replies are held.
  std::atomic<int> snapshots{0};

  // The std::less<> comparator lets string_view labels search the map without building a string.
  bool exists(std::string_view label) override { return windows.find(label) != windows.end(); }
  base::Result<std::string> page_url(std::string_view label) override {
    auto it = windows.find(label);
    if (it == windows.end()) return base::fail("window not found");
    return it->second.url;
  }
  base::Result<audience::PixelSize> inner_size(std::string_view label) override {
    auto it = windows.find(label);
    if (it == windows.end()) return base::fail("window not found");
    return it->second.size;
  }
  base::Status snapshot(std::string_view label, base::OneshotSender<audience::SnapshotResult> reply) override {
    record("snapshot " + std::string(label));
    // A held reply stays unanswered until the test sends on it or drops it.
    if (on_snapshot) on_snapshot(reply);
    else held.push_back(std::move(reply));
    ++snapshots;
    return {};
  }
  base::Status show_and_focus(std::string_view label) override {
    record("front " + std::string(label));
    return {};
  }
  base::Status lower(std::string_view label, base::OneshotSender<bool> reply) override {
    record("lower " + std::string(label));
    on_lower(reply);
    return {};
  }
  // Clipboard writes are not added to the done log; they show only in `clipboard`.
  base::Status set_clipboard_png(std::string png, base::OneshotSender<bool> reply) override {
    if (clipboard_takes) clipboard = std::move(png);
    reply.send(clipboard_takes);
    return {};
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    done_.push_back(std::move(what));
  }
  std::mutex mutex_;
  std::vector<std::string> done_;
};

// By default the caller is the main window on the app's index page.
inline framework::Caller caller(std::string window = "main", std::string url = "brevimark://localhost/index.html") {
  return framework::Caller{std::move(window), std::move(url), "brevimark://localhost"};
}

}  // namespace test_support
