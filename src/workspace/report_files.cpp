#include "workspace/report_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"
#include "framework/caller_guard.hpp"
#include "framework/headers.hpp"
#include "workspace/workspace_files.hpp"

namespace report_files {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

std::unexpected<std::string> refuse(std::string_view message) { return base::fail(std::string(message)); }

std::unexpected<std::string> err(base::LockError) { return refuse(poisoned_lock); }

std::mutex fault_mutex;
SaveFault save_fault;

void run_save_fault(const fs::path& temporary) {
  SaveFault fault;
  {
    std::lock_guard lock(fault_mutex);
    fault = save_fault;
  }
  if (fault) fault(temporary);
}

// The text after the last dot of the file name; none when the name has no
// dot past its first character (".pdf" is a name, not an extension).
std::optional<std::string> raw_extension(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// U+0000-U+001F, U+007F-U+009F, "/" or "\" anywhere in the (UTF-8) name.
bool names_a_folder_or_control(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return true;
    if (c == 0xc2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool starts_with(std::string_view bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
}

base::Status check_format(const std::string& kind, std::string_view bytes) {
  static constexpr std::string_view pdf("%PDF-", 5);
  static constexpr std::string_view zip("PK\x03\x04", 4);
  bool fits = kind == "pdf" ? starts_with(bytes, pdf) : starts_with(bytes, zip);
  if (!fits) return refuse(format_mismatch);
  return {};
}

// Writes the bytes to a new file (never an existing one) and syncs them.
base::Status write_new_file(const fs::path& path, std::string_view bytes, bool& created) {
  auto fd = base::UniqueFd::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return base::fail(fd.error());
  created = true;
  if (auto written = base::write_all(fd->get(), bytes.data(), bytes.size()); !written) return written;
  if (::fdatasync(fd->get()) != 0) return base::fail(base::last_os_error());
  if (::close(fd->release()) != 0) return base::fail(base::last_os_error());
  return {};
}

// Moves the temporary over the destination: replacing the file that was
// there at pick time, or, when there was none, only if none appeared since.
base::Status publish(const fs::path& temporary, const fs::path& destination, bool replace) {
  if (replace) {
    if (::rename(temporary.c_str(), destination.c_str()) != 0) return base::fail(base::last_os_error());
    return {};
  }
  auto moved = base::rename_no_replace(AT_FDCWD, temporary, AT_FDCWD, destination);
  if (moved) return {};
  if (moved.error().error == EEXIST) return refuse(changed_during_save);
  return base::fail(base::os_error_text(moved.error().error));
}

// One key for every spelling of a destination: its folder's identity and
// its name. A folder that cannot be read falls back to the path's text; the
// save then fails on it anyway.
std::string turn_key(const fs::path& path) {
  fs::path folder = path.parent_path();
  struct stat status;
  if (::stat(folder.empty() ? "." : folder.c_str(), &status) != 0) return path.lexically_normal().string();
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + "/" + path.filename().string();
}

base::Result<std::shared_ptr<std::mutex>> turn_of(ReportFiles& state, const fs::path& path) {
  auto turns = state.turns.lock();
  if (!turns) return err(turns.error());
  std::erase_if(**turns, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = (**turns)[turn_key(path)];
  auto turn = slot.lock();
  if (!turn) {
    turn = std::make_shared<std::mutex>();
    slot = turn;
  }
  return turn;
}

}  // namespace

base::Result<std::string> extension(const fs::path& path) {
  auto raw = raw_extension(path);
  if (!raw) return refuse(unsupported_extension);
  std::string lower = *raw;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower != "pdf" && lower != "docx" && lower != "zip") return refuse(unsupported_extension);
  return lower;
}

base::Status plain(const fs::path& path) { return workspace_files::plain(path, folder_with_link); }

base::Result<std::optional<std::string>> fingerprint(const fs::path& path) {
  if (auto ok = plain(path); !ok) return base::fail(ok.error());
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::optional<std::string>();
  auto supported = [](const struct stat& s) {
    return S_ISREG(s.st_mode) && static_cast<std::uint64_t>(s.st_size) <= max_report_size;
  };
  if (!supported(status)) return refuse(unsupported_file);
  // Non-blocking, so a FIFO put there since the check cannot hold us.
  auto fd = base::UniqueFd::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (!fd) return base::fail(fd.error());
  if (::fstat(fd->get(), &status) != 0) return base::fail(base::last_os_error());
  if (!supported(status)) return refuse(unsupported_file);
  auto digest = base::sha256_fd(fd->get(), max_report_size);
  if (!digest && digest.error() == EFBIG) return refuse(unsupported_file);  // grew while read
  if (!digest) return base::fail(base::os_error_text(digest.error()));
  return std::optional<std::string>(std::move(digest->hex));
}

base::Result<std::string> write_report(const Destination& destination, std::string_view bytes) {
  auto kind = extension(destination.path);
  if (!kind) return base::fail(kind.error());
  if (bytes.empty() || bytes.size() > max_report_size) return refuse(invalid_size);
  if (auto fits = check_format(*kind, bytes); !fits) return base::fail(fits.error());
  auto before = fingerprint(destination.path);
  if (!before) return base::fail(before.error());
  if (*before != destination.hash) return refuse(changed_after_pick);

  const fs::path folder = destination.path.parent_path();
  const fs::path temporary = folder / (".brevimark-report-" + base::new_uuid_text() + ".partial");
  bool created = false;
  auto saved = [&]() -> base::Result<std::string> {
    if (auto written = write_new_file(temporary, bytes, created); !written) return base::fail(written.error());
    std::string digest = base::sha256_hex(bytes.data(), bytes.size());
    run_save_fault(temporary);
    auto check = fingerprint(temporary);
    if (!check || !*check || **check != digest) return refuse(verification_failed);
    auto now = fingerprint(destination.path);
    if (!now) return base::fail(now.error());
    if (*now != destination.hash) return refuse(changed_during_save);
    if (auto moved = publish(temporary, destination.path, destination.hash.has_value()); !moved)
      return base::fail(moved.error());
    return digest;
  }();
  if (!saved) {
    if (created) ::unlink(temporary.c_str());
    return saved;
  }
  // The report is in place: a failing flush of its folder cannot take that
  // back, so the save is answered and recorded as done; the new entry
  // reaches the disk with the folder's next flush.
  (void)base::sync_folder(folder);
  return saved;
}

base::Result<Json> report_pick(const framework::Caller& caller, ReportFiles& state, std::string_view filename,
                               const std::optional<std::string>& folder, const SavePanel& panel) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  if (names_a_folder_or_control(filename)) return refuse(filename_with_folder);
  auto kind = extension(fs::path(std::string(filename)));
  if (!kind) return base::fail(kind.error());

  framework::SaveOptions options;
  options.title = std::string(panel_title);
  options.current_name = std::string(filename);
  options.filters.push_back(framework::FileFilter{std::string(filter_name), {*kind}});
  options.default_extension = *kind;
  if (folder) {
    std::error_code error;
    if (fs::is_directory(*folder, error)) options.default_path = fs::path(*folder);
  }
  auto picked = panel(options);
  if (!picked) return base::fail(picked.error());
  if (!*picked) return Json(nullptr);

  fs::path path = **picked;
  // A typed name without an extension gets the one the panel offered.
  if (!raw_extension(path) && !path.filename().empty()) path += "." + *kind;
  if (auto chosen = extension(path); !chosen) return base::fail(chosen.error());
  auto hash = fingerprint(path);
  if (!hash) return base::fail(hash.error());

  std::string token = base::new_uuid_text();
  auto table = state.destinations.lock();
  if (!table) return err(table.error());
  auto& destinations = **table;
  if (destinations.size() >= max_destinations) {
    // A save under way counts as saved: it began before this pick.
    std::erase_if(destinations, [](const auto& entry) { return !entry.second.saved && !entry.second.saving; });
    if (destinations.size() >= max_destinations) destinations.clear();
  }
  destinations[token] = Destination{path, std::move(*hash), false};
  return Json{{"token", token}, {"path", path.string()}};
}

base::Result<Json> report_save(const framework::Caller& caller, ReportFiles& state, const framework::Headers& headers,
                               const framework::Payload& payload) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  auto token = framework::header(headers, token_header);
  if (!token) return refuse(no_destination);
  const auto* body = std::get_if<framework::RawBody>(&payload);
  if (!body) return refuse(binary_required);

  // The table is locked only to look up and to record: the file work (up to
  // 128 MiB written, synced and read back) runs under the destination's turn.
  fs::path path;
  {
    auto table = state.destinations.lock();
    if (!table) return err(table.error());
    auto found = (*table)->find(*token);
    if (found == (*table)->end()) return refuse(destination_expired);
    path = found->second.path;
  }
  auto turn = turn_of(state, path);
  if (!turn) return base::fail(turn.error());
  std::lock_guard my_turn(**turn);
  Destination destination;
  {
    auto table = state.destinations.lock();
    if (!table) return err(table.error());
    auto found = (*table)->find(*token);
    // Pruned while an earlier save of its file was under way.
    if (found == (*table)->end()) return refuse(destination_expired);
    if (found->second.saved) return refuse(already_saved);
    found->second.saving = true;
    destination = found->second;
  }
  // Records the outcome before the turn passes on, however the save ends.
  std::optional<std::string> saved;
  struct Record {
    ReportFiles& state;
    const std::string& token;
    const std::optional<std::string>& saved;
    ~Record() {
      auto table = state.destinations.lock();
      if (!table) return;
      auto found = (*table)->find(token);
      if (found == (*table)->end()) return;  // a full table was cleared meanwhile
      found->second.saving = false;
      if (saved) {
        found->second.saved = true;
        found->second.hash = *saved;
      }
    }
  } record{state, *token, saved};
  auto digest = write_report(destination, body->bytes);
  if (!digest) return base::fail(digest.error());
  saved = *digest;
  return Json{{"path", destination.path.string()}, {"sha256", *digest}, {"size", body->bytes.size()}};
}

base::Status report_open(const framework::Caller& caller, ReportFiles& state, std::string_view token, bool folder,
                         platform::FileOpener& opener) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  Destination destination;
  {
    // Only the lookup holds the table: the fingerprint reads the whole file.
    auto table = state.destinations.lock();
    if (!table) return err(table.error());
    auto found = (*table)->find(std::string(token));
    if (found == (*table)->end() || !found->second.saved) return refuse(save_first);
    destination = found->second;
  }
  auto now = fingerprint(destination.path);
  if (!now) return base::fail(now.error());
  if (*now != destination.hash) return refuse(saved_report_changed);
  fs::path target = destination.path;
  if (folder) {
    target = destination.path.parent_path();
    if (target.empty()) return refuse(invalid_folder);
  }
  return opener.open(target);
}

void set_save_fault_for_testing(SaveFault fault) {
  std::lock_guard lock(fault_mutex);
  save_fault = std::move(fault);
}

}  // namespace report_files
