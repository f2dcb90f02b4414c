// The path group's work, plain text functions (POSIX paths), and the base
// folders pages name by number.
//
// Base folder numbers, as the page's client library sends them:
//   1 audio (XDG music)    2 cache          3 config         4 data
//   5 local data (= data)  6 documents      7 downloads      8 pictures
//   9 public share        10 videos        11 resources (<executable folder>/../Resources)
//  12 temporary           13 app config    14 app data      15 app local data (= app data)
//  16 app cache           17 app log (<app data>/logs)       18 desktop
//  19 executables ($XDG_BIN_HOME or ~/.local/bin)           20 fonts (<data>/fonts)
//  21 home                22 runtime ($XDG_RUNTIME_DIR)     23 templates
// The "app" folders are the user's folder joined with the application
// identifier, so app data is the application data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace framework::paths {

// The folder for a base folder number, or an error naming the number or
// saying that this system has no such folder.
base::Result<std::filesystem::path> base_directory(std::uint64_t number, std::string_view identifier);

// Collapses repeated "/" and "." components and folds ".." into the
// component before it ("/.." stays "/", a relative path keeps leading
// ".."); no trailing "/" except for the root; "" becomes ".".
std::string normalize(std::string_view path);
// The parts joined with "/", then normalised (an absolute later part does
// not restart the path).
std::string join(const std::vector<std::string>& parts);
// The parts resolved right to left until one is absolute, against the
// current folder when none is, then normalised.
base::Result<std::string> resolve(const std::vector<std::string>& parts);
// The folder part: "/a/b" -> "/a", "/a" -> "/", "a" -> "."; an error for
// "" and "/", which have none.
base::Result<std::string> dirname(std::string_view path);
// The extension without its dot ("a.tar.gz" -> "gz"); an error when the
// final name has none (".profile" has none).
base::Result<std::string> extname(std::string_view path);
// The final name, without `ext` when it ends with it (and is longer); an
// error when there is no final name.
base::Result<std::string> basename(std::string_view path, std::optional<std::string_view> ext = std::nullopt);
bool is_absolute(std::string_view path);

}  // namespace framework::paths
