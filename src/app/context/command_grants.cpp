#include "app/context/command_grants.hpp"

#include <fnmatch.h>

#include "framework/app_origin.hpp"
#include "framework/invocation.hpp"

namespace app_context {

namespace {

struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // bare: the application's; else "<manifest>:<identifier>"
};

// Which windows may use which permissions. The framework defaults and the
// window controls that both windows use lie in two capabilities, the first
// and the last, so some keys hold two grants; a decision takes any matching
// grant, so that changes nothing. The application's own pages only: every
// grant is for the interface origin.
std::vector<Capability> window_capabilities() {
  return {
      {{"main", "presentation"},
       {"core:default", "core:window:allow-close", "core:window:allow-destroy", "core:window:allow-hide",
        "core:window:allow-set-decorations", "core:window:allow-set-fullscreen",
        "core:window:allow-set-fullscreen-on-monitor", "core:window:allow-set-position",
        "core:window:allow-set-simple-fullscreen", "core:window:allow-set-size", "core:window:allow-show",
        "core:window:allow-unminimize", "core:webview:allow-create-webview-window", "private-native-commands",
        "allow-presentation-window-order"}},
      {{"main"},
       {"case-management", "local-folder-import", "report-files", "workspace-files", "allow-auth-storage-get",
        "allow-auth-storage-remove", "allow-auth-storage-set", "allow-companion-invite-compose",
        "allow-mac-presentation-chrome", "allow-native-file-allowed", "allow-native-file-snapshot",
        "allow-native-file-write", "allow-open-public-download", "allow-presentation-capture",
        "allow-presentation-clipboard-write", "allow-signed-update-check", "allow-signed-update-install",
        "allow-signed-update-stage", "allow-witness-diagnostic", "allow-zoom-status",
        "core:window:allow-is-minimized", "core:window:allow-maximize", "core:window:allow-minimize",
        "core:window:allow-set-focus", "core:window:allow-show", "core:window:allow-unmaximize",
        "dialog:allow-open", "dialog:allow-save", "fs:allow-exists", "fs:allow-mkdir", "fs:allow-read-dir",
        "fs:allow-read-file", "fs:allow-stat"}},
      {{"main", "presentation"},
       {"core:default", "core:window:allow-close", "core:window:allow-destroy",
        "core:window:allow-set-decorations", "core:window:allow-set-focus", "core:window:allow-set-fullscreen",
        "core:window:allow-set-fullscreen-on-monitor", "core:webview:allow-create-webview-window"}},
  };
}

// The key under which the page calls a command of a manifest.
std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest == app_manifest_key) return std::string(command);
  if (manifest.starts_with("core:")) manifest.remove_prefix(5);
  return "plugin:" + std::string(manifest) + "|" + std::string(command);
}

bool glob_matches(const std::string& pattern, const std::string& text) {
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool origin_fits(const GrantOrigin& origin, bool local, const std::string& url) {
  if (const auto* remote = std::get_if<RemoteOrigin>(&origin)) return !local && glob_matches(remote->url_pattern, url);
  return local;
}

bool window_fits(const CommandGrant& grant, const std::string& label) {
  for (const auto& p : grant.webviews)
    if (glob_matches(p, label)) return true;
  for (const auto& p : grant.windows)
    if (glob_matches(p, label)) return true;
  return false;
}

}  // namespace

base::Result<CommandGrantTable> resolve_command_grants(const PermissionCatalogue& catalogue) {
  CommandGrantTable table;
  for (const auto& capability : window_capabilities()) {
    for (const auto& name : capability.permissions) {
      auto expanded = expand_permission(catalogue, name);
      if (!expanded) return std::unexpected(expanded.error());
      for (const auto& [manifest, record] : *expanded) {
        for (const auto& command : record->allowed) {
          table.allowed[command_key(manifest, command)].push_back(
              CommandGrant{.windows = capability.windows, .origin = LocalOrigin{}});
        }
      }
    }
  }
  table.checks_app_commands = catalogue.contains(app_manifest_key);
  return table;
}

base::Result<GrantMatch> check_command_access(const CommandGrantTable& table, std::string_view key,
                                              const framework::Caller& caller) {
  const bool local = app_origin::trusted(std::string_view(caller.url));
  auto refused = [&] { return base::fail(framework::refusal::not_allowed(key)); };

  // A denial holds for every window of the origin it names.
  if (auto denied = table.denied.find(key); denied != table.denied.end()) {
    for (const auto& grant : denied->second)
      if (origin_fits(grant.origin, local, caller.url)) return refused();
  }

  GrantMatch match;
  if (auto allowed = table.allowed.find(key); allowed != table.allowed.end()) {
    for (const auto& grant : allowed->second)
      if (origin_fits(grant.origin, local, caller.url) && window_fits(grant, caller.window)) match.push_back(&grant);
  }
  if (!match.empty()) return match;
  // Without the application's own manifest, its commands pass from its own
  // pages unlooked-up; the router then decides.
  if (!table.checks_app_commands && local && !key.starts_with("plugin:")) return match;
  return refused();
}

}  // namespace app_context
