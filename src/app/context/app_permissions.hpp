// The application's own permission manifest: an allow and a deny permission
// for every declared application command, and five group permissions that
// each allow several commands. Its presence puts the application's commands
// under the window grants.
#pragma once

#include <span>
#include <string_view>

#include "app/context/permission_catalogue.hpp"

namespace app_context {

// Every application command that has permissions, in byte order. Two of
// them (witness_start, witness_end) have no handler; a command missing here
// can never be granted.
std::span<const std::string_view> declared_app_commands();

// Made from constants; no default set and no sets. The caller enters it into
// the catalogue under "__app-acl__".
PermissionManifest build_app_manifest();

}  // namespace app_context
