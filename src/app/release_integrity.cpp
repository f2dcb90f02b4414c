/*
 * Compares installed files with a JSON manifest of relative path, SHA-256 hex digest and byte
 * size, and combines that with the process's self-signature answer. check_scope parses the
 * manifest, resolves the root, tests every entry's path for safety, and checks only the entries
 * the predicate admits, stopping at the first failure. check_installed refuses first on a failed
 * self-signature, then wraps any manifest failure in the user-facing reinstall message. The
 * verify_ functions feed in the compiled manifest and the cached signature answer.
 */
#include "app/release_integrity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "app/installation_manifest.hpp"
#include "base/digest.hpp"
#include "base/json_strict.hpp"
#include "base/unique_fd.hpp"
#include "platform/self_signature.hpp"

namespace release_integrity {
namespace {

namespace fs = std::filesystem;

// Any deviation rejects the whole manifest: a non-array, a non-object item, a missing or
// non-string path or digest, or a size json_u64 refuses.
std::optional<std::vector<Entry>> parse_manifest(std::string_view text) {
  auto parsed = base::parse_json_strict(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(parsed->size());
  for (const auto& item : *parsed) {
    if (!item.is_object()) return std::nullopt;
    auto path = item.find("path");
    auto sha256 = item.find("sha256");
    auto bytes = item.find("bytes");
    if (path == item.end() || sha256 == item.end() || bytes == item.end()) return std::nullopt;
    if (!path->is_string() || !sha256->is_string()) return std::nullopt;
    auto size = base::json_u64(*bytes);
    if (!size) return std::nullopt;
    entries.push_back({path->get<std::string>(), sha256->get<std::string>(), *size});
  }
  return entries;
}

// Components as a path reader splits them: a doubled "/", a trailing "/"
// and a "." after the first component are dropped; a leading "/" or "." and
// any ".." make the path unsafe.
bool safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  bool first = true;
  bool any = false;
  std::size_t start = 0;
  // Using <= visits the empty part after a final "/", so "a/b/" yields "a", "b", "" and stays
  // safe, while "./a" fails on its first part.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (first && part == ".") return false;
    if (part == "..") return false;
    if (!part.empty() && part != ".") any = true;
    first = false;
    start = end + 1;
  }
  return any;
}

// realpath follows symlinks and resolves "." and ".."; a file that does not exist gives nothing.
std::optional<fs::path> real_path(const fs::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return fs::path(resolved);
}

// Compared component by component: root "/opt/app" does not contain "/opt/app2/x", although a
// plain string-prefix test would accept it.
bool lies_inside(const fs::path& root, const fs::path& file) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f)
    if (f == file.end() || *r != *f) return false;
  return true;
}

base::Status check_file(const Entry& entry, const fs::path& root) {
  // Because symlinks are resolved here, a link inside the folder that leads elsewhere fails the
  // containment test below.
  auto file = real_path(root / entry.path);
  if (!file) return base::fail("Missing application file: " + entry.path);
  if (!lies_inside(root, *file)) return base::fail("Application file points outside the installation");
  // Non-blocking so that a FIFO put in place of a file cannot hang the check.
  auto fd = base::UniqueFd::open(*file, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::fail("Cannot check application file: " + entry.path);
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return base::fail("Cannot check file size");
  if (!S_ISREG(info.st_mode)) return base::fail("Cannot check application file: " + entry.path);
  // The size is compared before hashing, so a file of the wrong length fails without being read.
  if (static_cast<std::uint64_t>(info.st_size) != entry.bytes)
    return base::fail("Application file changed: " + entry.path);
  auto digest = base::sha256_fd(fd->get());
  if (!digest) return base::fail("Cannot read application file");
  if (digest->hex != entry.sha256) return base::fail("Application file changed: " + entry.path);
  return {};
}

const base::Status& self_signature() {
  // Computed on the first call only; later calls return the same answer for the rest of the run.
  static const base::Status result = platform::check_self_signature();
  return result;
}

}  // namespace

bool left_out_of_installed_check(std::string_view path) {
  // Prefixes include the "/", so "speech/x" is left out but "speech-data/x" is checked; "node" is
  // matched exactly.
  return path == "node" || path.starts_with("speech/") || path.starts_with("media-tools/") ||
         path.starts_with("zoom-native/");
}

base::Status check_scope(std::string_view manifest, const fs::path& root, const Predicate& admit) {
  auto entries = parse_manifest(manifest);
  if (!entries) return base::fail("Invalid installation manifest");
  if (entries->empty()) return base::fail("Empty installation manifest");
  auto canonical_root = real_path(root);
  if (!canonical_root) return base::fail("Installation folder unavailable");

  std::size_t counted = 0;
  for (const auto& entry : *entries) {
    // Safety is tested before the predicate, so one unsafe path fails the whole check even when
    // its entry would be skipped.
    if (!safe_relative_path(entry.path)) return base::fail("Invalid installation path");
    if (!admit(entry.path)) continue;
    ++counted;
    if (auto checked = check_file(entry, *canonical_root); !checked) return checked;
  }
  // A predicate that admits no entry is a failure, not an empty success.
  if (counted == 0) return base::fail("No files for this application component");
  return {};
}

base::Status check_installed(std::string_view manifest, const fs::path& root,
                             const base::Status& self_signature) {
  // Returned as it is, without the reinstall wrapping, and before the manifest is read.
  if (!self_signature) return self_signature;
  auto checked = check_scope(manifest, root, [](std::string_view path) {
    return !left_out_of_installed_check(path);
  });
  if (!checked)
    return base::fail("Brevimark\u2019s installation check failed. " + checked.error() +
                      ". Reinstall the official installer. Your case files have not been changed.");
  return {};
}

base::Status verify_scope(const fs::path& root, const Predicate& admit) {
  return check_scope(installation_manifest(), root, admit);
}

base::Status verify_installed(const fs::path& root) {
  return check_installed(installation_manifest(), root, self_signature());
}

base::Status verify_component(std::string_view name) {
  // Each cell is filled once, by its first caller; callers arriving
  // meanwhile wait for it (static initialisation is thread-safe).
  if (name == "media-tools") {
    static const base::Status media = self_signature();
    return media;
  }
  if (name == "speech") {
    static const base::Status speech = self_signature();
    return speech;
  }
  if (name == "zoom-native") {
    static const base::Status zoom = self_signature();
    return zoom;
  }
  // Unknown names are not cached; each such call builds a fresh failure.
  return base::fail("Unknown application component");
}

}  // namespace release_integrity
