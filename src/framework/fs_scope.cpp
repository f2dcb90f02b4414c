/*
 * Holds the paths the page may use and answers whether a path is allowed. add, forbid and allows
 * first reduce a path with normal_absolute and then, through canonical_form, to its link-resolved
 * form, before taking the mutex. Both forms live in entries_ and forbidden_, and every check must
 * pass for both. allows_real checks only the form it is given. Listeners are copied under the lock
 * and called after it is released.
 */
#include "framework/fs_scope.hpp"

#include <algorithm>
#include <string_view>

namespace framework {
namespace fs = std::filesystem;
namespace {

// Matches whole components only. "/home/a" covers "/home/a/b" but not "/home/ab", because the
// character after the prefix must be '/'. The folder "/" covers every normal path.
bool beneath_or_at(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  if (folder == "/") return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The canonical form of a normal absolute path, resolved as far as it
// exists; nothing when that fails.
std::optional<fs::path> canonical_form(const fs::path& normal) {
  std::error_code error;
  // The existing leading part has its links resolved and the rest is appended. Passing the result
  // through normal_absolute gives it the same form as the stored entries, so == comparisons match.
  fs::path resolved = fs::weakly_canonical(normal, error);
  if (error) return std::nullopt;
  return normal_absolute(resolved);
}

}  // namespace

std::optional<fs::path> normal_absolute(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return std::nullopt;
  std::string out;
  std::size_t start = 1;
  // The `<=` lets the text after the last '/' be read. For example, "/a//./b/" yields the parts
  // "a", "", ".", "b" and "", which gives "/a/b".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    // A ".." part is refused outright and is never folded into the part before it.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.append("/").append(part);
    start = end + 1;
  }
  // "/" and "/./" both leave nothing appended, so the result is the root.
  if (out.empty()) out = "/";
  return fs::path(std::move(out));
}

std::optional<fs::path> descriptor_real_path(int fd) {
  std::error_code error;
  // A descriptor's link names its target. Targets that are not absolute paths, such as pipes and
  // sockets, are refused.
  fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  if (error || !target.is_absolute()) return std::nullopt;
  return target;
}

base::Status FsScope::add(const fs::path& path, Kind kind) {
  auto normal = normal_absolute(path);
  if (!normal) return base::fail("Only an absolute path without \"..\" can be added to the file access scope: " +
                                 path.string());
  // The canonical form may be missing after a resolution error; then only the normal form is
  // added.
  auto canonical = canonical_form(*normal);
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    bool grown = false;
    // Each form is added separately. An identical entry (same path and kind) is skipped, but the
    // same path with another kind is kept as well.
    for (const auto* form : {&*normal, canonical ? &*canonical : nullptr}) {
      if (!form) continue;
      Entry entry{*form, kind};
      if (std::ranges::find(entries_, entry) == entries_.end()) {
        entries_.push_back(std::move(entry));
        grown = true;
      }
    }
    // Listeners run only when something was added, and outside the lock, so one may call back into
    // the scope without deadlocking on the non-recursive mutex.
    if (grown) listeners = listeners_;
  }
  for (auto& listener : listeners) listener();
  return {};
}

base::Status FsScope::allow_file(const fs::path& path) { return add(path, Kind::file); }

base::Status FsScope::allow_directory(const fs::path& path) { return add(path, Kind::directory); }

void FsScope::restore(const std::vector<Entry>& entries) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries) {
    auto normal = normal_absolute(entry.path);
    // A saved path must already equal its normal form. "/a/./b" is skipped, not repaired.
    if (!normal || *normal != entry.path) continue;
    if (std::ranges::find(entries_, entry) == entries_.end()) entries_.push_back(entry);
  }
}

void FsScope::forbid(const fs::path& file) {
  auto normal = normal_absolute(file);
  if (!normal) return;
  auto canonical = canonical_form(*normal);
  std::lock_guard lock(mutex_);
  forbidden_.push_back(*normal);
  // The canonical form is stored only when it differs, so resolution never adds a duplicate.
  if (canonical && *canonical != *normal) forbidden_.push_back(*canonical);
}

bool FsScope::covered(const fs::path& normal) const {
  return std::ranges::any_of(entries_, [&](const Entry& entry) {
    // A file entry needs an exact match; a directory entry covers the folder and everything
    // beneath it.
    return entry.kind == Kind::file ? entry.path == normal : beneath_or_at(normal.native(), entry.path.native());
  });
}

bool FsScope::forbidden(const fs::path& normal) const {
  return std::ranges::any_of(forbidden_, [&](const fs::path& file) {
    if (normal == file) return true;
    // base::replace_file's temporaries: ".<name>.tmp-<random>" beside it.
    return normal.parent_path() == file.parent_path() &&
           normal.filename().native().starts_with("." + file.filename().native() + ".tmp-");
  });
}

bool FsScope::allows(const fs::path& path) const {
  auto normal = normal_absolute(path);
  if (!normal) return false;
  auto canonical = canonical_form(*normal);
  // A path whose canonical form cannot be worked out is refused.
  if (!canonical) return false;
  std::lock_guard lock(mutex_);
  return covered(*normal) && covered(*canonical) && !forbidden(*normal) && !forbidden(*canonical);
}

bool FsScope::allows_real(const fs::path& real) const {
  auto normal = normal_absolute(real);
  if (!normal) return false;
  std::lock_guard lock(mutex_);
  // No resolution is done here: the path came from an open descriptor and is already real.
  return covered(*normal) && !forbidden(*normal);
}

std::vector<FsScope::Entry> FsScope::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void FsScope::on_change(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

}  // namespace framework
