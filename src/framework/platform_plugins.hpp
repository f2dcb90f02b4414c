// The four platform plug-ins the application registers at start-up, in
// this order: file system ("fs"), dialog ("dialog"), scope persistence and
// the updater ("updater").
//
//   framework::register_platform_plugins(builder, *platform::app_data_dir(),
//                                        app_context::updater_settings());
//
// It also makes two managed states available by type: the file-system
// scope (`framework::FsScope`, which the native file commands query) and
// the dialogs (`framework::Dialogs`, for the subsystems' panels).
//
// Page commands, each behind the calling window's grants:
//   plugin:dialog|open   {options: {title?, directory?, multiple?, defaultPath?,
//                         filters?: [{name, extensions: ["pdf", ...]}], canCreateDirectories?}}
//                        -> null when cancelled, a path, or (multiple) a list of paths.
//                        Every pick joins the file-system scope: a file, or a
//                        folder with everything beneath it.
//   plugin:dialog|save   {options: {title?, defaultPath?, filters?, canCreateDirectories?}}
//                        -> null or the chosen path, which joins the scope.
//   plugin:fs|exists     {path, options?: {baseDir?}} -> true or false
//   plugin:fs|stat       {path, options?} -> {isFile, isDirectory, isSymlink, size, mtime, atime,
//                         birthtime, readonly, fileAttributes, dev, ino, mode, nlink, uid, gid,
//                         rdev, blksize, blocks} (times in milliseconds since the epoch)
//   plugin:fs|read_file  {path, options?} -> the file's bytes
//   plugin:fs|read_dir   {path, options?} -> [{name, isDirectory, isFile, isSymlink}] by name
//   plugin:fs|mkdir      {path, options?: {baseDir?, recursive?, mode?}} -> null
// `path` is an absolute path or a file: URL; with `baseDir` (a base folder
// number, see path_commands.hpp) a relative path under that folder. Every
// path outside the scope is refused. The updater has no page command.
#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "framework/application.hpp"
#include "framework/dialogs.hpp"
#include "framework/fs_scope.hpp"

namespace framework {

// The scope's saved copy in the data folder. It is never itself in scope.
inline constexpr std::string_view scope_file_name = "file-access-scope.v1.json";

// Registers the four plug-ins and the two states on `builder`. `data_folder`
// holds the scope's saved copy (created if missing); `updater_settings` is
// the update plug-in's settings object; `dialogs` defaults to the GTK panels.
void register_platform_plugins(Builder& builder, const std::filesystem::path& data_folder,
                               nlohmann::json updater_settings,
                               std::shared_ptr<Dialogs> dialogs = make_gtk_dialogs());

// The plug-ins one by one (register_platform_plugins uses these).
std::unique_ptr<Plugin> make_fs_plugin(std::shared_ptr<FsScope> scope);
std::unique_ptr<Plugin> make_dialog_plugin(std::shared_ptr<Dialogs> dialogs, std::shared_ptr<FsScope> scope);
std::unique_ptr<Plugin> make_scope_persistence_plugin(std::shared_ptr<FsScope> scope,
                                                      std::filesystem::path data_folder);
std::unique_ptr<Plugin> make_updater_plugin(nlohmann::json settings);

// The saved copy: {"version": 1, "entries": [{"path": ..., "kind": "file"|"directory"}]}.
// A missing file reads as no entries.
base::Result<std::vector<FsScope::Entry>> load_scope_file(const std::filesystem::path& file);
base::Status save_scope_file(const std::filesystem::path& file, const std::vector<FsScope::Entry>& entries);

}  // namespace framework
