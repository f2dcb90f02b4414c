// The clip export and waveform commands: argument decoding and answers. All
// three wait on a person or the encoder, or take the export's lock next to
// one that does, so the export and the waveform run on the blocking pool.
#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/shell_events.hpp"
#include "framework/dialogs.hpp"
#include "media/export_job.hpp"
#include "media/request.hpp"
#include "media/waveform.hpp"

namespace app {

// A request in either of its JSON forms, as the `request` argument.
template <>
std::optional<clipwright::Request> Decoder<clipwright::Request>::decode(const nlohmann::json& value,
                                                                        std::string& reason) {
  auto request = clipwright::decode_request(value);
  if (request) return std::move(*request);
  reason = std::move(request.error());
  return std::nullopt;
}

void register_clip_commands(Router& router, framework::Application& app, const Services& services) {
  using framework::Invocation;
  using Json = nlohmann::ordered_json;
  auto cases = services.cases;
  auto exports = services.exports;
  framework::Application* application = &app;

  // The end of `main` cancels a running export and, last of the stop steps,
  // waits for its encoder and scratch folder to go: the process ends next.
  register_stop_step(StopStep::clip_export, [exports] { exports->shutdown(); });

  router.add(
      "clipwright_export", CommandKind::blocking,
      [cases, exports, application](Invocation& call) {
        auto args = decode<clipwright::Request>(call, {"request"});
        if (!args) return call.responder.reject(args.error());
        clipwright::FolderPicker picker = [application](std::string_view title) {
          return framework::pick_folder(application->state<framework::Dialogs>(), title);
        };
        clipwright::ProgressFactory progress = [application](const std::string& job) -> clipwright::Progress {
          return [application, job](const std::string& message) {
            application->emit_to("main", std::string(clipwright::progress_event), {{"job", job}, {"message", message}});
          };
        };
        auto delivered = clipwright::clipwright_export(call.caller, *cases, application->asset_scope(), *exports,
                                                       std::get<0>(*args), picker, progress);
        if (!delivered) return call.responder.reject(delivered.error());
        answer(call.responder, Json(*delivered));
      },
      // Up to 32 MiB of caption text and 20,000 cuts with their paths.
      body_limit::report);

  router.add("clipwright_export_cancel", CommandKind::synchronous, [exports](Invocation& call) {
    auto args = decode<std::string>(call, {"job"});
    if (!args) return call.responder.reject(args.error());
    answer(call.responder, clipwright::clipwright_export_cancel(call.caller, *exports, std::get<0>(*args)));
  });

  router.add("clipwright_waveform", CommandKind::blocking, [cases, exports, application](Invocation& call) {
    auto args = decode<std::string, std::string, double, double>(call, {"token", "path", "start", "end"});
    if (!args) return call.responder.reject(args.error());
    auto& [token, path, start, end] = *args;
    auto levels = clipwright::clipwright_waveform(call.caller, *cases, application->asset_scope(),
                                                  exports->settings(), {token, path, start, end});
    if (!levels) return call.responder.reject(levels.error());
    answer(call.responder, Json(*levels));
  });
}

}  // namespace app
