// Update commands. This edition is updated by its own installer, so every
// command ends in a fixed refusal that says where updates come from; the
// checks before it still run in their fixed order.
#pragma once

#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "framework/caller.hpp"

namespace updates {

struct StagedUpdate {
  std::string version;
  std::string package;
};

struct SignedUpdates {
  std::counting_semaphore<1> downloading{1};
  base::Guarded<std::optional<StagedUpdate>> staged;
};

// Refuses at once: the installer message for `main`, the control-panel
// message for any other window.
base::Status available(const framework::Caller& caller);

base::Status signed_update_check(const framework::Caller& caller);
base::Status signed_update_stage(const framework::Caller& caller, SignedUpdates& state);
// `window_exists` tells whether a window with the label exists (shown or not).
base::Status signed_update_install(const framework::Caller& caller, SignedUpdates& state,
                                   const std::function<bool(std::string_view)>& window_exists);
base::Status open_public_download(const framework::Caller& caller);

}  // namespace updates
