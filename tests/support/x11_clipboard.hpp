// The clipboard as another X client sees it: a second connection to the
// test's display asks the owner for one target while the main loop turns,
// so an owner in this process can answer.
#pragma once

#include <optional>
#include <string>

namespace test_support {

// The bytes offered under `type` (e.g. "image/png"); none when the owner
// refused or nothing answered in time. Small contents only (no INCR).
std::optional<std::string> x11_clipboard(const std::string& type);

}  // namespace test_support
