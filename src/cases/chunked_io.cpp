#include "cases/chunked_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"
#include "cases/case_folder.hpp"
#include "cases/case_path.hpp"
#include "cases/case_root.hpp"
#include "cases/checkpoint.hpp"
#include "cases/names.hpp"
#include "framework/caller_guard.hpp"
#include "framework/headers.hpp"

namespace cases {
namespace {

std::atomic<ChunkWriteFault> chunk_fault{nullptr};
std::atomic<NameHoldHook> name_hold_hook{nullptr};

// Components as a platform path sees them: empty parts vanish and "." is
// dropped except as the very first component.
std::vector<std::string_view> path_components(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= relative.size()) {
    std::size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(at, end - at);
    at = end + 1;
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  return parts;
}

// Letter case folded the way a case-insensitive volume matches names: ASCII
// letters, and the two non-ASCII letters that fold onto ASCII ones (KELVIN
// SIGN to "k", LONG S to "s").
std::string fold_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("\xE2\x84\xAA")) {
      out.push_back('k');
      i += 2;
    } else if (rest.starts_with("\xC5\xBF")) {
      out.push_back('s');
      i += 1;
    } else {
      char c = text[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

bool same_components(std::string_view relative, std::string_view reserved_path) {
  auto parts = path_components(relative);
  auto wanted = path_components(reserved_path);
  if (parts.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (fold_case(parts[i]) != fold_case(wanted[i])) return false;
  return true;
}

bool reserved(std::string_view relative) {
  return same_components(relative, lock_path) || same_components(relative, index_path);
}

// The text of `path` without its last component, as the page sent it:
// trailing separators and "." components go first, then the name.
std::string parent_text(std::string_view path) {
  auto trim = [](std::string_view text) {
    for (;;) {
      if (text.ends_with('/')) text.remove_suffix(1);
      else if (text.ends_with("/.")) text.remove_suffix(1);
      else return text;
    }
  };
  std::string_view text = trim(path);
  std::size_t slash = text.rfind('/');
  text = slash == std::string_view::npos ? std::string_view() : trim(text.substr(0, slash));
  std::string out = lossy_utf8(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool exists_in(int dir_fd, const std::string& name) {
  struct stat status;
  return ::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Holds the target's name for an upload. With `unique` the target first
// moves to the first free "stem (n).ext", n from 2, passing over existing
// files and the names other uploads hold; `relative` follows it. A name is
// held before the folder is asked whether a file has it: a finishing
// upload holds its name until its file is in, so once held, no file can
// appear under it by an upload; one that has the name is let go again.
base::Result<HeldName> hold_name(HeldNames& held, CasePath& target, bool unique, std::string& relative) {
  struct stat folder;
  if (::fstat(target.dir.get(), &folder) != 0) return base::fail(base::last_os_error());
  auto key = [&](const std::string& name) { return TargetName{folder.st_dev, folder.st_ino, name}; };
  // The lock is held only to look the name up and add it, with no disk I/O.
  auto take = [&](const std::string& name) -> base::Result<std::optional<HeldName>> {
    auto names = held.lock();
    if (!names) return lock_failure(names.error());
    if (unique && (*names)->contains(key(name))) return std::nullopt;
    (*names)->insert(key(name));
    return std::optional<HeldName>(std::in_place, held, key(name));
  };
  if (!unique) {
    auto taken = take(target.name);
    if (!taken) return base::fail(taken.error());
    return std::move(**taken);
  }

  std::string name = lossy_utf8(target.name);
  std::string stem = name, extension;
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  std::string candidate = target.name;
  std::optional<HeldName> holding;
  for (std::uint64_t counter = 2;; ++counter) {
    if (auto hook = name_hold_hook.load()) hook(candidate);
    auto taken = take(candidate);
    if (!taken) return base::fail(taken.error());
    holding = std::move(*taken);
    if (holding && !exists_in(target.dir.get(), candidate)) {
      // A name the case rules refuse could be written but never read back.
      if (candidate != target.name && !name_ok(candidate)) return refuse(invalid_filename);
      break;
    }
    holding.reset();  // a file has it: let go before the next name
    candidate = stem + " (" + std::to_string(counter) + ")" + extension;
  }
  if (candidate != target.name) {
    target.name = candidate;
    relative = parent_text(relative) + "/" + target.name;
    target.path.replace_filename(target.name);
    target.status.reset();
  }
  return std::move(*holding);
}

// Writes all of `bytes` at `offset`, so a retry after a failure writes
// over whatever part of the chunk got through.
base::Status write_at(int fd, std::string_view bytes, std::uint64_t offset) {
  std::size_t allowed = bytes.size();
  bool injected = false;
  if (auto fault = chunk_fault.load()) {
    if (auto reached = fault(bytes.size())) {
      allowed = std::min(*reached, bytes.size());
      injected = true;
    }
  }
  if (auto written = base::pwrite_all(fd, bytes.data(), allowed, offset); !written) return written;
  if (injected) return base::fail(base::os_error_text(EIO));
  return {};
}

// Cuts the temporary to the counted bytes, flushes it, renames it onto the
// target found again from the case folder, and tries to flush that folder. A
// chunk still being written is waited for; none is taken after.
base::Status finish(CaseState& state, Upload& upload, std::uint64_t size) {
  {
    auto file = upload.file->lock();
    if (!file) return lock_failure(file.error());
    base::UniqueFd fd = std::move((*file)->fd);
    if (size != (*file)->written) return refuse(incomplete_file);
    if (::ftruncate(fd.get(), static_cast<off_t>((*file)->written)) != 0) return base::fail(base::last_os_error());
    if (auto synced = base::sync_file(fd.get()); !synced) return synced;
  }

  auto root = case_root(state, upload.case_token, case_closed);
  if (!root) return base::fail(root.error());
  auto target = contained(root->fd.get(), root->root, upload.relative, false);
  if (!target) return base::fail(target.error());
  if (!target->folder_exists()) return base::fail(base::os_error_text(ENOENT));
  if (upload.replace) {
    if (::renameat(upload.temporary.dir.get(), upload.temporary.name.c_str(), target->dir.get(),
                   target->name.c_str()) != 0)
      return base::fail(base::last_os_error());
  } else {
    // A unique name was free at begin; whatever took it since stays.
    auto moved = base::rename_no_replace(upload.temporary.dir.get(), upload.temporary.name, target->dir.get(),
                                         target->name);
    if (!moved && moved.error().error == EEXIST) return refuse(name_taken);
    if (!moved) return base::fail(base::os_error_text(moved.error().error));
  }
  // The folder is flushed so the new name survives a power loss, but a
  // failing flush cannot take the file back: the target is already
  // replaced, and answering a failure would leave the page believing
  // otherwise, or sending it again under another name.
  (void)base::sync_folder_at(target->dir.get());
  return {};
}

void remove_temporary(const Upload& upload) {
  if (upload.temporary.dir) ::unlinkat(upload.temporary.dir.get(), upload.temporary.name.c_str(), 0);
}

}  // namespace

void set_chunk_write_fault_for_testing(ChunkWriteFault fault) { chunk_fault = fault; }
void set_name_hold_hook_for_testing(NameHoldHook hook) { name_hold_hook = hook; }

void to_json(nlohmann::ordered_json& out, const BeginWrite& begun) {
  out = nlohmann::ordered_json::object();
  out["path"] = begun.path;
  out["upload"] = begun.upload;
}

base::Result<BeginWrite> case_begin_write(const framework::Caller& caller, CaseState& state,
                                          const std::string& token, const std::string& path,
                                          bool unique) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  // Folders are made and flushed, and the temporary created, without the
  // open-cases lock, which the UI thread's commands wait on.
  auto root = case_root(state, token, case_closed);
  if (!root) return base::fail(root.error());

  if (reserved(path)) return refuse(reserved_case_file);
  auto target = contained(root->fd.get(), root->root, path, true);
  if (!target) return base::fail(target.error());
  std::string relative = path;
  auto held = hold_name(state.held_names, *target, unique, relative);
  if (!held) return base::fail(held.error());

  std::string upload_id = id();
  auto temporary = contained(root->fd.get(), root->root, ".brevimark/tmp/" + upload_id + ".tmp", true);
  if (!temporary) return base::fail(temporary.error());
  auto file = open_in(temporary->dir.get(), temporary->name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!file) return base::fail(file.error());

  // Recorded only while the case is still open under its token: case_close
  // takes both locks, so it either sees the upload or the begin sees the
  // case gone.
  Upload upload{token, std::move(*temporary), std::move(*target), relative,
                std::make_shared<base::Guarded<UploadFile>>(UploadFile{std::move(file->fd), 0}), !unique,
                std::move(*held)};
  base::Status recorded = [&]() -> base::Status {
    auto open = state.open.lock();
    if (!open) return lock_failure(open.error());
    if (!(*open)->contains(token)) return refuse(case_closed);
    auto uploads = state.uploads.lock();
    if (!uploads) return lock_failure(uploads.error());
    (*uploads)->emplace(upload_id, std::move(upload));
    return {};
  }();
  if (!recorded) {
    upload.file.reset();  // the only holder: closes the temporary
    remove_temporary(upload);
    return base::fail(recorded.error());
  }
  return BeginWrite{std::move(relative), std::move(upload_id)};
}

base::Status case_write_chunk(const framework::Caller& caller, CaseState& state, const framework::Headers& headers,
                              const framework::Payload& payload) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  auto upload_id = framework::header(headers, upload_header);
  if (!upload_id) return refuse(missing_upload);
  auto offset_text = framework::header(headers, offset_header);
  auto offset = offset_text ? framework::parse_offset(*offset_text) : std::nullopt;
  if (!offset) return refuse(missing_offset);
  const auto* body = std::get_if<framework::RawBody>(&payload);
  if (!body) return refuse(binary_required);
  if (body->bytes.size() > chunk_limit) return refuse(chunk_too_large);

  std::shared_ptr<base::Guarded<UploadFile>> slot;
  {
    auto uploads = state.uploads.lock();
    if (!uploads) return lock_failure(uploads.error());
    auto found = (*uploads)->find(*upload_id);
    if (found == (*uploads)->end()) return refuse(unknown_upload);
    slot = found->second.file;
  }
  // Written under the upload's own lock: chunks of one upload keep their
  // order, and case_close does not wait for the disk.
  auto file = slot->lock();
  if (!file) return lock_failure(file.error());
  if (!(*file)->fd) return refuse(unknown_upload);  // ended meanwhile
  if (*offset != (*file)->written) return refuse(out_of_order);
  if (auto written = write_at((*file)->fd.get(), body->bytes, (*file)->written); !written) return written;
  (*file)->written += body->bytes.size();
  return {};
}

base::Result<std::string> case_finish_write(const framework::Caller& caller, CaseState& state,
                                            const std::string& upload_id, std::uint64_t size) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  std::map<std::string, Upload>::node_type taken;
  {
    auto uploads = state.uploads.lock();
    if (!uploads) return lock_failure(uploads.error());
    taken = (*uploads)->extract(upload_id);
  }
  if (!taken) return refuse(unknown_upload);
  Upload& upload = taken.mapped();
  base::Status finished = finish(state, upload, size);
  if (!finished) {
    remove_temporary(upload);
    return base::fail(finished.error());
  }
  return upload.relative;
}

base::Status case_abort_write(const framework::Caller& caller, CaseState& state,
                              const std::string& upload_id) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  std::map<std::string, Upload>::node_type taken;
  {
    auto uploads = state.uploads.lock();
    if (!uploads) return lock_failure(uploads.error());
    taken = (*uploads)->extract(upload_id);
  }
  if (taken) remove_temporary(taken.mapped());
  return {};
}

base::Result<framework::Bytes> case_read_chunk(const framework::Caller& caller, CaseState& state,
                                          const std::string& token, const std::string& path,
                                          std::uint64_t offset) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  auto root = case_root(state, token, case_closed);
  if (!root) return base::fail(root.error());
  auto place = contained(root->fd.get(), root->root, path, false);
  if (!place) return base::fail(place.error());
  if (!place->folder_exists()) return base::fail(base::os_error_text(ENOENT));
  auto file = open_in(place->dir.get(), place->name, O_RDONLY);
  if (!file) return base::fail(file.error());
  // The platform's file offsets are signed: a larger one must not wrap.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return base::fail(base::os_error_text(EINVAL));

  // Near the largest offset the read is shortened so its end still fits.
  auto room = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_limit, room));
  // Read straight into the answer's memfd: the page gets it as it is.
  return framework::file_bytes(file->fd.get(), offset, want);
}

}  // namespace cases
