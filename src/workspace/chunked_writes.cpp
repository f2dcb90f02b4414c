/*
 * Runs chunked writes into a case's release folder or a recovery copy folder, through four calls
 * that share the `files.writes` map of Transfers keyed by write id. Begin checks the name and
 * destination, creates an exclusive temporary beside the final name and registers it; each chunk
 * appends at the counted offset and feeds the running hash; finish truncates, syncs, closes,
 * renames without replacing and reads the result back; abort removes a write and its temporary.
 * The map is locked only briefly per call, and the `finishing` mark keeps chunk and abort away
 * from a write while finish works on it unlocked. Two atomic function pointers let tests inject
 * chunk failures and observe the finish stages.
 */
#include "workspace/chunked_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "cases/names.hpp"
#include "framework/caller_guard.hpp"
#include "framework/headers.hpp"
#include "workspace/locations.hpp"
#include "workspace/recovery_copies.hpp"
#include "workspace/storage_commands.hpp"

namespace workspace_files {
namespace {

namespace fs = std::filesystem;

// Held atomically so the test setters and concurrent writers never race on the pointer; null means
// no fault is injected and no hook runs.
std::atomic<ChunkFault> chunk_fault{nullptr};
std::atomic<FinishHook> finish_hook{nullptr};

void notify(FinishStage stage, const fs::path& target) {
  if (auto hook = finish_hook.load()) hook(stage, target);
}

// Lowercases ASCII letters only, so "Brief.PDF" yields "PDF", then "pdf", and is accepted; any
// other extension, including an empty one, is refused.
bool release_extension_ok(std::string_view extension) {
  std::string lower(extension);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "pdf" || lower == "csv" || lower == "eml";
}

// stat follows symbolic links, so a link to a folder counts as a folder here.
bool is_folder(const fs::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// lstat does not follow links, so even a dangling symbolic link at the name counts as taken.
bool name_taken(const fs::path& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// The copy folder of a recovery write; a new one is made whole, with its
// marker, and then checked like any other (another begin may have made it).
base::Result<fs::path> copy_folder(const fs::path& destination, const std::optional<std::string>& snapshot) {
  // Only a string that parses as a UUID becomes the folder name under `destination`.
  if (!snapshot) return refuse(missing_snapshot);
  if (!base::parse_uuid(*snapshot)) return refuse(invalid_uuid);
  fs::path folder = destination / *snapshot;
  if (auto ok = plain(folder); !ok) return base::fail(ok.error());
  struct stat status;
  // Any stat failure, not only a missing folder, leads to make_copy_folder, whose error is then
  // returned.
  if (::stat(folder.c_str(), &status) != 0) {
    if (auto made = make_copy_folder(destination, *snapshot); !made) return base::fail(made.error());
  }
  if (auto owned = owned_snapshot(folder); !owned) return base::fail(owned.error());
  return folder;
}

// Writes the chunk at `offset`; on failure the file is cut back to
// `offset`, so no stray bytes of it stay behind.
base::Status write_at(int fd, std::string_view bytes, std::uint64_t offset) {
  // With a fault set, only `reached` bytes, capped at the chunk length, are written, and the call
  // fails with EIO even if that short write succeeded: for a 10-byte chunk and a fault of 4, four
  // bytes land, then the file is cut back to `offset`.
  std::size_t allowed = bytes.size();
  bool injected = false;
  if (auto fault = chunk_fault.load()) {
    if (auto reached = fault(bytes.size())) {
      allowed = std::min(*reached, bytes.size());
      injected = true;
    }
  }
  std::string error;
  if (auto written = base::pwrite_all(fd, bytes.data(), allowed, offset); !written) error = written.error();
  if (error.empty() && injected) error = base::os_error_text(EIO);
  if (error.empty()) return {};
  // If the cut itself fails, its error replaces the write error and the stray bytes may remain;
  // finish truncates to the counted length before publishing.
  if (::ftruncate(fd, static_cast<off_t>(offset)) != 0) return base::fail(base::last_os_error());
  return base::fail(std::move(error));
}

// Moves the temporary onto the final name unless that name exists.
base::Status publish(int dir_fd, const std::string& temporary, const std::string& name) {
  // EEXIST becomes the cannot_overwrite refusal; any other errno is reported as its OS text.
  auto moved = base::rename_no_replace(dir_fd, temporary, dir_fd, name);
  if (moved) return {};
  if (moved.error().error == EEXIST) return refuse(cannot_overwrite);
  return base::fail(base::os_error_text(moved.error().error));
}

// Reads the published file back: its byte count and SHA-256.
base::Result<std::pair<std::uint64_t, std::string>> read_back(const fs::path& path) {
  // The file is reopened by its final name, so the check covers what that name holds after the
  // rename, not the temporary's descriptor.
  auto file = open_for_reading(path);
  if (!file) return base::fail(file.error());
  auto digest = base::sha256_fd(file->fd.get());
  if (!digest) return base::fail(base::os_error_text(digest.error()));
  return std::pair{digest->size, std::move(digest->hex)};
}

// The leading dot hides the temporary on Unix; an id "k" gives ".k.partial".
std::string temp_name(const std::string& id) { return "." + id + ".partial"; }

// The descriptor is closed before the temporary is unlinked relative to the kept folder
// descriptor; an unlink failure is ignored.
void drop(Transfer& transfer) {
  transfer.file.reset();
  ::unlinkat(transfer.folder.get(), transfer.temp_path.filename().c_str(), 0);
}

}  // namespace

void set_chunk_fault_for_testing(ChunkFault fault) { chunk_fault = fault; }
void set_finish_hook_for_testing(FinishHook hook) { finish_hook = hook; }

// A name such as "x.bin.bin" loses both suffixes and becomes "x".
std::string_view strip_trailing(std::string_view name, std::string_view suffix) {
  while (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return name;
}

bool filename_ok(std::string_view name) {
  return !name.empty() && name.size() <= filename_limit && cases::name_ok(name);
}

bool record_name_ok(std::string_view name) {
  if (name == index_name) return true;
  // "x.bin" and "x.bin.bin" pass when "x" is a UUID; a name without ".bin", or with only ".bin",
  // fails.
  return name.ends_with(".bin") && base::parse_uuid(strip_trailing(name, ".bin")).has_value();
}

base::Result<nlohmann::ordered_json> workspace_write_begin(const framework::Caller& caller, WorkspaceFiles& files,
                                                           const std::string& kind, const std::string& case_id,
                                                           const std::string& filename,
                                                           const std::optional<std::string>& snapshot) {
  // The caller, name and case reference are all checked before any file system access.
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  if (!filename_ok(filename)) return refuse(invalid_filename);
  if (!case_reference_ok(case_id)) return refuse(invalid_case_reference);

  fs::path destination;
  if (kind == "release") {
    auto locations = config(files);
    if (!locations) return base::fail(locations.error());
    auto found = locations->release.find(case_id);
    // A release needs a folder already configured for this case id.
    if (found == locations->release.end()) return refuse(choose_release_first);
    destination = found->second;
  } else if (kind == "recovery") {
    auto root = recovery_root(files);
    if (!root) return base::fail(root.error());
    destination = *root;
  } else {
    return refuse(invalid_destination);
  }
  if (auto ok = plain(destination); !ok) return base::fail(ok.error());
  if (!is_folder(destination)) return refuse(destination_unavailable);

  std::string stem, extension;
  if (kind == "recovery") {
    auto folder = copy_folder(destination, snapshot);
    if (!folder) return base::fail(folder.error());
    if (!record_name_ok(filename)) return refuse(invalid_recovery_record);
    destination = std::move(*folder);
  } else {
    // The last dot splits the name: "a.b.pdf" gives stem "a.b" and extension "pdf"; ".pdf" (dot at
    // 0) and "report." (empty extension) are refused.
    std::size_t dot = filename.rfind('.');
    if (dot == std::string::npos || dot == 0 || !release_extension_ok(filename.substr(dot + 1)))
      return refuse(unsupported_release);
    stem = filename.substr(0, dot);
    extension = filename.substr(dot + 1);
  }

  std::string id = uid();
  // A release name carries the write id, for example "brief.pdf" with id "k" becomes
  // "brief-k.pdf"; a recovery record keeps its name unchanged.
  fs::path target = kind == "release" ? destination / (base::lossy_utf8(stem) + "-" + id + "." +
                                                       base::lossy_utf8(extension))
                                      : destination / filename;
  // An early refusal only; finish checks the name again and the rename itself refuses an existing
  // file.
  if (name_taken(target)) return refuse(already_exists);

  // O_NOFOLLOW refuses a symbolic link as the last component; the kept descriptor anchors
  // temporary creation, publish and unlink to this one folder.
  auto folder = base::UniqueFd::open(destination, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!folder) return base::fail(folder.error());
  // O_EXCL makes creation fail if a temporary of that name already exists.
  auto file = base::UniqueFd::open_at(folder->get(), temp_name(id), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!file) return base::fail(file.error());
  // The Transfer starts with a written count of 0 and a fresh hasher.
  Transfer transfer{destination / temp_name(id), target, std::move(*folder), std::move(*file), 0, base::Sha256()};

  auto writes = files.writes.lock();
  // A temporary that will never be registered is removed, not left behind.
  if (!writes) {
    drop(transfer);
    return lock_failure(writes.error());
  }
  // The cap counts every registered write, finishing ones included.
  if ((*writes)->size() >= max_pending_writes) {
    drop(transfer);
    return refuse(too_many_writes);
  }
  (*writes)->emplace(id, std::move(transfer));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["path"] = base::lossy_utf8(target.string());
  return out;
}

base::Status workspace_write_chunk(const framework::Caller& caller, WorkspaceFiles& files,
                                   const framework::Headers& headers, const framework::Payload& payload) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  auto id = framework::header(headers, write_id_header);
  if (!id) return refuse(missing_write_id);
  auto offset_text = framework::header(headers, write_offset_header);
  // A missing header and an unparseable offset both yield missing_offset.
  auto offset = offset_text ? framework::parse_offset(*offset_text) : std::nullopt;
  if (!offset) return refuse(missing_offset);
  const auto* body = std::get_if<framework::RawBody>(&payload);
  if (!body) return refuse(binary_required);
  // The size limit is checked before the map lock is taken.
  if (body->bytes.size() > write_chunk_limit) return refuse(chunk_too_large);

  auto writes = files.writes.lock();
  if (!writes) return lock_failure(writes.error());
  auto found = (*writes)->find(*id);
  // A marked write is reported expired, so a chunk never touches a Transfer that finish is using.
  if (found == (*writes)->end() || found->second.finishing) return refuse(write_expired);
  Transfer& transfer = found->second;
  // The offset must equal the count exactly, so an already accepted chunk cannot be sent again;
  // the size test subtracts rather than adds so the sum cannot overflow: with a limit of 10 and 8
  // written, a 3-byte chunk exceeds the remaining 2 and is refused.
  if (*offset != transfer.written || body->bytes.size() > files.file_limit() - transfer.written)
    return refuse(invalid_offset_or_size);
  // The write runs under the map lock, so chunks of all writes are serialised; on failure the
  // count and hash stay unchanged and the same offset may be resent.
  if (auto written = write_at(transfer.file.get(), body->bytes, transfer.written); !written) return written;
  transfer.hasher.update(body->bytes);
  transfer.written += body->bytes.size();
  return {};
}

base::Result<nlohmann::ordered_json> workspace_write_finish(const framework::Caller& caller, WorkspaceFiles& files,
                                                            const std::string& id, std::uint64_t size) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  // The write stays in the map, marked, until the finish is over: the map
  // keeps the node in place, and only this call touches a marked write.
  Transfer* marked = nullptr;
  {
    auto writes = files.writes.lock();
    if (!writes) return lock_failure(writes.error());
    auto found = (*writes)->find(id);
    if (found == (*writes)->end() || found->second.finishing) return refuse(write_expired);
    // Marking under the lock makes a second finish, a chunk or an abort see this write as taken.
    found->second.finishing = true;
    marked = &found->second;
  }
  // Its destructor erases the entry on every return below, success or failure, destroying the
  // Transfer; if the lock fails then, the entry stays.
  struct Unregister {
    WorkspaceFiles& files;
    const std::string& id;
    ~Unregister() {
      if (auto writes = files.writes.lock()) (*writes)->erase(id);
    }
  } unregister{files, id};
  Transfer& transfer = *marked;
  // Used only before the publish; later failures return directly, so a published file is never
  // removed.
  auto failed = [&](std::string message) -> base::Result<nlohmann::ordered_json> {
    drop(transfer);
    return base::fail(std::move(message));
  };

  // The announced size must equal the bytes actually accepted.
  if (size != transfer.written) return failed(std::string(incomplete_write));
  // The parent folder is checked again, since it may have changed since the begin.
  if (auto ok = plain(transfer.target_path.parent_path()); !ok) return failed(ok.error());
  if (name_taken(transfer.target_path)) return failed(std::string(cannot_overwrite));
  // Bytes past the count can only come from a failed chunk; they never publish.
  if (::ftruncate(transfer.file.get(), static_cast<off_t>(transfer.written)) != 0)
    return failed(base::last_os_error());
  // Data reaches the disk before the final name appears.
  if (auto synced = base::sync_file(transfer.file.get()); !synced) return failed(synced.error());
  // release hands over the descriptor so it is closed once, and a close error still fails the
  // finish.
  if (::close(transfer.file.release()) != 0) return failed(base::last_os_error());
  std::string expected = transfer.hasher.finish_hex();

  // Both hooks receive the final path; the second runs after the publish and the folder flush.
  notify(FinishStage::before_publish, transfer.target_path);
  if (auto published = publish(transfer.folder.get(), transfer.temp_path.filename().string(),
                               transfer.target_path.filename().string());
      !published)
    return failed(published.error());

  // The folder is flushed so the new name survives a power loss, but a
  // failing flush cannot take the file back: the write is over and goes on
  // to its read-back, or the page would send it again into a taken name.
  (void)base::sync_folder_at(transfer.folder.get());

  notify(FinishStage::before_read_back, transfer.target_path);
  // A failed read-back or mismatch leaves the published file in place and only reports the
  // problem.
  auto check = read_back(transfer.target_path);
  if (!check) return base::fail(check.error());
  if (check->first != size || check->second != expected) return refuse(verification_failed);

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = base::lossy_utf8(transfer.target_path.string());
  out["sha256"] = expected;
  out["size"] = size;
  return out;
}

base::Status workspace_write_abort(const framework::Caller& caller, WorkspaceFiles& files, const std::string& id) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  auto writes = files.writes.lock();
  if (!writes) return lock_failure(writes.error());
  auto found = (*writes)->find(id);
  // An unknown id and a write being finished both succeed without touching anything.
  if (found == (*writes)->end() || found->second.finishing) return {};
  // Extracting under the lock removes the entry at once; the node, with its folder descriptor, is
  // destroyed on return, after the unlink.
  auto taken = (*writes)->extract(found);
  Transfer& transfer = taken.mapped();
  transfer.file.reset();
  // An unlink failure is reported, but the write is already unregistered.
  if (::unlinkat(transfer.folder.get(), transfer.temp_path.filename().c_str(), 0) != 0)
    return base::fail(base::last_os_error());
  return {};
}

}  // namespace workspace_files
