// Which window may call which command: the access table resolved from the
// window capabilities and the permission catalogue, and the test that the
// command channel runs on every call before any handler.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context/permission_catalogue.hpp"
#include "base/error.hpp"
#include "framework/caller.hpp"

namespace app_context {

// The calling page is served by the program itself (the interface origin).
struct LocalOrigin {};
// The calling page's address matches a glob pattern; no grant here uses it.
struct RemoteOrigin {
  std::string url_pattern;
};
using GrantOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct CommandGrant {
  std::optional<std::uint64_t> scope{};  // key into command_scopes
  std::vector<std::string> windows{};    // window-label glob patterns
  std::vector<std::string> webviews{};   // web-view-label glob patterns
  GrantOrigin origin{};
};

struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandGrantTable {
  // Command key (an application command's bare name, or
  // "plugin:<group>|<command>") to its non-empty list of grants.
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, CommandScope> command_scopes;
  std::map<std::string, CommandScope, std::less<>> global_scopes;
  // True when the catalogue holds the application's own manifest: then an
  // application command, too, needs a grant. Checking is the safe default.
  bool checks_app_commands = true;
};

// Resolves the program's window capabilities against the catalogue: every
// command that a permission of a capability allows gets one grant with that
// capability's windows. Fails on a permission name the catalogue lacks.
// Build once at start-up, after the catalogue.
base::Result<CommandGrantTable> resolve_command_grants(const PermissionCatalogue& catalogue);

// The grants of the table that admit the call (never empty), or the
// framework's not-allowed refusal naming the key. The key matches exactly;
// the page counts as local only when app_origin::trusted holds for its URL.
// Each window has one web view, labelled as the window, so webview patterns
// are matched against the window label too.
using GrantMatch = std::vector<const CommandGrant*>;
base::Result<GrantMatch> check_command_access(const CommandGrantTable& table, std::string_view key,
                                              const framework::Caller& caller);

}  // namespace app_context
