/*
 * The settings file is found and read afresh by each call, with no cache. config_path makes the
 * data folder before anything is read or written. config checks kind and size before parsing
 * strictly, and save_config writes the compact form through base::replace_file. recovery_root and
 * snapshot_root both read the settings through config.
 */
#include "workspace/locations.hpp"

#include <sys/stat.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json_strict.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace workspace_files {
namespace {

namespace fs = std::filesystem;

// True only when the lossy conversion gives back the same bytes. serialise uses it to refuse a
// path rather than write one whose characters would come back altered.
bool valid_utf8(const std::string& text) { return base::lossy_utf8(text) == text; }

}  // namespace

void set_save_fault_for_testing(SaveFault fault) { base::set_replace_fault_for_testing(fault); }

base::Result<fs::path> config_path(const WorkspaceFiles& files) {
  auto data = files.folders().data();
  if (!data) return base::fail(data.error());
  // Made even on a read, so config on a fresh install creates the data folder before it finds no
  // settings file.
  if (auto made = base::make_folders(*data); !made) return base::fail(made.error());
  return *data / settings_name;
}

// For example, no recovery and release {"C-1": "/x"} serialise to
// {"recovery":null,"release":{"C-1":"/x"}}. Because release is a std::map, its members are written
// in key order.
base::Result<std::string> serialise(const Locations& locations) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (locations.recovery) {
    if (!valid_utf8(locations.recovery->string())) return refuse(invalid_utf8_path);
    out["recovery"] = locations.recovery->string();
  } else {
    // An unset recovery is written as null, which parse_locations reads back as unset.
    out["recovery"] = nullptr;
  }
  out["release"] = nlohmann::ordered_json::object();
  for (const auto& [key, folder] : locations.release) {
    if (!valid_utf8(folder.string())) return refuse(invalid_utf8_path);
    out["release"][key] = folder.string();
  }
  return out.dump();
}

base::Result<Locations> parse_locations(std::string_view text) {
  auto parsed = base::parse_json_strict(text);
  if (!parsed) return base::fail(parsed.error());
  if (!parsed->is_object()) return base::fail("invalid type: expected an object");
  Locations locations;
  // A missing member and a null one both mean the default folder.
  if (auto recovery = parsed->find("recovery"); recovery != parsed->end() && !recovery->is_null()) {
    if (!recovery->is_string()) return base::fail("invalid type for `recovery`: expected a path or null");
    locations.recovery = fs::path(recovery->get<std::string>());
  }
  auto release = parsed->find("release");
  if (release == parsed->end()) return base::fail("missing field `release`");
  if (!release->is_object()) return base::fail("invalid type for `release`: expected an object of paths");
  // Keys are kept exactly as sent. A later equal key would overwrite an earlier one, but the
  // strict parser has already refused duplicates.
  for (const auto& [key, folder] : release->items()) {
    if (!folder.is_string()) return base::fail("invalid type in `release`: expected a path");
    locations.release[key] = fs::path(folder.get<std::string>());
  }
  return locations;
}

base::Result<Locations> config(const WorkspaceFiles& files) {
  auto path = config_path(files);
  if (!path) return base::fail(path.error());
  struct stat status;
  // This checks only the name. The status taken on the open descriptor is tested below, so a name
  // that changes kind in between is still caught.
  if (::stat(path->c_str(), &status) != 0) return Locations{};
  auto file = open_for_reading(*path);
  if (!file) return base::fail(file.error());
  if (!S_ISREG(file->status.st_mode)) return refuse(invalid_settings);
  // A file that is too large is refused before any byte is read.
  if (static_cast<std::uint64_t>(file->status.st_size) > settings_limit) return refuse(invalid_settings);
  auto bytes = base::read_bounded(file->fd.get(), settings_limit);
  if (!bytes) return base::fail(bytes.error());
  // The file grew between the status and the read.
  if (bytes->size() > settings_limit) return refuse(invalid_settings);
  return parse_locations(*bytes);
}

base::Status save_config(const WorkspaceFiles& files, const Locations& locations) {
  auto path = config_path(files);
  if (!path) return base::fail(path.error());
  auto bytes = serialise(locations);
  if (!bytes) return base::fail(bytes.error());
  return base::replace_file(*path, *bytes, {.mode = 0666});
}

base::Result<fs::path> recovery_root(const WorkspaceFiles& files) {
  auto locations = config(files);
  if (!locations) return base::fail(locations.error());
  // This is fetched even when a recovery folder is set, so a failing data folder fails the call in
  // both cases.
  auto data = files.folders().data();
  if (!data) return base::fail(data.error());
  if (locations->recovery) return *locations->recovery;
  return *data / default_recovery_name;
}

base::Result<fs::path> snapshot_root(const WorkspaceFiles& files, std::string_view name) {
  // The name is checked before the settings are read, so a bad name fails without touching the
  // disk.
  if (!base::parse_uuid(name)) return refuse(invalid_uuid);
  auto root = recovery_root(files);
  if (!root) return base::fail(root.error());
  fs::path folder = *root / std::string(name);
  if (auto ok = plain(folder); !ok) return base::fail(ok.error());
  return folder;
}

}  // namespace workspace_files
