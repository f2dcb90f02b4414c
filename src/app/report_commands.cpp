// The report save destinations: argument decoding and the answer of each.
// All three wait on something outside the UI: the panel on the user, the
// save on the disk (up to 128 MiB written, synced and read back), the open
// on a hash of the saved file and the desktop's launcher.
#include "app/args.hpp"
#include "app/commands.hpp"
#include "framework/dialogs.hpp"
#include "workspace/report_files.hpp"

namespace app {

void register_report_commands(Router& router, framework::Application& app, const Services& services) {
  using framework::Invocation;
  const auto blocking = CommandKind::blocking;
  auto state = services.reports;
  auto opener = services.file_opener;
  framework::Application* application = &app;
  report_files::SavePanel panel = [application](const framework::SaveOptions& options) {
    return application->state<framework::Dialogs>().save(options);
  };

  router.add("report_pick", blocking, [state, panel](Invocation& call) {
    auto args = decode<std::string, Opt<std::string>>(call, {"filename", "folder"});
    if (!args) return call.responder.reject(args.error());
    auto& [filename, folder] = *args;
    answer(call.responder, report_files::report_pick(call.caller, *state, filename, folder, panel));
  });
  router.add(
      "report_save", blocking,
      [state](Invocation& call) { answer(call.responder, report_files::report_save(call.caller, *state, call.headers, call.payload)); },
      body_limit::report);
  router.add("report_open", blocking, [state, opener](Invocation& call) {
    auto args = decode<std::string, bool>(call, {"token", "folder"});
    if (!args) return call.responder.reject(args.error());
    auto& [token, folder] = *args;
    answer(call.responder, report_files::report_open(call.caller, *state, token, folder, *opener));
  });
}

}  // namespace app
