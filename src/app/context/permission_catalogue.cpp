/*
 * Builds the permission catalogue in code and expands permission names against it. command_group
 * generates an allow and a deny permission for each command of a manifest, named by
 * permission_identifier, plus a default set. The framework manifests are built from such groups,
 * some with extra permissions and sets added, and build_permission_catalogue puts the application
 * manifest in before them. expand_permission resolves a name to a manifest and identifier and
 * flattens sets recursively through expand_into into the permission records they reach.
 */
#include "app/context/permission_catalogue.hpp"

#include <algorithm>
#include <utility>

#include "app/context/app_permissions.hpp"
#include "base/ascii.hpp"

namespace app_context {

// Joins the prefix and command with a hyphen and turns each underscore into a hyphen: ("allow",
// "read_text_file") gives "allow-read-text-file". All other characters, case included, are kept as
// they are.
std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id += '-';
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// Each generated permission sets only its identifier and one command, allowed here or denied
// below.
PermissionRecord allow_permission(std::string_view command) {
  return {.identifier = permission_identifier("allow", command), .allowed = {std::string(command)}};
}

PermissionRecord deny_permission(std::string_view command) {
  return {.identifier = permission_identifier("deny", command), .denied = {std::string(command)}};
}

namespace {

using Names = std::vector<std::string>;

void put(PermissionManifest& manifest, PermissionRecord record) {
  // The identifier is copied before the record is moved into the map. insert_or_assign lets a
  // later record with the same identifier replace an earlier one.
  auto id = record.identifier;
  manifest.permissions.insert_or_assign(std::move(id), std::move(record));
}

void put_set(PermissionManifest& manifest, std::string identifier, Names members) {
  // The set record repeats the identifier it is filed under, and an existing set of that name is
  // replaced.
  manifest.sets.insert_or_assign(identifier, PermissionSetRecord{identifier, "", std::move(members)});
}

PermissionManifest command_group(const Names& commands, Names defaults) {
  PermissionManifest manifest;
  // The default set lists identifiers within this manifest. They are not checked here, only when
  // expand_permission reaches them, so a misspelt name fails at resolution time.
  manifest.default_set = PermissionSetRecord{"default", "", std::move(defaults)};
  for (const auto& command : commands) {
    put(manifest, allow_permission(command));
    put(manifest, deny_permission(command));
  }
  return manifest;
}

std::vector<ScopeEntry> paths(const Names& patterns) {
  std::vector<ScopeEntry> entries;
  // Each pattern becomes one scope entry with a "path" field holding the pattern as written;
  // variables such as $APPDATA are not expanded here.
  for (const auto& p : patterns) entries.push_back(ScopeEntry{{"path", p}});
  return entries;
}

PermissionManifest core_app() {
  // The version command's name comes from framework_version_command. Its allow identifier is
  // derived by the same permission_identifier rule, so the default set names the permission
  // command_group creates.
  const std::string version(framework_version_command);
  return command_group(
      {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
       "fetch_profile_identifiers", "identifier", "name", "register_listener", "remove_data_store",
       "remove_listener", "remove_profile", "set_app_theme", "set_dock_visibility", "supports_multiple_windows",
       "version", version},
      {"allow-version", "allow-name", permission_identifier("allow", version), "allow-identifier",
       "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
       "allow-supports-multiple-windows"});
}

PermissionManifest core_menu() {
  return command_group(
      {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
       "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
       "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
       "text"},
      {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
       "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
       "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
       "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
       "allow-is-checked", "allow-set-checked", "allow-set-icon"});
}

PermissionManifest core_tray() {
  return command_group(
      {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
       "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
       "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible", "show_menu"},
      {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
       "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
       "allow-set-icon-templated", "allow-set-native-icon", "allow-set-show-menu-on-left-click",
       "allow-set-show-menu-on-right-click", "allow-show-menu", "allow-set-icon-as-template",
       "allow-set-icon-with-as-template"});
}

PermissionManifest core_webview() {
  // Of this manifest's commands, the default set allows only listing web views, reading their
  // position and size, and the internal devtools toggle.
  return command_group(
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
       "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
       "webview_hide", "webview_position", "webview_show", "webview_size"},
      {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"});
}

PermissionManifest core_window() {
  return command_group(
      {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
       "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
       "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
       "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
       "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
       "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
       "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
       "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
       "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor",
       "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
       "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
       "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
       "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
       "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
      {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
       "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
       "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
       "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
       "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
       "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
       "allow-scene-identifier", "allow-internal-toggle-maximize"});
}

// Three command names, ten permissions: ask, confirm and message are three
// names for showing a message.
PermissionManifest dialog() {
  // The default set names allow-message, which only the loop below creates; expansion happens
  // later, so this order does no harm.
  auto manifest = command_group({"open", "save"}, {"allow-message", "allow-save", "allow-open"});
  for (const char* alias : {"ask", "confirm", "message"}) {
    // Each alias permission allows or denies the single command "message", so allow-ask,
    // allow-confirm and allow-message grant the same thing.
    put(manifest, {.identifier = permission_identifier("allow", alias), .allowed = {"message"}});
    put(manifest, {.identifier = permission_identifier("deny", alias), .denied = {"message"}});
  }
  return manifest;
}

PermissionManifest fs() {
  // The default set holds two sets and deny-default, all defined further down.
  auto manifest = command_group(
      {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir",
       "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename",
       "seek", "size", "start_accessing_security_scoped_resource", "stat",
       "stop_accessing_security_scoped_resource", "truncate", "unwatch", "watch", "write", "write_file",
       "write_text_file"},
      {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});

  // Two allow permissions cover the commands that go with theirs; their deny
  // twins stay single.
  manifest.permissions["allow-read-text-file-lines"].allowed = {"read_text_file_lines", "read_text_file_lines_next"};
  // operator[] finds the allow permissions that command_group already created. Only their allowed
  // lists are widened; the deny twins keep one command each.
  manifest.permissions["allow-write-file"].allowed = {"write_file", "open", "write"};

  // Each reading permission is one record allowing all the listed commands, with no scope of its
  // own. Scope comes from the sets that pair it with a scope permission.
  auto reading = [&](std::string id, Names commands) { put(manifest, {.identifier = id, .allowed = commands}); };
  reading("read-all", {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
                       "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"});
  reading("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"});
  reading("read-files", {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                         "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"});
  reading("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"});
  // "scope" is a permission with an identifier only: it allows, denies and scopes nothing.
  put(manifest, {.identifier = "scope"});

  // These records allow no command. They deny only paths under the web view's local data folders,
  // and each is tagged for one platform.
  put(manifest, {.identifier = "deny-webview-data-linux",
                 .scope_deny = paths({"$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies",
                                      "$APPLOCALDATA/hsts-storage.sqlite", "$APPLOCALDATA/serviceworkers/**",
                                      "$APPLOCALDATA/WebKitCache/**", "$APPLOCALDATA/databases/**",
                                      "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**",
                                      "$APPLOCALDATA/storage/**"}),
                 .platforms = Names{"linux"}});
  put(manifest, {.identifier = "deny-webview-data-windows",
                 .scope_deny = paths({"$APPLOCALDATA/EBWebView/**"}),
                 .platforms = Names{"windows"}});

  // Scope families: one per base-directory variable, named by the variable
  // in lower case, and "app" for the application's own five folders.
  std::vector<std::pair<std::string, Names>> families;
  for (const char* variable :
       {"$APPCACHE", "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPLOG", "$AUDIO", "$CACHE", "$CONFIG", "$DATA",
        "$DESKTOP", "$DOCUMENT", "$DOWNLOAD", "$EXE", "$FONT", "$HOME", "$LOCALDATA", "$LOG", "$PICTURE", "$PUBLIC",
        "$RESOURCE", "$RUNTIME", "$TEMP", "$TEMPLATE", "$VIDEO"}) {
    // Dropping the "$" and lower-casing gives the family name: "$APPCACHE" becomes "appcache" and
    // "$HOME" becomes "home". The 24 variables give 24 families.
    families.emplace_back(base::to_ascii_lower(variable + 1), Names{variable});
  }
  // The app family covers the five application folders together, making 25 families in all.
  families.emplace_back("app", Names{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"});

  for (const auto& [family, variables] : families) {
    Names folder, index, recursive;
    for (const auto& v : variables) {
      folder.insert(folder.end(), {v, v + "/*"});
      index.push_back(v);
      recursive.insert(recursive.end(), {v, v + "/**"});
    }
    const std::string scope = "scope-" + family;
    put(manifest, {.identifier = scope, .scope_allow = paths(folder)});
    put(manifest, {.identifier = scope + "-index", .scope_allow = paths(index)});
    put(manifest, {.identifier = scope + "-recursive", .scope_allow = paths(recursive)});

    const std::string set = "allow-" + family;
    // Each family gets six sets pairing an operation with one of its scopes, e.g. allow-home-read
    // = read-all + scope-home. write-all is defined after the loop, which is fine because members
    // are looked up only at expansion.
    put_set(manifest, set + "-read", {"read-all", scope});
    put_set(manifest, set + "-read-recursive", {"read-all", scope + "-recursive"});
    put_set(manifest, set + "-write", {"write-all", scope});
    put_set(manifest, set + "-write-recursive", {"write-all", scope + "-recursive"});
    put_set(manifest, set + "-meta", {"read-meta", scope + "-index"});
    put_set(manifest, set + "-meta-recursive", {"read-meta", scope + "-recursive"});
  }

  Names write_files{"allow-create",   "allow-copy-file", "allow-remove",     "allow-rename",
                    "allow-truncate", "allow-ftruncate", "allow-write",      "allow-write-file",
                    "allow-write-text-file"};
  Names write_all = write_files;
  // write-all is write-files with allow-mkdir in front. The copy is taken before write_files is
  // moved, so both sets keep their members.
  write_all.insert(write_all.begin(), "allow-mkdir");
  put_set(manifest, "write-all", std::move(write_all));
  put_set(manifest, "write-files", std::move(write_files));
  // These two sets and deny-default are the ones the fs default set names.
  put_set(manifest, "create-app-specific-dirs", {"allow-mkdir", "scope-app-index"});
  put_set(manifest, "read-app-specific-dirs-recursive",
          {"allow-read-dir", "allow-read-file", "allow-read-text-file", "allow-read-text-file-lines",
           "allow-read-text-file-lines-next", "allow-exists", "scope-app-recursive"});
  put_set(manifest, "deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"});
  return manifest;
}

}  // namespace

void add_framework_manifests(PermissionCatalogue& catalogue) {
  PermissionManifest core;
  // The core manifest has no permissions of its own, only a default set that pulls in the default
  // set of each of the nine core manifests added below.
  core.default_set = PermissionSetRecord{
      "default", "",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
       "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}};
  // Each manifest is filed under the prefix that permission names carry before their last colon,
  // e.g. "core:window" in "core:window:allow-show".
  catalogue.emplace("core", std::move(core));
  catalogue.emplace("core:app", core_app());
  catalogue.emplace("core:event", command_group({"emit", "emit_to", "listen", "unlisten"},
                                                {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  catalogue.emplace("core:image",
                    command_group({"from_bytes", "from_path", "new", "rgba", "size"},
                                  {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}));
  catalogue.emplace("core:menu", core_menu());
  catalogue.emplace("core:path",
                    command_group({"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                                   "resolve_directory", "resolve_external_bin"},
                                  {"allow-resolve-directory", "allow-resolve-external-bin", "allow-resolve",
                                   "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
                                   "allow-basename", "allow-is-absolute"}));
  catalogue.emplace("core:resources", command_group({"close"}, {"allow-close"}));
  catalogue.emplace("core:tray", core_tray());
  catalogue.emplace("core:webview", core_webview());
  catalogue.emplace("core:window", core_window());
  catalogue.emplace("dialog", dialog());
  catalogue.emplace("fs", fs());
  catalogue.emplace("updater", command_group({"check", "download", "download_and_install", "install"},
                                             {"allow-check", "allow-download", "allow-install",
                                              "allow-download-and-install"}));
}

PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  // Bare permission names are looked up under app_manifest_key, so this entry is what
  // expand_permission finds for them.
  catalogue.emplace(app_manifest_key, build_app_manifest());
  add_framework_manifests(catalogue);
  return catalogue;
}

namespace {

// Sets here nest two deep at most; a deeper chain is a loop in the data.
constexpr int max_set_depth = 8;

base::Status expand_into(const PermissionCatalogue& catalogue, std::string_view manifest_key,
                         std::string_view identifier, int depth, std::vector<ExpandedPermission>& out) {
  const std::string full = std::string(manifest_key) + ":" + std::string(identifier);
  // Depth starts at 0 for the requested name and grows by one per set level. A name reached at
  // depth 9, through nine nested sets, stops the expansion with an error instead of recursing
  // without end.
  if (depth > max_set_depth) return base::fail("Permission sets nest in a loop at " + full);
  auto manifest = catalogue.find(manifest_key);
  if (manifest == catalogue.end()) return base::fail("Unknown permission manifest " + std::string(manifest_key));
  const auto& m = manifest->second;

  const PermissionSetRecord* set = nullptr;
  // For "default", the manifest's default set wins over a permission or set of that name; a
  // manifest without a default set falls through to the ordinary lookups.
  if (identifier == "default" && m.default_set) {
    set = &*m.default_set;
  } else if (auto p = m.permissions.find(identifier); p != m.permissions.end()) {
    // A plain permission adds one entry pointing at its record inside the catalogue, so the result
    // is usable only as long as the catalogue.
    out.push_back({manifest->first, &p->second});
    return {};
  } else if (auto s = m.sets.find(identifier); s != m.sets.end()) {
    set = &s->second;
  } else {
    return base::fail("Unknown permission " + full);
  }
  for (const auto& member : set->members) {
    // A member with a colon names another manifest and is split at its last colon:
    // "core:window:default" gives manifest "core:window" and identifier "default". A member
    // without a colon stays in the current manifest.
    auto colon = member.rfind(':');
    auto status = colon == std::string::npos
                      ? expand_into(catalogue, manifest->first, member, depth + 1, out)
                      : expand_into(catalogue, std::string_view(member).substr(0, colon),
                                    std::string_view(member).substr(colon + 1), depth + 1, out);
    // The first failing member ends the whole expansion. A permission reached through two sets is
    // appended twice, since nothing removes duplicates.
    if (!status) return status;
  }
  return {};
}

}  // namespace

base::Result<std::vector<ExpandedPermission>> expand_permission(const PermissionCatalogue& catalogue,
                                                                std::string_view name) {
  std::vector<ExpandedPermission> out;
  // A bare name such as "allow-zoom-status" expands in the application manifest. "core:default"
  // splits into manifest "core" and identifier "default", which then expands the nine core default
  // sets.
  auto colon = name.rfind(':');
  auto status = colon == std::string_view::npos
                    ? expand_into(catalogue, app_manifest_key, name, 0, out)
                    : expand_into(catalogue, name.substr(0, colon), name.substr(colon + 1), 0, out);
  if (!status) return std::unexpected(status.error());
  return out;
}

}  // namespace app_context
