// The installation manifest compiled into the program: a JSON array of
// {"path", "sha256", "bytes"} for every file of the runtime folder, made at
// build time from the folder the build assembles.
#pragma once

#include <string_view>

namespace release_integrity {

std::string_view installation_manifest();

}  // namespace release_integrity
