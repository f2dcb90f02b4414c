/*
 * Lets the page pick a folder through a panel, records a grant for the scanned files under a new
 * token, and serves each granted file in pieces strictly in order. Picking holds the picker lock
 * through the panel and scan, then under the grants lock drops lapsed grants, enforces the cap and
 * stores the grant. A read looks up its grant and file under the grants lock, creates or joins a
 * shared ReadSlot, then releases that lock and reads under the slot's own lock; the first piece
 * opens the file and proves it is the one scanned. Reads end on completion or failure, by
 * abort_read, or when close removes the whole grant.
 */
#include "workspace/folder_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include "base/uuid.hpp"
#include "framework/caller_guard.hpp"

namespace folder_import {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> refuse(std::string_view message) { return base::fail(std::string(message)); }
// Every lock error is reported as the same poisoned_lock message.
std::unexpected<std::string> lock_failure(base::LockError) { return refuse(poisoned_lock); }

// The third value is passed to gather as `sub_folders`; only "batch" has it false.
constexpr std::array<Purpose, 4> purposes{{
    {"batch", "Choose a folder of exhibit PDFs", false},
    {"scribeloom", "Choose documents for Scribeloom", true},
    {"library", "Add a folder of case exhibits", true},
    {"open", "Open a folder of documents", true},
}};

base::Result<fs::path> resolved_path(const std::string& path) {
  // realpath resolves links and ".." components into a buffer it allocates; it is copied into the
  // path and then freed.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return base::fail(base::last_os_error());
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

// Exactly `size` bytes from the descriptor's position.
base::Result<std::string> read_exact(int fd, std::uint64_t size) {
  // A size of 0 returns an empty string without reading; an interrupted read is retried, and end
  // of file before `size` bytes refuses with ended_early.
  std::string buffer(size, '\0');
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::last_os_error());
    }
    if (n == 0) return refuse(ended_early);
    done += static_cast<std::size_t>(n);
  }
  return buffer;
}

// Steps of the first piece, in order: the path is still inside the root,
// the file opened is inside it too, and it is the file the scan saw.
base::Result<base::UniqueFd> open_checked(const fs::path& root, const SelectedFile& file) {
  // The path is resolved again rather than trusting the scan, so a link added since then that
  // points outside the root is refused.
  auto resolved = resolved_path(file.path);
  if (!resolved) return base::fail(resolved.error());
  if (!under(root, *resolved)) return refuse(moved_outside);
  // Non-blocking: a file swapped for a FIFO must not wait for a writer
  // while the grants lock is held.
  auto fd = base::UniqueFd::open(file.path, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::fail(fd.error());
  // The descriptor's own path catches a swap between the check above and the open.
  auto real = handle_path(fd->get());
  if (!real) return base::fail(real.error());
  if (!under(root, *real)) return refuse(location_changed);
  struct stat status;
  if (::fstat(fd->get(), &status) != 0) return base::fail(base::last_os_error());
  // Type, byte size and millisecond modification time must all match the scan; a folder, FIFO or
  // device fails S_ISREG.
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != file.size ||
      modified(status) != file.last_modified)
    return refuse(file_changed);
  return std::move(*fd);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const Entry& entry) {
  json = nlohmann::ordered_json{{"id", entry.id},
                                {"name", entry.name},
                                {"relativePath", entry.relative_path},
                                {"size", entry.size},
                                {"lastModified", entry.last_modified}};
}

void to_json(nlohmann::ordered_json& json, const Skipped& skipped) {
  json = nlohmann::ordered_json{{"name", skipped.name}, {"reason", skipped.reason}};
}

void to_json(nlohmann::ordered_json& json, const Selection& selection) {
  json = nlohmann::ordered_json{{"token", selection.token},
                                {"name", selection.name},
                                {"files", selection.files},
                                {"skipped", selection.skipped}};
}

// A linear search of the fixed table; an unknown name gives nullopt and the caller refuses it.
std::optional<Purpose> purpose_of(std::string_view name) {
  for (const auto& purpose : purposes)
    if (purpose.name == name) return purpose;
  return std::nullopt;
}

base::Result<std::optional<Selection>> folder_import_pick(const framework::Caller& caller, FolderImports& imports,
                                                          std::string_view purpose_name, const FolderPanel& panel,
                                                          const CallerNow& caller_now) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  auto purpose = purpose_of(purpose_name);
  if (!purpose) return refuse(invalid_operation);

  // The panel and the scan, under the picker lock; it is released before
  // the grants lock is taken.
  std::optional<Scan> scan;
  {
    // try_lock makes a second pick while a panel is open fail at once instead of waiting.
    auto picking = imports.picker.try_lock();
    if (!picking) return refuse(picker_open);
    auto chosen = panel(purpose->title, caller.window);
    if (!chosen) return base::fail(chosen.error());
    // An empty choice means the panel was cancelled, leaving `scan` empty.
    if (*chosen) {
      auto scanned = gather(**chosen, purpose->sub_folders);
      if (!scanned) return base::fail(scanned.error());
      scan = std::move(*scanned);
    }
  }

  // The page may have changed while the panel was open.
  if (auto allowed = framework::guard(caller_now ? caller_now() : caller); !allowed) return base::fail(allowed.error());
  // A cancelled panel succeeds with no selection and creates no grant.
  if (!scan) return std::optional<Selection>{};

  Selection selection{base::new_uuid_text(), folder_name(scan->grant.root), std::move(scan->entries),
                      std::move(scan->skipped)};
  auto grants = imports.grants.lock();
  if (!grants) return lock_failure(grants.error());
  const TimePoint now = imports.now();
  // Lapsed grants are swept before counting, so they never count toward max_grants; a refusal here
  // discards the finished scan.
  std::erase_if(**grants, [now](const auto& held) { return now - held.second.last_use >= grant_lapse; });
  if ((*grants)->size() >= max_grants) return refuse(too_many_grants);
  scan->grant.last_use = now;
  (*grants)->emplace(selection.token, std::move(scan->grant));
  return std::optional<Selection>(std::move(selection));
}

namespace {

std::atomic<PieceRead> piece_read{nullptr};

// Drops the read of `file_id` if it is still `slot`.
void drop_read(FolderImports& imports, const std::string& token, const std::string& file_id, const ReadSlot& slot) {
  auto grants = imports.grants.lock();
  if (!grants) return;
  auto grant = (*grants)->find(token);
  if (grant == (*grants)->end()) return;
  auto found = grant->second.reads.find(file_id);
  if (found != grant->second.reads.end() && found->second == slot) grant->second.reads.erase(found);
}

}  // namespace

void set_piece_read_for_testing(PieceRead hook) { piece_read = hook; }

base::Result<std::string> folder_import_read(const framework::Caller& caller, FolderImports& imports,
                                             const std::string& token, const std::string& file_id,
                                             std::uint64_t offset) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  fs::path root;
  SelectedFile selected;
  ReadSlot slot;
  {
    auto grants = imports.grants.lock();
    if (!grants) return lock_failure(grants.error());
    auto found = (*grants)->find(token);
    if (found == (*grants)->end()) return refuse(access_ended);
    Grant& grant = found->second;
    // Every lookup that finds the grant refreshes its use time, even one later refused.
    grant.last_use = imports.now();
    auto file = grant.files.find(file_id);
    if (file == grant.files.end()) return refuse(not_in_folder);
    // Root and file record are copied so the piece can be read after the grants lock is released.
    root = grant.root;
    selected = file->second;
    auto reading = grant.reads.find(file_id);
    // Offset 0 starts a read and is refused if one is registered; any other offset must join the
    // registered read.
    if (offset == 0) {
      if (reading != grant.reads.end()) return refuse(already_reading);
      slot = std::make_shared<base::Guarded<ReadFile>>();
      grant.reads.emplace(file_id, slot);
    } else {
      if (reading == grant.reads.end()) return refuse(start_from_beginning);
      slot = reading->second;
    }
  }

  // Runs under the slot lock only, so pieces of other files proceed meanwhile.
  auto piece = [&]() -> base::Result<std::string> {
    if (auto hook = piece_read.load()) hook();
    auto reading = slot->lock();
    if (!reading) return lock_failure(reading.error());
    // A piece that comes ahead of its turn, also ahead of the first
    // piece's opening, is refused and the read kept.
    if ((*reading)->position != offset) return refuse(unexpected_position);
    if (!(*reading)->file) {
      // The first piece proves the file; a later one met a read whose
      // reading failed meanwhile.
      if (offset != 0) return refuse(start_from_beginning);
      auto opened = open_checked(root, selected);
      if (!opened) return base::fail(opened.error());
      (*reading)->file = std::move(*opened);
    }
    // Pieces are capped at piece_size and shrink at the end: for a 10-byte file and a piece_size
    // of 4, offsets 0, 4 and 8 read 4, 4 and 2 bytes; an empty file reads 0 bytes at offset 0 and
    // finishes at once.
    const std::uint64_t n = offset < selected.size ? std::min(selected.size - offset, piece_size) : 0;
    auto bytes = read_exact((*reading)->file.get(), n);
    // The descriptor is closed and the position kept, so a later piece at this offset meets no
    // file and is told to start from the beginning.
    if (!bytes) {
      (*reading)->file.reset();
      return bytes;
    }
    (*reading)->position += n;
    if ((*reading)->position == selected.size) (*reading)->file.reset();
    return bytes;
  }();
  // A failed read, a failed opening and a finished file all end the read;
  // a refused position keeps it.
  if (!piece ? piece.error() != unexpected_position : offset + piece->size() == selected.size)
    drop_read(imports, token, file_id, slot);
  return piece;
}

base::Status folder_import_close(const framework::Caller& caller, FolderImports& imports, const std::string& token) {
  // Only the main window may close, and an unknown token is no error; pieces already under way
  // keep their slot.
  if (caller.window != "main") return refuse(main_only);
  auto grants = imports.grants.lock();
  if (!grants) return lock_failure(grants.error());
  (*grants)->erase(token);
  return {};
}

base::Status folder_import_abort_read(const framework::Caller& caller, FolderImports& imports,
                                      const std::string& token, const std::string& file_id) {
  // The read is removed whatever its slot; a piece under way keeps its own slot and its later drop
  // finds nothing.
  if (caller.window != "main") return refuse(main_only);
  auto grants = imports.grants.lock();
  if (!grants) return lock_failure(grants.error());
  if (auto found = (*grants)->find(token); found != (*grants)->end()) found->second.reads.erase(file_id);
  return {};
}

// Components are compared one by one and the path must be strictly longer: for root /a/b, /a/b/c
// is under it, while /a/b and /a/bc are not.
bool under(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return p != path.end();
}

// Milliseconds since the epoch, computed in 128 bits so the product cannot overflow: tv_sec 1 and
// tv_nsec 500'999'999 give 1500; negative times give 0 and huge ones saturate.
std::uint64_t modified(const struct stat& status) {
  const auto seconds = status.st_mtim.tv_sec;
  const auto nanoseconds = status.st_mtim.tv_nsec;
  if (seconds < 0) return 0;
  const unsigned __int128 milliseconds =
      static_cast<unsigned __int128>(seconds) * 1000 + static_cast<unsigned __int128>(nanoseconds) / 1'000'000;
  if (milliseconds > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(milliseconds);
}

base::Result<fs::path> handle_path(int fd) {
  // On Linux this link names the file the descriptor refers to; a readlink failure refuses with
  // cannot_verify.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return refuse(cannot_verify);
  // The whole buffer filled leaves no room for the terminating zero.
  if (static_cast<std::size_t>(n) >= buffer.size()) return refuse(invalid_location);
  buffer.resize(static_cast<std::size_t>(n));
  return fs::path(buffer);
}

}  // namespace folder_import
