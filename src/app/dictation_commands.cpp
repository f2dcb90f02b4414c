// Dictation's commands: the microphone list and the sessions of the speech
// helper. The list and the start wait on the helper, so they run on the
// blocking pool; the stop only signals it.
#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/shell_events.hpp"
#include "media/dictation_devices.hpp"
#include "media/dictation_sessions.hpp"

namespace app {

void register_dictation_commands(Router& router, framework::Application& app, const Services& services) {
  using framework::Invocation;
  auto state = services.dictation;
  framework::Application* application = &app;

  // The end of `main` ends any session, after the audience chrome and
  // before the control-deck bridge.
  register_stop_step(StopStep::dictation, [state] { dictation::shutdown(*state); });

  router.add("dictation_devices", CommandKind::blocking, [state](Invocation& call) {
    auto devices = dictation::dictation_devices(state->settings);
    if (!devices) return call.responder.reject(devices.error());
    auto list = nlohmann::ordered_json::array();
    for (const auto& device : *devices) list.push_back(dictation::to_json(device));
    call.responder.resolve(std::move(list));
  });

  router.add("dictation_start", CommandKind::blocking, [state, application](Invocation& call) {
    auto args = decode<std::string, Opt<std::uint32_t>, Opt<std::string>>(call, {"session", "device", "deviceName"});
    if (!args) return call.responder.reject(args.error());
    auto& [session, device, device_name] = *args;
    dictation::Emit emit = [application](const nlohmann::ordered_json& payload) {
      application->emit(std::string(dictation::event_name), payload);
    };
    answer(call.responder, dictation::dictation_start(*state, emit, session, device, device_name));
  });

  router.add("dictation_stop", CommandKind::synchronous, [state](Invocation& call) {
    auto args = decode<Opt<bool>>(call, {"force"});
    if (!args) return call.responder.reject(args.error());
    answer(call.responder, dictation::dictation_stop(*state, std::get<0>(*args).value_or(false)));
  });
}

}  // namespace app
