// The shell's own commands: meeting stubs and update commands.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/router.hpp"
#include "app/updates.hpp"
#include "app/zoom.hpp"

namespace app {

struct ShellServices {
  std::shared_ptr<updates::SignedUpdates> signed_updates;
  std::function<bool(std::string_view label)> window_exists;
};

void register_shell_commands(Router& router, ShellServices services);

}  // namespace app
