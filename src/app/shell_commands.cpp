/*
 * Registers the meeting stub commands and the signed-update commands on the router. Meeting
 * commands answer inline with fixed results; the update check and stage run on the worker pool,
 * while install and the public-download opener run synchronously.
 */
#include "app/shell_commands.hpp"

#include "app/args.hpp"

namespace app {

void register_shell_commands(Router& router, ShellServices services) {
  using framework::Invocation;
  const auto sync = CommandKind::synchronous;
  const auto async = CommandKind::asynchronous;

  router.add("zoom_status", sync, [](Invocation& call) { call.responder.resolve(zoom::zoom_status()); });
  router.add("zoom_connect", sync, [](Invocation& call) { answer(call.responder, zoom::zoom_connect()); });
  // Disconnect always succeeds with null and does nothing else.
  router.add("zoom_disconnect", sync, [](Invocation& call) { call.responder.resolve(nullptr); });
  // One handler serves both commands and always rejects with the same unavailable message.
  auto share_or_stop = [](Invocation& call) { call.responder.reject(std::string(zoom::not_available)); };
  router.add("zoom_share", sync, share_or_stop);
  router.add("zoom_stop", sync, share_or_stop);

  router.add("signed_update_check", async, [](Invocation& call) {
    answer(call.responder, updates::signed_update_check(call.caller));
  });
  router.add("signed_update_stage", async, [state = services.signed_updates](Invocation& call) {
    // A version that cannot be read as a string rejects the call before staging starts.
    auto version = Args(call).get<std::string>("version");
    if (!version) return call.responder.reject(version.error());
    answer(call.responder, updates::signed_update_stage(call.caller, *state));
  });
  // Install runs on the UI thread and receives the window_exists callback along with the shared
  // update state.
  router.add("signed_update_install", sync,
             [state = services.signed_updates, exists = services.window_exists](Invocation& call) {
               auto version = Args(call).get<std::string>("version");
               if (!version) return call.responder.reject(version.error());
               answer(call.responder, updates::signed_update_install(call.caller, *state, exists));
             });
  router.add("open_public_download", sync, [](Invocation& call) {
    answer(call.responder, updates::open_public_download(call.caller));
  });
}

}  // namespace app
