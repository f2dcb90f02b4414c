// The control deck's commands: argument decoding and the answer of each.
#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/shell_events.hpp"
#include "presentation/streamdeck_bridge.hpp"

namespace app {
namespace {

using framework::Invocation;

// Turns a status result into its JSON form and passes a failure through unchanged, so handlers can
// hand the result straight to answer.
base::Result<nlohmann::ordered_json> as_json(base::Result<streamdeck::Status> status) {
  if (!status) return base::fail(std::move(status.error()));
  return streamdeck::to_json(*status);
}

}  // namespace

void register_deck_commands(Router& router, framework::Application& app, const Services& services) {
  const auto sync = CommandKind::synchronous;
  auto deck = services.deck;
  framework::Application* application = &app;
  // Posted to the UI thread; an absent `main` simply never claims.
  streamdeck::Emitter emit = [application](const std::string& id) {
    application->emit_to("main", std::string(streamdeck::event_name), framework::Json(id));
    // This always reports true, whether or not a `main` window received the event.
    return true;
  };

  // Closing `main` turns the bridge off and deletes its discovery file.
  register_stop_step(StopStep::control_deck, [deck] { streamdeck::shutdown(*deck); });

  // Only enabling takes the emitter, and it is the one deck command registered as blocking rather
  // than synchronous.
  router.add("deck_enable", CommandKind::blocking, [deck, emit](Invocation& call) {
    auto args = decode<bool>(call, {"enabled"});
    // Rejecting on a decode failure ends the handler, so the bridge is never called with missing
    // or mistyped arguments.
    if (!args) return call.responder.reject(args.error());
    answer(call.responder, as_json(streamdeck::deck_enable(call.caller, *deck, emit, std::get<0>(*args))));
  });
  router.add("deck_status", sync, [deck](Invocation& call) {
    answer(call.responder, as_json(streamdeck::deck_status(call.caller, *deck)));
  });
  router.add("deck_publish", sync, [deck](Invocation& call) {
    auto args = decode<nlohmann::json>(call, {"view"});
    if (!args) return call.responder.reject(args.error());
    auto view = streamdeck::decode_view(std::get<0>(*args));
    // A value that decodes as JSON but not as a deck view is refused as an invalid "view" argument
    // that carries the decoder's message.
    if (!view) return call.responder.reject(framework::refusal::invalid_argument(call.command, "view", view.error()));
    answer(call.responder, streamdeck::deck_publish(call.caller, *deck, std::move(*view)));
  });
  router.add("deck_claim", sync, [deck](Invocation& call) {
    auto args = decode<std::string>(call, {"id"});
    if (!args) return call.responder.reject(args.error());
    auto command = streamdeck::deck_claim(call.caller, *deck, std::get<0>(*args));
    if (!command) return call.responder.reject(command.error());
    // Unlike the other commands, a claim resolves directly with the claimed command's JSON instead
    // of going through answer.
    call.responder.resolve(streamdeck::to_json(*command));
  });
  router.add("deck_ack", sync, [deck](Invocation& call) {
    auto args = decode<std::string, bool>(call, {"id", "success"});
    if (!args) return call.responder.reject(args.error());
    auto& [id, success] = *args;
    answer(call.responder, streamdeck::deck_ack(call.caller, *deck, id, success));
  });
}

}  // namespace app
