// The soft limit on open descriptors. Open folder-import reads hold one
// descriptor each, so start-up raises the soft limit to the hard one.
#pragma once

#include "base/error.hpp"

namespace platform {

// Sets the soft RLIMIT_NOFILE to the hard limit; the error's text when the
// system refuses (the old limit then stays).
base::Status raise_open_file_limit();

}  // namespace platform
