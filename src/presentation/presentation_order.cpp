/*
 * Applies a front-or-behind order to the presentation window for a caller from the app's own
 * windows at a trusted origin. Calls are serialised through the guarded in_front flag, and the
 * order is recorded only once the desktop has applied it.
 */
#include "presentation/presentation_order.hpp"

#include "framework/app_origin.hpp"

namespace presentation_order {
namespace {

base::Status send_behind(PresentationOrder& state, audience::Desktop& desktop) {
  auto [sender, receiver] = base::oneshot<bool>();
  if (auto posted = desktop.lower("presentation", std::move(sender)); !posted) return posted;
  // The lock stays held while waiting: the UI thread never takes it.
  auto lowered = receiver.wait_for(state.limit());
  if (!lowered) return base::fail(std::string(timed_out));
  if (!*lowered) return base::fail(std::string(unavailable));
  if (desktop.exists("main")) return desktop.show_and_focus("main");
  return {};
}

}  // namespace

base::Result<bool> presentation_window_order(const framework::Caller& caller, PresentationOrder& state,
                                             audience::Desktop& desktop, std::optional<bool> front) {
  if ((caller.window != "main" && caller.window != "presentation") || !app_origin::trusted(caller.url))
    return base::fail(std::string(not_in_app));
  if (!desktop.exists("presentation")) return base::fail(std::string(closed));

  auto in_front = state.in_front().lock();
  if (!in_front) return base::fail(std::string(busy));
  // Without an explicit `front` the last applied order flips: if in_front was false, order becomes
  // true and the window is shown and focused.
  bool order = front.value_or(!**in_front);
  auto applied = order ? desktop.show_and_focus("presentation") : send_behind(state, desktop);
  if (!applied) return base::fail(applied.error());
  **in_front = order;
  return order;
}

}  // namespace presentation_order
