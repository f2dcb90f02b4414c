// How the case store turns failures into the page's messages: fixed
// sentences as they are, a failed lock as one fixed sentence. I/O errors
// use base::os_error_text; JSON errors the reader's own message.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/guarded.hpp"

namespace cases {

inline constexpr std::string_view poisoned_lock = "poisoned lock: another task failed inside";

inline std::unexpected<std::string> refuse(std::string_view message) {
  return base::fail(std::string(message));
}

inline std::unexpected<std::string> lock_failure(base::LockError) { return refuse(poisoned_lock); }

}  // namespace cases
