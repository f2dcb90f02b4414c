// Files handed to the program from outside arrive as URLs; this turns one
// into a local path the way a file URL is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace app {

// A URL with a hierarchical path whose host is absent or exactly
// "localhost" gives its percent-decoded path under "/"; anything else
// (opaque paths such as mailto:, other hosts, undecodable paths, a NUL
// byte) gives nothing. The scheme is not examined.
std::optional<std::filesystem::path> local_path_from_url(std::string_view url);

}  // namespace app
