// The sign-in slot, invitation and email commands: argument decoding and
// the answer of each. Slot and email work waits on the key store and the
// mail helper, so those run on the blocking pool; the two opener commands
// only start a program and run on the UI thread.
#include "app/args.hpp"
#include "app/commands.hpp"
#include "mail/invitation.hpp"
#include "mail/sending.hpp"

namespace app {
namespace {

using framework::Invocation;
using Json = nlohmann::ordered_json;

base::Result<Json> as_json(base::Result<nlohmann::json> result) {
  if (!result) return base::fail(std::move(result.error()));
  return Json(std::move(*result));
}

// A value of 262,144 bytes may be escaped up to six times over in the body;
// it must still reach the operation, which answers "Sign-in value too large".
constexpr std::size_t slot_body = 2 << 20;
// The message's own limit plus room for the other arguments.
constexpr std::size_t send_body = mail::message_limit + (1 << 20);

}  // namespace

void register_mail_commands(Router& router, framework::Application&, const Services& services) {
  const auto sync = CommandKind::synchronous;
  const auto blocking = CommandKind::blocking;
  auto slots = services.auth;
  auto state = services.mail;

  router.add("auth_storage_get", blocking, [slots](Invocation& call) {
    auto args = decode<std::string>(call, {"key"});
    if (!args) return call.responder.reject(args.error());
    auto value = auth_storage::auth_storage_get(call.caller, *slots, std::get<0>(*args));
    if (!value) return call.responder.reject(value.error());
    call.responder.resolve(*value ? Json(**value) : Json());
  });
  router.add(
      "auth_storage_set", blocking,
      [slots](Invocation& call) {
        auto args = decode<std::string, std::string>(call, {"key", "value"});
        if (!args) return call.responder.reject(args.error());
        auto& [key, value] = *args;
        answer(call.responder, auth_storage::auth_storage_set(call.caller, *slots, key, value));
      },
      slot_body);
  router.add("auth_storage_remove", blocking, [slots](Invocation& call) {
    auto args = decode<std::string>(call, {"key"});
    if (!args) return call.responder.reject(args.error());
    answer(call.responder, auth_storage::auth_storage_remove(call.caller, *slots, std::get<0>(*args)));
  });

  router.add("email_open_privacy", sync, [](Invocation& call) {
    answer(call.responder, mail::email_open_privacy(call.caller, mail::system_opener()));
  });
  router.add("companion_invite_compose", sync, [](Invocation& call) {
    auto args = decode<std::string>(call, {"url"});
    if (!args) return call.responder.reject(args.error());
    answer(call.responder, mail::companion_invite_compose(call.caller, std::get<0>(*args), mail::system_opener()));
  });

  router.add("email_accounts", blocking, [state](Invocation& call) {
    answer(call.responder, as_json(mail::email_accounts(call.caller, *state)));
  });
  router.add("email_connect", blocking, [state](Invocation& call) {
    auto args = decode<std::string>(call, {"provider"});
    if (!args) return call.responder.reject(args.error());
    answer(call.responder, as_json(mail::email_connect(call.caller, *state, std::get<0>(*args))));
  });
  router.add("email_disconnect", blocking, [state](Invocation& call) {
    auto args = decode<std::string>(call, {"provider"});
    if (!args) return call.responder.reject(args.error());
    answer(call.responder, mail::email_disconnect(call.caller, *state, std::get<0>(*args)));
  });
  router.add(
      "email_send", blocking,
      [state](Invocation& call) {
        // "message" may be any JSON value, null included; only its absence is refused.
        auto args = decode<std::string, std::string, std::string, Opt<nlohmann::json>>(
            call, {"provider", "id", "expectedEmail", "message"});
        if (!args) return call.responder.reject(args.error());
        auto& [provider, id, expected, message] = *args;
        const auto& payload = std::get<nlohmann::json>(call.payload);
        if (!message && !payload.contains("message"))
          return call.responder.reject(framework::refusal::missing_argument(call.command, "message"));
        answer(call.responder,
               as_json(mail::email_send(call.caller, *state, provider, id, expected, message.value_or(nullptr))));
      },
      send_body);
}

}  // namespace app
