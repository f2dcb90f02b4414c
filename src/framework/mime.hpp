// Media types chosen from a file name's extension, for the interface
// origin and the asset scheme alike.
#pragma once

#include <string_view>

namespace framework {

// The media type for `path` by its last extension, compared without regard
// to letter case; "application/octet-stream" for anything unknown.
std::string_view mime_type_for(std::string_view path);

}  // namespace framework
