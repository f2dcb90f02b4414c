/*
 * Update commands that always refuse: each applies its checks in a fixed order (calling window, a
 * running download, the presentation window, the staged state) and then answers a fixed message.
 * The stage command also clears any staged update while it holds the one download permit.
 */
#include "app/updates.hpp"

namespace updates {
namespace {

constexpr std::string_view own_installer = "This edition receives updates through its own installer.";
constexpr std::string_view control_panel = "Open Updates in the control panel.";

}  // namespace

base::Status available(const framework::Caller& caller) {
  // The ternary picks the message by window label; both branches are failures.
  return base::fail(std::string(caller.window == "main" ? own_installer : control_panel));
}

base::Status signed_update_check(const framework::Caller& caller) { return available(caller); }

base::Status signed_update_stage(const framework::Caller& caller, SignedUpdates& state) {
  if (caller.window != "main") return base::fail(std::string(control_panel));
  // `try_acquire` never waits: a second stage request while one holds the permit is refused at
  // once.
  if (!state.downloading.try_acquire()) return base::fail("An update is already downloading.");
  // Releases the permit when the function returns, on every path below.
  struct Permit {
    std::counting_semaphore<1>& semaphore;
    ~Permit() { semaphore.release(); }
  } permit{state.downloading};
  {
    auto staged = state.staged.lock();
    // When the guarded state cannot be locked, the stage is refused before anything is cleared.
    if (!staged) return base::fail("Restart the app and retry.");
    (*staged)->reset();
  }
  // The caller is `main` here, so this is always the installer message.
  return available(caller);
}

base::Status signed_update_install(const framework::Caller& caller, SignedUpdates& state,
                                   const std::function<bool(std::string_view)>& window_exists) {
  if (caller.window != "main") return base::fail(std::string(control_panel));
  // Checked before the staged state, so an open presentation window wins over every later refusal.
  if (window_exists("presentation"))
    return base::fail("End the audience presentation before installing the update.");
  auto staged = state.staged.lock();
  if (!staged) return base::fail("Restart the app and retry.");
  return base::fail("Download and verify this version before installing.");
}

base::Status open_public_download(const framework::Caller&) {
  return base::fail("Public updates are unavailable in this build");
}

}  // namespace updates
