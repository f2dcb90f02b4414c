// The permission data the program carries: one manifest per command group,
// the application's own first, each naming the commands that its permissions
// allow or deny and the sets that bundle them. Built once at start-up and
// read-only afterwards; the window grants are resolved from it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace app_context {

// A structured scope value; every entry here is {"path": "<$VARIABLE>..."}.
using ScopeEntry = nlohmann::json;

struct PermissionRecord {
  std::string identifier;
  std::vector<std::string> allowed{};  // command names, bare within their group
  std::vector<std::string> denied{};
  std::optional<std::vector<ScopeEntry>> scope_allow{};
  std::optional<std::vector<ScopeEntry>> scope_deny{};
  std::optional<std::vector<std::string>> platforms{};  // absent: every platform
  std::optional<std::string> description{};
};

struct PermissionSetRecord {
  std::string identifier;
  std::string description;
  // Identifiers of permissions or sets of the same manifest; a member with a
  // colon is a full name "<manifest key>:<identifier>" of another manifest.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSetRecord> default_set;  // identifier "default"
  std::map<std::string, PermissionRecord, std::less<>> permissions;
  std::map<std::string, PermissionSetRecord, std::less<>> sets;
};

// Ordered by the bytes of the manifest key, so "__app-acl__" comes first.
using PermissionCatalogue = std::map<std::string, PermissionManifest, std::less<>>;

inline constexpr std::string_view app_manifest_key = "__app-acl__";

// The framework's own version query in the "core:app" group, named after
// the framework.
inline constexpr std::string_view framework_version_command = "framework_version";

// "allow-" or "deny-" (by `prefix`, given without the hyphen) followed by the
// command name with every underscore written as a hyphen.
std::string permission_identifier(std::string_view prefix, std::string_view command);

// The one-command permissions: allows exactly `command`, or denies it.
PermissionRecord allow_permission(std::string_view command);
PermissionRecord deny_permission(std::string_view command);

// Inserts the thirteen manifests of the framework's command groups and of
// the dialog, file-system and update plug-ins.
void add_framework_manifests(PermissionCatalogue& catalogue);

// The application's manifest under "__app-acl__", then the framework's.
PermissionCatalogue build_permission_catalogue();

// One permission reached from a name, with the manifest that holds it.
struct ExpandedPermission {
  std::string manifest;
  const PermissionRecord* record;
};

// Expands a permission or set name into the permissions it stands for, in
// member order, sets expanded recursively. A name is "<manifest>:<identifier>"
// (split at the last colon; "default" names the default set) or a bare
// identifier of the application's manifest. Fails on an unknown manifest or
// identifier and on sets nested in a loop.
base::Result<std::vector<ExpandedPermission>> expand_permission(const PermissionCatalogue& catalogue,
                                                                std::string_view name);

}  // namespace app_context
