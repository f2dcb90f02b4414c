// The run-time scope of the asset scheme: the local files that pages may
// load through "asset://localhost/<path as one URI component>". The scope
// starts empty and only grows; a request is served only when the file it
// actually opens lies inside it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace framework {

class AssetScope {
 public:
  // Admits one file, or a folder with everything beneath it. The path must
  // be absolute; it is canonicalised (links resolved) when it exists, and
  // normalised by its text when it does not yet.
  base::Status allow_file(const std::filesystem::path& path);
  base::Status allow_directory(const std::filesystem::path& path);

  // True when `canonical` (an absolute path with no links, "." or "..")
  // is an admitted file or lies beneath an admitted folder.
  bool allows(const std::filesystem::path& canonical) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> files_, directories_;
};

// `unavailable`: the file could not be opened for a reason that says
// nothing about it (no descriptor left, an I/O error); a server fault to
// answer as such, never as a missing file.
enum class AssetError { forbidden, missing, unavailable };

struct OpenedAsset {
  base::UniqueFd fd;        // read-only, close-on-exec
  std::uint64_t size = 0;
  std::filesystem::path path;  // the canonical path of what was opened
};

// Opens `path` for serving: only a regular file whose real location (read
// back from the open descriptor, so a link swapped in meanwhile cannot lead
// outside) is in scope. A path outside the scope is `forbidden` whether or
// not it exists; a path inside it that names no regular file is `missing`,
// one the system will not let this process open is `forbidden`.
std::expected<OpenedAsset, AssetError> open_in_scope(const AssetScope& scope, std::string_view path);

// The file path an asset URL names ("asset://localhost/%2Fhome%2Fa.mp4" →
// "/home/a.mp4"); nothing for another host, a relative path, malformed
// escapes or a NUL byte.
std::optional<std::string> asset_path_from_url(std::string_view url);

// The asset URL of a file path: the path encoded as one URI component.
std::string asset_url(std::string_view path);

}  // namespace framework
