/*
 * Implements the path group's text operations on POSIX paths and maps base folder numbers to
 * folders taken from environment variables and GLib's user folders. Apart from resolve, which
 * reads the current folder when no part is absolute, the text functions work on strings alone.
 * Lookups that find no folder give an error result rather than a guess.
 */
#include "framework/path_commands.hpp"

#include <glib.h>

#include <cstdlib>

#include "platform/helpers.hpp"

namespace framework::paths {
namespace fs = std::filesystem;
namespace {

// Empty components from leading, doubled or trailing slashes are dropped: "/a//b/" gives "a", "b".
// Looping while start <= size takes the last component when no slash follows it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// "/a/b//" -> "/a/b"; the root stays "/".
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// "/a/b/" and "a/b" both give "b"; the root and "" give "", which callers treat as no final name.
std::string final_name(std::string_view path) {
  path = without_trailing_slashes(path);
  if (path == "/") return "";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An absolute folder from an environment variable, else `fallback` under
// the home folder.
base::Result<fs::path> xdg(const char* variable, const char* fallback) {
  // A relative value is ignored just like an unset one.
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return fs::path(value);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return base::fail("The home folder is not known on this system.");
  return fs::path(home) / fallback;
}

// The cache is reloaded first so a change to the user's folder settings is seen without a restart.
base::Result<fs::path> special(GUserDirectory which, const char* name) {
  g_reload_user_special_dirs_cache();
  const char* folder = g_get_user_special_dir(which);
  if (!folder || folder[0] != '/') return base::fail(std::string("The ") + name + " folder is not known on this system.");
  return fs::path(folder);
}

// An earlier error passes through unchanged, so nested calls report the first failure.
base::Result<fs::path> under(base::Result<fs::path> folder, std::string_view name) {
  if (!folder) return folder;
  return *folder / name;
}

}  // namespace

base::Result<fs::path> base_directory(std::uint64_t number, std::string_view identifier) {
  switch (number) {
    case 1: return special(G_USER_DIRECTORY_MUSIC, "music");
    case 2: return xdg("XDG_CACHE_HOME", ".cache");
    case 3: return xdg("XDG_CONFIG_HOME", ".config");
    case 4:
    // Local data shares the data folder, as 14 and 15 do below.
    case 5: return xdg("XDG_DATA_HOME", ".local/share");
    case 6: return special(G_USER_DIRECTORY_DOCUMENTS, "documents");
    case 7: return special(G_USER_DIRECTORY_DOWNLOAD, "downloads");
    case 8: return special(G_USER_DIRECTORY_PICTURES, "pictures");
    case 9: return special(G_USER_DIRECTORY_PUBLIC_SHARE, "public");
    case 10: return special(G_USER_DIRECTORY_VIDEOS, "videos");
    case 11: {
      auto executable = platform::executable_path();
      if (!executable) return std::unexpected(executable.error());
      // The result is not normalised, so it keeps its ".." component.
      return executable->parent_path() / ".." / "Resources";
    }
    case 12: {
      const char* tmp = std::getenv("TMPDIR");
      // A relative TMPDIR is ignored in favour of "/tmp".
      return fs::path(tmp && tmp[0] == '/' ? tmp : "/tmp");
    }
    case 13: return under(xdg("XDG_CONFIG_HOME", ".config"), identifier);
    case 14:
    case 15: return under(xdg("XDG_DATA_HOME", ".local/share"), identifier);
    case 16: return under(xdg("XDG_CACHE_HOME", ".cache"), identifier);
    case 17: return under(under(xdg("XDG_DATA_HOME", ".local/share"), identifier), "logs");
    case 18: return special(G_USER_DIRECTORY_DESKTOP, "desktop");
    case 19: return xdg("XDG_BIN_HOME", ".local/bin");
    case 20: return under(xdg("XDG_DATA_HOME", ".local/share"), "fonts");
    // Home is HOME itself when it is absolute; otherwise xdg fails with the home folder message.
    case 21: return xdg("HOME", "");
    case 22: {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (!runtime || runtime[0] != '/') return base::fail("The runtime folder is not known on this system.");
      return fs::path(runtime);
    }
    case 23: return special(G_USER_DIRECTORY_TEMPLATES, "templates");
    default: return base::fail("Unknown base folder " + std::to_string(number) + ".");
  }
}

// "a/../../b" keeps "a", drops it at the first "..", then keeps the second ".." because nothing is
// left to fold into, giving "../b"; "/.." gives "/".
std::string normalize(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (auto part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A kept ".." is never popped, so leading ".." components of a relative path accumulate.
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (!absolute) kept.push_back(part);
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  // A path that folds to nothing, like "a/..", becomes ".".
  return out.empty() ? "." : out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    // Empty parts add no slash; doubled slashes from parts like "/a/" and "/b" are collapsed by
    // normalize.
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

base::Result<std::string> resolve(const std::vector<std::string>& parts) {
  std::string resolved;
  // Walking from the last part, {"a", "/b", "c"} builds "c", then "/b/c", which is absolute and
  // ends the walk.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    if (it->starts_with('/')) return normalize(resolved);
  }
  std::error_code error;
  fs::path current = fs::current_path(error);
  if (error) return base::fail("The current folder is not known: " + error.message());
  // With only empty parts the answer is the normalised current folder.
  return normalize(resolved.empty() ? current.string() : current.string() + "/" + resolved);
}

base::Result<std::string> dirname(std::string_view path) {
  path = without_trailing_slashes(path);
  // "//" trims to "/" and fails here too.
  if (path.empty() || path == "/") return base::fail("The path \"" + std::string(path) + "\" has no parent folder.");
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(".");
  auto folder = without_trailing_slashes(path.substr(0, slash));
  // "a//b" cuts to "a/" and trims to "a"; "/a" cuts to "" and becomes the root.
  return folder.empty() ? std::string("/") : std::string(folder);
}

base::Result<std::string> extname(std::string_view path) {
  std::string name = final_name(path);
  auto dot = name.rfind('.');
  // "." fails because its dot is at position 0, "a." because nothing follows the dot.
  if (name.empty() || name == ".." || dot == std::string::npos || dot == 0 || dot + 1 == name.size())
    return base::fail("The path \"" + std::string(path) + "\" has no extension.");
  return name.substr(dot + 1);
}

base::Result<std::string> basename(std::string_view path, std::optional<std::string_view> ext) {
  std::string name = final_name(path);
  if (name.empty()) return base::fail("The path \"" + std::string(path) + "\" has no final name.");
  // "x.txt" with ".txt" gives "x"; "txt" with "txt" stays "txt", since the name must be longer
  // than the extension.
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) name.resize(name.size() - ext->size());
  return name;
}

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

}  // namespace framework::paths
