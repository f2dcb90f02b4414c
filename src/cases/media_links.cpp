/*
 * Links recordings chosen in a file panel, and re-checks recordings linked earlier, against the
 * program-wide grant list. case_media_select checks the caller, optionally confirms that the token
 * names an open case, then either runs the picker and appends the chosen canonical paths to the
 * list, or confirms that each given path is listed and still canonical. Both routes describe each
 * file through reference: it resolves the file, opens it without following a link, compares the
 * descriptor's real path and file type, and only then admits that single file to the asset scope.
 * The grant list is read and rewritten under media_lock, which is taken only after the panel has
 * closed.
 */
#include "cases/media_links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/atomic_file.hpp"
#include "base/json_strict.hpp"
#include "base/unique_fd.hpp"
#include "cases/case_path.hpp"
#include "cases/errors.hpp"
#include "cases/names.hpp"
#include "framework/caller_guard.hpp"

namespace cases {
namespace fs = std::filesystem;
namespace {

// Only A to Z change; bytes of non-ASCII characters pass through, so "MP4" and "Mp4" both match
// "mp4".
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Describes and admits one file. With `exact`, the path must already be
// its own canonical path: it was checked as such against the grant list,
// so whatever it resolves to now is not admitted unless it is still that.
// The file's status is read through a descriptor opened on the canonical
// path without following a link, and that descriptor's real path must be
// the canonical one: a link swapped in after the resolution, at the end or
// on the way, is not followed to another file.
base::Result<Recording> reference(framework::AssetScope& scope, const fs::path& path, bool exact) {
  // The extension is tested on the path as given, before any link in it is resolved.
  if (!recording_extension_ok(path)) return refuse(not_a_recording);

  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return refuse(recording_vanished);
  // In exact mode a path whose resolution changed is refused: if "/a" became a link to "/b",
  // "/a/clip.mp4" now resolves to "/b/clip.mp4" and does not match.
  if (exact && canonical.native() != path.native()) return refuse(recording_moved);

  auto fd = base::UniqueFd::open(canonical, O_PATH | O_NOFOLLOW);
  if (!fd) return base::fail(fd.error());
  struct stat status;
  if (::fstat(fd->get(), &status) != 0) return base::fail(base::last_os_error());
  // The descriptor's /proc entry names what was actually opened, which catches a rename between
  // canonical() and the open.
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd->get()), error);
  if (error) return base::fail(base::os_error_text(error.value()));
  // With O_PATH and O_NOFOLLOW a final link is opened as the link itself, so fstat reports it as
  // S_ISLNK instead of describing its target.
  if (S_ISLNK(status.st_mode) || real != canonical) return refuse(recording_moved);
  if (!S_ISREG(status.st_mode)) return refuse(not_a_recording_file);

  // Admission happens only after every check has passed; the size comes from this same fstat.
  if (auto allowed = scope.allow_file(canonical); !allowed) return base::fail(allowed.error());
  return Recording{lossy_utf8(canonical.filename().native()), display_path(canonical),
                   static_cast<std::uint64_t>(status.st_size)};
}

// The token must name an open case; the open-cases lock is held only for
// the look-up.
base::Status require_open_case(CaseState& cases, const std::string& token) {
  auto open = cases.open.lock();
  if (!open) return lock_failure(open.error());
  if (!(*open)->contains(token)) return refuse(media_open_case_first);
  return {};
}

base::Result<std::vector<Recording>> link_chosen(CaseState& cases, framework::AssetScope& scope,
                                                 const RecordingPicker& picker) {
  // An empty picker means there is no panel; this is refused before any lock is taken.
  if (!picker) return refuse(no_file_panel);
  // The panel runs before media_lock is taken, so the lock is never held while the user is
  // choosing.
  auto chosen = picker(RecordingPanel{link_recordings_title, recordings_filter, recording_extensions});
  if (!chosen) return base::fail(chosen.error());
  // More than 512 chosen files are refused before any file is examined or admitted.
  if (chosen->size() > recording_call_limit) return refuse(too_many_recordings);

  // The lock covers describing, reading and rewriting, so two concurrent links cannot both read
  // the old list and lose each other's appends.
  auto media = cases.media_lock.lock();
  if (!media) return lock_failure(media.error());
  std::vector<Recording> described;
  described.reserve(chosen->size());
  // The first failing file ends the call; files admitted before it stay admitted, and the list is
  // not written.
  for (const auto& file : *chosen) {
    auto recording = reference(scope, file, false);
    if (!recording) return base::fail(recording.error());
    described.push_back(std::move(*recording));
  }

  auto grants = media_grants(cases.data_folder());
  if (!grants) return base::fail(grants.error());
  // The list is read before this test, so even a cancelled panel fails if the list is unreadable
  // or too large.
  if (described.empty()) return described;  // cancelled: the list is not written, nor created
  for (const auto& recording : described) {
    // Each path is kept only once and existing entries keep their order; new paths go at the end
    // in panel order.
    if (std::ranges::find(*grants, recording.path) == grants->end()) grants->push_back(recording.path);
  }

  auto target = media_grant_path(cases.data_folder());
  if (!target) return base::fail(target.error());
  // dump(-1) gives compact output, and the replace handler writes U+FFFD for invalid UTF-8 instead
  // of throwing.
  std::string bytes = nlohmann::ordered_json(*grants).dump(-1, ' ', false,
                                                           nlohmann::ordered_json::error_handler_t::replace);
  if (auto written = base::replace_file(*target, bytes, {.mode = 0666}); !written)
    return base::fail(written.error());
  return described;
}

base::Result<std::vector<Recording>> recheck(CaseState& cases, framework::AssetScope& scope,
                                             const std::vector<std::string>& paths) {
  auto media = cases.media_lock.lock();
  if (!media) return lock_failure(media.error());
  auto grants = media_grants(cases.data_folder());
  if (!grants) return base::fail(grants.error());
  // Authorisation is an exact byte match against the list, with the 512-path cap; an empty `paths`
  // passes and yields an empty answer.
  if (!authorized_media_paths(paths, *grants)) return refuse(recording_not_linked);

  // Every path is resolved before any file is admitted, so a missing or moved path fails the call
  // without admitting earlier ones.
  for (const auto& path : paths) {
    std::error_code error;
    fs::path canonical = fs::canonical(fs::path(path), error);
    if (error) return refuse(recording_missing);
    if (canonical.native() != path) return refuse(recording_moved);
  }

  std::vector<Recording> described;
  described.reserve(paths.size());
  for (const auto& path : paths) {
    // exact=true makes reference refuse a file whose resolution changed after the loop above.
    auto recording = reference(scope, fs::path(path), true);
    if (!recording) return base::fail(recording.error());
    described.push_back(std::move(*recording));
  }
  return described;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Recording& recording) {
  out = nlohmann::ordered_json{{"name", recording.name}, {"path", recording.path}, {"size", recording.size}};
}

bool recording_extension_ok(const fs::path& path) {
  const std::string name = path.filename().native();
  auto dot = name.rfind('.');
  // A dot at 0 is a leading dot, so ".mp4" has no extension; "clip.tar.MP4" gives "mp4".
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  std::ranges::transform(extension, extension.begin(), ascii_lower);
  return std::ranges::find(recording_extensions, extension) != recording_extensions.end();
}

base::Result<fs::path> media_grant_path(const DataFolder& data) {
  auto folder = data();
  if (!folder) return base::fail(folder.error());
  return *folder / media_grants_name;
}

base::Result<std::vector<std::string>> media_grants(const DataFolder& data) {
  auto path = media_grant_path(data);
  if (!path) return base::fail(path.error());
  struct stat status;
  // Any stat failure, a missing file included, counts as no grants yet, so the first link creates
  // the list.
  if (::stat(path->c_str(), &status) != 0) return std::vector<std::string>{};
  if (static_cast<std::uint64_t>(status.st_size) > media_grants_limit) return refuse(media_grants_too_large);

  // O_NONBLOCK stops the open from waiting when the path is a FIFO.
  auto fd = base::UniqueFd::open(*path, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::fail(fd.error());
  // Bounded again while reading: a file that grew since its status was read
  // is refused rather than read whole.
  auto bytes = read_bounded(fd->get(), media_grants_limit);
  if (!bytes) return base::fail(bytes.error());
  if (bytes->size() > media_grants_limit) return refuse(media_grants_too_large);

  auto value = base::parse_json_strict(*bytes);
  if (!value) return base::fail(value.error());
  if (!value->is_array()) return base::fail("invalid type: expected a list of recording paths");
  std::vector<std::string> grants;
  grants.reserve(value->size());
  for (const auto& entry : *value) {
    if (!entry.is_string()) return base::fail("invalid type: expected a recording path as a string");
    grants.push_back(entry.get<std::string>());
  }
  return grants;
}

bool authorized_media_paths(const std::vector<std::string>& paths, const std::vector<std::string>& grants) {
  if (paths.size() > recording_call_limit) return false;
  // The cap is tested first, so 513 paths fail even when all of them are granted; no paths always
  // pass.
  if (paths.empty()) return true;
  if (grants.empty()) return false;
  return std::ranges::all_of(paths, [&](const std::string& path) {
    return std::ranges::find(grants, path) != grants.end();
  });
}

base::Result<Recording> media_reference(framework::AssetScope& scope, const fs::path& path) {
  return reference(scope, path, false);
}

base::Result<std::vector<Recording>> case_media_select(
    const framework::Caller& caller, CaseState& cases, framework::AssetScope& scope,
    const std::optional<std::string>& token, const std::optional<std::vector<std::string>>& paths,
    const RecordingPicker& picker) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  if (token) {
    if (auto open = require_open_case(cases, *token); !open) return base::fail(open.error());
  }
  // Any `paths`, even an empty list, selects re-check mode, and re-check mode never touches the
  // picker.
  return paths ? recheck(cases, scope, *paths) : link_chosen(cases, scope, picker);
}

}  // namespace cases
