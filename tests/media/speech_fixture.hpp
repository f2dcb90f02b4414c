// A bundle of our own around the stand-in speech helper
// (tests/fixtures/speech_helper.sh): the executable's folder, and the helper
// at its place above it, started in the given behaviour. Events sent by a
// session are collected for the test to wait on.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/dictation_devices.hpp"
#include "media/dictation_sessions.hpp"
#include "support/temp_dir.hpp"

namespace speech_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Bundle {
  test_support::TempDir dir;
  fs::path executable = dir / "Contents/MacOS/brevimark";
  fs::path helper = dir / "Contents" / dictation::helper_path;

  explicit Bundle(const std::string& mode, bool install = true) {
    fs::create_directories(executable.parent_path());
    fs::create_directories(helper.parent_path());
    if (install) this->mode(mode);
  }

  // Replaces the helper's behaviour for its next starts.
  void mode(const std::string& mode) const {
    const fs::path script = fs::path(std::getenv("BREVIMARK_SOURCE_DIR")) / "tests/fixtures/speech_helper.sh";
    test_support::write_file(helper, "#!/bin/sh\nexec /bin/sh '" + script.string() + "' '" + mode + "' \"$@\"\n");
    ::chmod(helper.c_str(), 0755);
  }

  void output(const std::string& name, const std::string& text) const {
    test_support::write_file(helper.parent_path() / name, text);
  }

  // Short limits: a test waits for events, never for the real times. The
  // watchdog still leaves a shell started on a loaded machine a second to
  // read its stop and answer before it is killed.
  dictation::Settings settings() const {
    dictation::Settings s;
    s.executable = [path = executable] { return base::Result<fs::path>(path); };
    s.check_component = [] { return base::Status(); };
    s.list_limit = std::chrono::milliseconds(10'000);
    s.watchdog_looks = 50;
    s.watchdog_interval = std::chrono::milliseconds(20);
    s.exit_wait = std::chrono::milliseconds(200);
    return s;
  }

  // What the helper's latest start was given: its arguments, nothing when it
  // did not start.
  std::optional<std::vector<std::string>> argv() const {
    const fs::path file = helper.parent_path() / "argv";
    if (!fs::exists(file)) return std::nullopt;
    std::vector<std::string> lines;
    std::string text = test_support::read_file(file), line;
    for (char c : text) {
      if (c == '\n') lines.push_back(std::exchange(line, {}));
      else line += c;
    }
    if (lines.empty()) return std::nullopt;
    lines.erase(lines.begin());  // the count
    return lines;
  }

  std::string read(const std::string& name) const { return test_support::read_file(helper.parent_path() / name); }
  int pid() const { return std::stoi(read("pid")); }
};

// A reaped process is gone from /proc (a zombie would still be there).
inline bool process_gone(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

class Events {
 public:
  dictation::Emit emit() {
    return [self = shared()](const Json& payload) {
      std::lock_guard lock(self->mutex);
      self->list.push_back(payload);
      self->changed.notify_all();
    };
  }

  // Waits (bounded, so a fault fails instead of hanging) until `done`.
  bool wait(const std::function<bool(const std::vector<Json>&)>& done) {
    auto s = shared();
    std::unique_lock lock(s->mutex);
    return s->changed.wait_for(lock, std::chrono::seconds(20), [&] { return done(s->list); });
  }
  bool wait_ended(const std::string& session) {
    return wait([&](const std::vector<Json>& list) {
      for (const auto& e : list)
        if (e.value("kind", "") == "ended" && e.value("session", "") == session) return true;
      return false;
    });
  }
  bool wait_count(std::size_t n) {
    return wait([&](const std::vector<Json>& list) { return list.size() >= n; });
  }
  std::vector<Json> snapshot() {
    auto s = shared();
    std::lock_guard lock(s->mutex);
    return s->list;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> list;
  };
  std::shared_ptr<Shared> shared() { return shared_; }
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

inline Json event(std::string_view kind, const std::string& session) {
  Json e;
  e["kind"] = kind;
  e["session"] = session;
  return e;
}

inline Json warning(const std::string& session) {
  Json e = event("warning", session);
  e["text"] = dictation::stopped_unexpectedly;
  return e;
}

}  // namespace speech_test
