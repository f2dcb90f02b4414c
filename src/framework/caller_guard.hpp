// The caller gate of the case store, also used by the workspace, mail,
// export and clipboard commands: only the window "main" showing the
// program's own interface may call. It lives here, beside the interface
// origin test, so every subsystem reaches it without reaching into another.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "framework/caller.hpp"

namespace framework {

inline constexpr std::string_view caller_refused =
    "This action is only available in the Brevimark window.";

// Passes only when the window label is exactly "main" and its page URL is
// on the interface origin (app_origin::trusted); else caller_refused.
// Reads nothing else and changes nothing.
base::Status guard(const Caller& caller);

}  // namespace framework
