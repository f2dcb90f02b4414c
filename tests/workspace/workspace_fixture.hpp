// A settings folder, a WorkspaceFiles over it, and helpers to choose
// folders and to run whole chunked writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "framework/invocation.hpp"
#include "support/temp_dir.hpp"
#include "workspace/chunked_writes.hpp"
#include "workspace/locations.hpp"
#include "workspace/storage_commands.hpp"
#include "workspace/workspace_files.hpp"

namespace workspace_test {

namespace fs = std::filesystem;

// Every helper below calls as this caller. `other_window` has the same URL and origin and differs
// only in its label.
inline const framework::Caller main_page{"main", "brevimark://localhost/index.html", "brevimark://localhost"};
inline const framework::Caller other_window{"presentation", "brevimark://localhost/index.html", "brevimark://localhost"};

// One chunk call as the channel hands it over: headers and payload.
struct ChunkCall {
  framework::Headers headers;
  framework::Payload payload;
};

// A missing id or offset leaves that header out, so tests can build calls that lack either one.
inline ChunkCall chunk(std::string bytes, std::optional<std::string> id, std::optional<std::string> offset) {
  ChunkCall call{{}, framework::RawBody{std::move(bytes), {}}};
  if (id) call.headers["x-write-id"] = *id;
  if (offset) call.headers["x-offset"] = *offset;
  // The RawBody carries a copy of the same headers, so both views of the call agree.
  std::get<framework::RawBody>(call.payload).headers = call.headers;
  return call;
}

inline base::Status send_chunk(workspace_files::WorkspaceFiles& files, const ChunkCall& call) {
  return workspace_files::workspace_write_chunk(main_page, files, call.headers, call.payload);
}

// Every entry under `root` with its type and, for a file, its bytes.
inline std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> entries;
  // `symlink_status` counts a link as the root even if its target is gone.
  if (!fs::exists(fs::symlink_status(root))) return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Links are reported as "link" and not followed.
    auto status = it->symlink_status();
    std::string what = fs::is_symlink(status)        ? "link"
                       : fs::is_regular_file(status) ? "file:" + test_support::read_file(it->path())
                       : fs::is_directory(status)    ? "dir"
                                                     : "other";
    entries[fs::relative(it->path(), root).string()] = what;
  }
  return entries;
}

// Members are built in declaration order: `temp` comes first, then `data` and `chosen` inside it,
// then `files` over `data`.
class WorkspaceFixture : public ::testing::Test {
 protected:
  test_support::TempDir temp;
  fs::path data = temp / "data";
  fs::path chosen = temp / "chosen";
  workspace_files::WorkspaceFiles files{data};

  // Only `chosen` exists before a test starts; `data` is left for WorkspaceFiles.
  WorkspaceFixture() { fs::create_directory(chosen); }

  // The picker ignores its argument and returns `folder` as given, so nullopt yields an empty
  // choice.
  static workspace_files::FolderPicker picks(std::optional<fs::path> folder) {
    return [folder](std::string_view) -> base::Result<std::optional<fs::path>> { return folder; };
  }

  // Saves `folder` as the release folder of `case_id`.
  fs::path choose_release(const std::string& case_id, const fs::path& folder) {
    auto saved = workspace_files::workspace_choose_folder(main_page, files, "release", case_id, picks(folder));
    // Fails the test on an error and also on an empty choice; either way an empty path is
    // returned.
    EXPECT_TRUE(saved && *saved) << (saved ? "" : saved.error());
    return saved && *saved ? fs::path(**saved) : fs::path();
  }

  // Makes the default recovery-copies folder, as the storage information does.
  fs::path recovery_folder() {
    // Asks for storage info of case "workspace" and returns the path under `recovery`.
    auto info = workspace_files::workspace_storage_info(main_page, files, "workspace");
    EXPECT_TRUE(info) << (info ? "" : info.error());
    return info ? fs::path((*info)["recovery"].get<std::string>()) : fs::path();
  }

  base::Result<nlohmann::ordered_json> begin(const std::string& kind, const std::string& case_id,
                                             const std::string& filename,
                                             std::optional<std::string> snapshot = std::nullopt) {
    return workspace_files::workspace_write_begin(main_page, files, kind, case_id, filename, snapshot);
  }

  // Begins, sends `bytes` in chunks of `piece` and finishes.
  base::Result<nlohmann::ordered_json> write(const std::string& kind, const std::string& case_id,
                                             const std::string& filename, const std::string& bytes,
                                             std::optional<std::string> snapshot = std::nullopt,
                                             std::size_t piece = 1 << 20) {
    auto begun = begin(kind, case_id, filename, snapshot);
    if (!begun) return base::fail(begun.error());
    std::string id = (*begun)["id"];
    // Offsets are decimal byte positions. For 2,500,000 bytes with 1 MiB pieces, chunks go at 0,
    // 1048576 and 2097152, and the last holds 402,848 bytes. Empty `bytes` sends no chunk and
    // finishes with size 0.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      auto sent = send_chunk(files, chunk(bytes.substr(at, piece), id, std::to_string(at)));
      // Stops at the first failed chunk and returns its error unchanged.
      if (!sent) return base::fail(sent.error());
    }
    // Finish receives the full length, so a shortfall in sent chunks is left for it to judge.
    return workspace_files::workspace_write_finish(main_page, files, id, bytes.size());
  }
};

}  // namespace workspace_test
