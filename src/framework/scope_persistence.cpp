// The scope-persistence plug-in: the file-system scope is saved whole to
// its own file in the data folder after every pick and put back at start.
// The file itself is never in scope. The asset scope is per run and is not
// saved.
#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/json_strict.hpp"
#include "framework/platform_plugins.hpp"

namespace framework {
namespace fs = std::filesystem;

base::Result<std::vector<FsScope::Entry>> load_scope_file(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(file, error))) return std::vector<FsScope::Entry>{};
  FILE* stream = std::fopen(file.c_str(), "rbe");
  if (!stream) return base::fail("Could not read " + file.string() + ": " + base::last_os_error());
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) text.append(buffer, n);
  bool failed = std::ferror(stream);
  std::fclose(stream);
  if (failed) return base::fail("Could not read " + file.string());

  auto json = base::parse_json_strict(text);
  auto bad = [&](const std::string& why) { return base::fail("The saved file access scope is damaged (" + why + ")."); };
  if (!json) return bad(json.error());
  if (!json->is_object() || !json->contains("version") || (*json)["version"] != 1 || !json->contains("entries") ||
      !(*json)["entries"].is_array())
    return bad("not a version 1 scope");
  std::vector<FsScope::Entry> entries;
  for (const auto& item : (*json)["entries"]) {
    if (!item.is_object() || !item.contains("path") || !item["path"].is_string() || !item.contains("kind") ||
        !item["kind"].is_string())
      return bad("an entry without path or kind");
    std::string kind = item["kind"];
    if (kind != "file" && kind != "directory") return bad("an entry of unknown kind");
    auto normal = normal_absolute(item["path"].get<std::string>());
    if (!normal || normal->string() != item["path"].get<std::string>()) return bad("an entry that is not a normal absolute path");
    entries.push_back({*normal, kind == "file" ? FsScope::Kind::file : FsScope::Kind::directory});
  }
  return entries;
}

base::Status save_scope_file(const fs::path& file, const std::vector<FsScope::Entry>& entries) {
  nlohmann::ordered_json json;
  json["version"] = 1;
  json["entries"] = nlohmann::ordered_json::array();
  for (const auto& entry : entries)
    json["entries"].push_back(
        {{"path", entry.path.string()}, {"kind", entry.kind == FsScope::Kind::file ? "file" : "directory"}});
  return base::replace_file(file, json.dump(2) + "\n", {.mode = 0600, .exact_mode = true});
}

namespace {

class ScopePersistencePlugin final : public Plugin {
 public:
  ScopePersistencePlugin(std::shared_ptr<FsScope> scope, fs::path folder)
      : scope_(std::move(scope)), folder_(std::move(folder)) {}
  std::string name() const override { return "persisted-scope"; }

  base::Status initialize(PluginRegistrar&) override {
    if (folder_.empty() || !folder_.is_absolute())
      return base::fail("the data folder must be an absolute path: \"" + folder_.string() + "\"");
    std::error_code error;
    if (fs::create_directories(folder_, error)) ::chmod(folder_.c_str(), 0700);
    if (error) return base::fail("the data folder cannot be made: " + error.message());
    fs::path file = folder_ / scope_file_name;
    scope_->forbid(file);
    if (auto saved = load_scope_file(file)) {
      scope_->restore(*saved);
    } else {
      // Start without the lost grants; the next pick writes a sound file.
      std::fprintf(stderr, "%s\n", saved.error().c_str());
    }
    // Saves run one at a time, each writing the scope as it is then, so the
    // file never goes back to an older state.
    auto lock = std::make_shared<std::mutex>();
    std::weak_ptr<FsScope> weak = scope_;
    scope_->on_change([weak, file, lock] {
      auto scope = weak.lock();
      if (!scope) return;
      std::lock_guard guard(*lock);
      if (auto saved = save_scope_file(file, scope->entries()); !saved)
        std::fprintf(stderr, "the file access scope could not be saved: %s\n", saved.error().c_str());
    });
    return {};
  }

 private:
  std::shared_ptr<FsScope> scope_;
  fs::path folder_;
};

}  // namespace

std::unique_ptr<Plugin> make_scope_persistence_plugin(std::shared_ptr<FsScope> scope, fs::path data_folder) {
  return std::make_unique<ScopePersistencePlugin>(std::move(scope), std::move(data_folder));
}

}  // namespace framework
