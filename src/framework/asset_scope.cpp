#include "framework/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/url.hpp"

namespace framework {
namespace fs = std::filesystem;
namespace {

base::Result<fs::path> scope_entry(const fs::path& path) {
  if (!path.is_absolute()) return base::fail("An asset scope path must be absolute: " + path.string());
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return base::fail(error.message());
  return resolved.lexically_normal();
}

bool beneath(const fs::path& path, const fs::path& folder) {
  auto p = path.begin(), f = folder.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing "/" of the folder
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

// The real path of an open descriptor.
std::optional<fs::path> descriptor_path(int fd) {
  std::error_code error;
  fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  if (error || !target.is_absolute()) return std::nullopt;
  return target;
}

// Only "no such file" and "not permitted" say something about the file;
// anything else (no descriptor left, an I/O error, no memory) is this
// side's trouble, and a later try may succeed.
AssetError open_failure(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case ENXIO:  // a socket or a device with nothing behind it
    case ENODEV:
      return AssetError::missing;
    case EACCES:
    case EPERM:
      return AssetError::forbidden;
    default:
      return AssetError::unavailable;
  }
}

}  // namespace

base::Status AssetScope::allow_file(const fs::path& path) {
  auto entry = scope_entry(path);
  if (!entry) return std::unexpected(entry.error());
  std::lock_guard lock(mutex_);
  if (std::ranges::find(files_, *entry) == files_.end()) files_.push_back(std::move(*entry));
  return {};
}

base::Status AssetScope::allow_directory(const fs::path& path) {
  auto entry = scope_entry(path);
  if (!entry) return std::unexpected(entry.error());
  std::lock_guard lock(mutex_);
  if (std::ranges::find(directories_, *entry) == directories_.end()) directories_.push_back(std::move(*entry));
  return {};
}

bool AssetScope::allows(const fs::path& canonical) const {
  std::lock_guard lock(mutex_);
  if (std::ranges::find(files_, canonical) != files_.end()) return true;
  return std::ranges::any_of(directories_, [&](const fs::path& folder) { return beneath(canonical, folder); });
}

std::expected<OpenedAsset, AssetError> open_in_scope(const AssetScope& scope, std::string_view path_text) {
  if (path_text.empty() || path_text.front() != '/' || path_text.find('\0') != std::string_view::npos)
    return std::unexpected(AssetError::forbidden);
  fs::path requested(path_text);

  // Nothing is opened on a page's behalf outside the scope (a device, an
  // automount, a stale network path): the path with its links resolved must
  // be in scope first. (A link from outside may lead into the scope.)
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(requested, error);
  if (error) resolved = requested.lexically_normal();
  if (!scope.allows(resolved)) return std::unexpected(AssetError::forbidden);

  // O_NONBLOCK: a FIFO must not stall the UI thread at open.
  int opened;
  do {
    opened = ::open(requested.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return std::unexpected(open_failure(errno));
  base::UniqueFd fd(opened);
  // Links may have changed since the check: the file actually opened counts.
  auto real = descriptor_path(fd.get());
  if (!real || !scope.allows(*real)) return std::unexpected(AssetError::forbidden);
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return std::unexpected(AssetError::unavailable);
  if (!S_ISREG(info.st_mode)) return std::unexpected(AssetError::missing);
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedAsset{std::move(fd), static_cast<std::uint64_t>(info.st_size), std::move(*real)};
}

std::optional<std::string> asset_path_from_url(std::string_view url_text) {
  auto url = base::parse_url(url_text);
  if (!url || url->scheme != "asset" || url->host != "localhost" || url->port || !url->username.empty() ||
      !url->password.empty())
    return std::nullopt;
  std::string_view encoded = url->path;
  if (!encoded.starts_with('/')) return std::nullopt;
  encoded.remove_prefix(1);
  auto path = base::percent_decode(encoded);
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::string asset_url(std::string_view path) {
  // encodeURIComponent's set: letters, digits and -_.!~*'() stay.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "asset://localhost/";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace framework
