// The application's self-signature check: whether the installed program is
// the one its maker shipped. Desktop Linux has no signature on an installed
// program to check against (the package manager verifies packages when they
// are installed), so this backend always succeeds; the runtime folder's own
// manifest check still runs before every helper start.
#pragma once

#include "base/error.hpp"

namespace platform {

// Runs the check; callers cache the answer for the run.
base::Status check_self_signature();

}  // namespace platform
