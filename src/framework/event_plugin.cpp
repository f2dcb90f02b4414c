// The built-in "event" plug-in: pages listen to events and send them to
// each other through the host.
#include "base/json_strict.hpp"
#include "framework/gtk_internal.hpp"

namespace framework {
namespace {

// The JSON object of a call, or the refusal that answers it.
const nlohmann::json* arguments(Invocation& call) {
  // A payload that is not JSON, or JSON that is not an object, rejects the call here; on null the
  // caller only returns, since the call is already answered.
  auto* json = std::get_if<nlohmann::json>(&call.payload);
  if (!json) {
    call.responder.reject(refusal::expected_json(call.command));
    return nullptr;
  }
  if (!json->is_object()) {
    call.responder.reject(refusal::invalid_argument(call.command, "payload", "expected a JSON object"));
    return nullptr;
  }
  return json;
}

// A missing key and an explicit null both count as missing, while a number, an object or "" gets
// invalid_argument; on nullopt the call has already been rejected.
std::optional<std::string> text_argument(Invocation& call, const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    call.responder.reject(refusal::missing_argument(call.command, key));
    return std::nullopt;
  }
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    call.responder.reject(refusal::invalid_argument(call.command, key, "expected a non-empty string"));
    return std::nullopt;
  }
  return it->get<std::string>();
}

// base::json_u64 decides what counts as an unsigned integer; when it yields nothing, the empty
// optional is returned after the rejection so the caller just stops.
std::optional<std::uint64_t> id_argument(Invocation& call, const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    call.responder.reject(refusal::missing_argument(call.command, key));
    return std::nullopt;
  }
  auto id = base::json_u64(*it);
  if (!id) call.responder.reject(refusal::invalid_argument(call.command, key, "expected an unsigned integer"));
  return id;
}

// An absent "payload" becomes JSON null, so listeners get null whether the key is left out or sent
// as null.
nlohmann::json payload_argument(const nlohmann::json& args) {
  auto it = args.find("payload");
  return it == args.end() ? nlohmann::json() : *it;
}

class EventPlugin final : public Plugin {
 public:
  std::string name() const override { return "event"; }

  base::Status initialize(PluginRegistrar& registrar) override {
    Application& app = registrar.app();
    // The handler id is stored for the caller's window and event and sent back as the result;
    // unlisten takes that same number as "eventId".
    registrar.command("listen", [&app](Invocation call) {
      auto* args = arguments(call);
      if (!args) return;
      auto event = text_argument(call, *args, "event");
      if (!event) return;
      auto id = id_argument(call, *args, "handler");
      if (!id) return;
      // Listeners are keyed by the calling window, so one page's unlisten cannot drop a handler
      // that another window registered under the same id.
      app.impl().listeners.listen(call.caller.window, *event, *id);
      call.responder.resolve(*id);
    });
    registrar.command("unlisten", [&app](Invocation call) {
      auto* args = arguments(call);
      if (!args) return;
      auto event = text_argument(call, *args, "event");
      if (!event) return;
      auto id = id_argument(call, *args, "eventId");
      if (!id) return;
      app.impl().listeners.unlisten(call.caller.window, *event, *id);
      call.responder.resolve(nullptr);
    });
    registrar.command("emit", [&app](Invocation call) {
      auto* args = arguments(call);
      if (!args) return;
      auto event = text_argument(call, *args, "event");
      if (!event) return;
      // Nothing names a window here; app.emit gets only the event and its payload.
      app.emit(*event, payload_argument(*args));
      call.responder.resolve(nullptr);
    });
    registrar.command("emit_to", [&app](Invocation call) {
      auto* args = arguments(call);
      if (!args) return;
      // The target is a window label, or an object that carries one.
      auto target = args->find("target");
      // label stays empty when target is neither a string nor an object whose "label" is a string,
      // e.g. {"label": 5} or "", and that case is refused below as invalid_argument.
      std::string label;
      if (target != args->end() && target->is_string()) label = target->get<std::string>();
      else if (target != args->end() && target->is_object() && target->contains("label") &&
               (*target)["label"].is_string())
        label = (*target)["label"].get<std::string>();
      // Checked after the label is read, but a missing or null target still gets missing_argument
      // rather than the invalid-label refusal.
      if (target == args->end() || target->is_null())
        return call.responder.reject(refusal::missing_argument(call.command, "target"));
      if (label.empty())
        return call.responder.reject(refusal::invalid_argument(call.command, "target", "expected a window label"));
      // The event is checked only after the target, so a call wrong in both is refused for its
      // target.
      auto event = text_argument(call, *args, "event");
      if (!event) return;
      app.emit_to(label, *event, payload_argument(*args));
      call.responder.resolve(nullptr);
    });
    return {};
  }
};

}  // namespace

std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<EventPlugin>(); }

}  // namespace framework
