// The audience window's commands: capture and clipboard, window order,
// chrome, and the link-capture diagnostics.
#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/shell_events.hpp"
#include "framework/ui_thread.hpp"
#include "platform/app_paths.hpp"
#include "presentation/audience_desktop.hpp"
#include "presentation/macos_presentation.hpp"
#include "presentation/presentation_capture.hpp"
#include "presentation/presentation_order.hpp"
#include "presentation/witness_diagnostics.hpp"

namespace app {
namespace {

using framework::Invocation;

// A data URL of the largest Base64 text the clipboard command reads, one
// byte more so it can answer its own "too large", and the JSON around it.
constexpr std::size_t clipboard_body_limit =
    presentation_capture::data_url_prefix.size() + presentation_capture::max_base64 + 1 + 4096;
// The largest sample, with room for JSON escapes in it, plus one byte so a
// longer sample still reaches the command (which drops it and logs).
constexpr std::size_t diagnostic_body_limit = 2 * witness_diagnostics::max_sample + 1 + 4096;

}  // namespace

void register_audience_commands(Router& router, framework::Application& app, const Services& services) {
  const auto blocking = CommandKind::blocking;
  auto desktop = audience::application_desktop(app);
  auto capture = services.capture;
  auto order = services.order;

  // Each waits on the UI thread (a snapshot, the clipboard, the window
  // order, the chrome): the blocking pool, never a fixed worker.
  router.add("presentation_capture", blocking, [capture, desktop](Invocation& call) {
    answer(call.responder, presentation_capture::presentation_capture(call.caller, *capture, *desktop));
  });
  router.add(
      "presentation_clipboard_write", blocking,
      [desktop](Invocation& call) {
        auto args = decode<std::string>(call, {"dataUrl"});
        if (!args) return call.responder.reject(args.error());
        answer(call.responder,
               presentation_capture::presentation_clipboard_write(call.caller, std::get<0>(*args), *desktop));
      },
      clipboard_body_limit);
  router.add("presentation_window_order", blocking, [order, desktop](Invocation& call) {
    auto args = decode<Opt<bool>>(call, {"front"});
    if (!args) return call.responder.reject(args.error());
    auto applied = presentation_order::presentation_window_order(call.caller, *order, *desktop, std::get<0>(*args));
    if (!applied) return call.responder.reject(applied.error());
    call.responder.resolve(*applied);
  });
  router.add("mac_presentation_chrome", blocking, [desktop](Invocation& call) {
    auto args = decode<nlohmann::json>(call, {"action"});
    if (!args) return call.responder.reject(args.error());
    auto action = macos_presentation::parse_action(std::get<0>(*args));
    if (!action)
      return call.responder.reject(framework::refusal::invalid_argument(
          call.command, "action", "unknown variant, expected one of `remember`, `hide`, `restore`"));
    auto run_on_ui = [](std::function<base::Status()> update) -> std::optional<base::Status> {
      auto outcome = framework::ui::call(std::move(update));
      if (!outcome) return std::nullopt;
      return *outcome;
    };
    answer(call.responder,
           macos_presentation::mac_presentation_chrome(
               call.caller, *action, [desktop] { return desktop->exists("presentation"); },
               macos_presentation::native::chrome(), run_on_ui));
  });
  router.add(
      "witness_diagnostic", CommandKind::asynchronous,
      [](Invocation& call) {
        auto args = decode<std::string, std::vector<std::uint64_t>, Opt<std::string>>(
            call, {"stage", "values", "sample"});
        if (!args) return call.responder.reject(args.error());
        auto& [stage, values, sample] = *args;
        answer(call.responder,
               witness_diagnostics::witness_diagnostic(call.caller, stage, values, sample, platform::app_data_dir));
      },
      diagnostic_body_limit);

  // Closing `main` restores the chrome before the other stop steps.
  register_stop_step(StopStep::audience_chrome, macos_presentation::restore);
}

}  // namespace app
