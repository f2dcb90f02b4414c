// A settings folder, a parent folder for cases and a CaseState over them,
// with helpers to make cases and to see whether anything changed on disk.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "cases/case_commands.hpp"
#include "cases/case_state.hpp"
#include "support/folder_flush.hpp"
#include "support/slow_replace.hpp"
#include "support/temp_dir.hpp"

namespace case_test {

namespace fs = std::filesystem;

inline const framework::Caller main_page{"main", "brevimark://localhost/index.html", {}};

// Every entry under `root`: its type, and for a regular file its bytes
// (for a large one its size and modification time).
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(fs::symlink_status(root))) return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto status = it->symlink_status();
    std::string what;
    if (fs::is_symlink(status)) what = "link:" + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(status) && fs::file_size(it->path()) > (1u << 20))
      what = "large:" + std::to_string(fs::file_size(it->path())) + "@" +
             std::to_string(fs::last_write_time(it->path()).time_since_epoch().count());
    else if (fs::is_regular_file(status)) what = "file:" + test_support::read_file(it->path());
    else if (fs::is_directory(status)) what = "dir";
    else what = "other";
    entries[fs::relative(it->path(), root).string()] = what;
  }
  return entries;
}

inline void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }

// Runs `work` on another thread with every folder flush taking `delay`,
// and `meanwhile` on this one once the work's first flush has begun;
// answers how many flushes had ended when `meanwhile` returned. Compared
// with the flushes the work makes, that tells whether `meanwhile` waited
// for the work, however loaded the machine.
inline int flushes_ended_during(std::chrono::milliseconds delay, const std::function<void()>& work,
                                const std::function<void()>& meanwhile) {
  test_support::SlowFolderFlushes slow(delay);
  std::thread worker(work);
  while (slow.begun() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  meanwhile();
  const int ended = slow.ended();
  worker.join();
  return ended;
}

// Runs `work` on another thread with every file replacement taking
// `delay`, and `meanwhile` on this one once the work's first replacement
// has begun (an opening's is the recent-cases list, written while it holds
// the case lock).
inline void while_replacing(std::chrono::milliseconds delay, const std::function<void()>& work,
                            const std::function<void()>& meanwhile) {
  test_support::SlowReplaces slow(delay);
  std::thread worker(work);
  while (slow.begun() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  meanwhile();
  worker.join();
}

class CaseFixture : public ::testing::Test {
 protected:
  test_support::TempDir temp;
  fs::path data = temp / "settings";
  fs::path parent = temp / "matters";
  fs::path outside = temp / "outside";
  cases::CaseState state{data};

  CaseFixture() {
    fs::create_directory(parent);
    fs::create_directory(outside);
  }

  // A picker that always answers `folder`.
  static cases::FolderPicker picks(fs::path folder) {
    return [folder](std::string_view) -> base::Result<std::optional<fs::path>> { return folder; };
  }

  std::string parent_token() {
    auto picked = cases::case_pick_parent(main_page, state, picks(parent));
    EXPECT_TRUE(picked && *picked) << (picked ? "" : picked.error());
    return picked && *picked ? (*picked)->token : "";
  }

  // Creates and opens a case; answers its descriptor.
  cases::CaseInfo create(const std::string& name = "Smith v. Jones") {
    auto info = cases::case_create(main_page, state, parent_token(), name);
    EXPECT_TRUE(info) << (info ? "" : info.error());
    return info ? *info : cases::CaseInfo{};
  }

  // A case folder made and then closed again, so its lock file exists.
  fs::path closed_case(const std::string& name = "Closed") {
    auto info = create(name);
    EXPECT_TRUE(cases::case_close(main_page, state, info.token));
    return parent / name;
  }
};

}  // namespace case_test
