/*
 * Turns a URL string into a normalised local path, or nothing when it is not a usable local file
 * URL.
 */
#include "app/opened_urls.hpp"

#include "base/url.hpp"

namespace app {

std::optional<std::filesystem::path> local_path_from_url(std::string_view text) {
  auto url = base::parse_url(text);
  if (!url || url->scheme != "file") return std::nullopt;
  // A hierarchical path starts with "/" (after an authority or without one).
  if (!url->path.starts_with('/')) return std::nullopt;
  if (url->has_authority && !url->host.empty() && url->host != "localhost") return std::nullopt;
  if (!url->username.empty() || !url->password.empty() || url->port) return std::nullopt;
  auto decoded = base::percent_decode(url->path);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  // Normalisation only rewrites text: "/a/./b/../c" becomes "/a/c" without consulting the disk.
  return std::filesystem::path(*decoded).lexically_normal();
}

}  // namespace app
