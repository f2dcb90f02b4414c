/*
 * Runs each call through four steps in a fixed order: the origin test, the grant check, the
 * payload check and the handler lookup. The first step that fails rejects the call through the
 * finisher. Keys starting with "plugin:" go to the plug-in table, and every other key goes to the
 * one application handler. The handler gets a Responder that wraps the finisher. A DispatchHold,
 * shared by that Responder and dispatch, holds back an answer sent on the dispatching thread
 * during unwinding, so the exception's text can answer first.
 */
#include "framework/command_channel.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/app_origin.hpp"

namespace framework {
namespace {

// While a handler runs on the dispatching thread, an answer sent from a
// destructor during an exception's unwinding is the responder being
// dropped; it is held back so the exception's own text can answer instead.
struct DispatchHold {
  std::mutex mutex;
  // make_shared in dispatch runs on the dispatching thread, so this records that thread.
  std::thread::id thread = std::this_thread::get_id();
  // Cleared by dispatch once the handler has returned; from then on every answer goes straight to
  // the finisher.
  bool dispatching = true;
  // Only the first held answer is kept; later ones during the same dispatch are dropped.
  std::optional<Response> held;
};

// Turns a caught exception into refusal text: what() for a std::exception, a fixed message for
// anything else.
std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "The command failed with an unknown error.";
  }
}

void reject(CallFinisher& finisher, std::string text) { finisher.finish(Rejection{Json(std::move(text))}); }

}  // namespace

bool on_interface_origin(std::string_view url_text) { return app_origin::trusted(url_text); }

std::string body_too_large(std::string_view key, std::size_t limit) {
  return "The body of " + std::string(key) + " is larger than " + std::to_string(limit) + " bytes";
}

bool from_interface(const Caller& caller) {
  return caller.origin == interface_origin && on_interface_origin(caller.url);
}

base::Status default_grant_check(const Caller& caller, std::string_view key) {
  if (caller.window == "main" && on_interface_origin(caller.url)) return {};
  return base::fail(refusal::not_allowed(key));
}

CommandChannel::CommandChannel() : grant_check_(default_grant_check) {}

void CommandChannel::set_grant_check(GrantCheck check) { grant_check_ = std::move(check); }

void CommandChannel::set_body_limit(BodyLimit limit) { body_limit_ = std::move(limit); }

std::size_t CommandChannel::body_limit(std::string_view key) const {
  // Plug-in keys always get default_body_limit, even when a BodyLimit is set; e.g.
  // "plugin:dialog|open" gives 1 << 20 = 1048576 bytes.
  if (key.starts_with("plugin:") || !body_limit_) return default_body_limit;
  return body_limit_(key);
}

void CommandChannel::set_handler(CommandHandler handler) { handler_ = std::move(handler); }

void CommandChannel::add_plugin_command(std::string key, CommandHandler handler) {
  // emplace never overwrites, so a false second means the key was already present; _Exit skips
  // destructors and atexit handlers.
  if (!plugin_commands_.emplace(key, std::move(handler)).second) {
    std::fprintf(stderr, "fatal: the command %s is registered twice\n", key.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

bool CommandChannel::has_plugin_command(std::string_view key) const {
  return plugin_commands_.contains(std::string(key));
}

void CommandChannel::dispatch(Caller caller, std::string command, base::Result<Payload> payload,
                              std::shared_ptr<CallFinisher> finisher, Headers headers) const {
  // This runs before the grant check, so a replacement set through set_grant_check cannot admit a
  // caller whose Origin or committed page is off the interface origin.
  if (!from_interface(caller)) return reject(*finisher, refusal::not_allowed(command));
  try {
    // An empty grant_check_ falls back to the default check; a check that throws becomes a
    // rejection with the exception's text.
    auto granted = grant_check_ ? grant_check_(caller, command) : default_grant_check(caller, command);
    if (!granted) return reject(*finisher, granted.error());
  } catch (...) {
    return reject(*finisher, exception_text(std::current_exception()));
  }
  // A payload decoding failure is answered only after both checks have passed.
  if (!payload) return reject(*finisher, payload.error());

  const CommandHandler* handler = nullptr;
  // A "plugin:" key never reaches handler_, even when no plug-in command matches it; such a key is
  // answered not_found.
  if (command.starts_with("plugin:")) {
    auto it = plugin_commands_.find(command);
    if (it != plugin_commands_.end()) handler = &it->second;
  } else if (handler_) {
    handler = &handler_;
  }
  if (!handler) return reject(*finisher, refusal::not_found(command));

  auto hold = std::make_shared<DispatchHold>();
  Responder responder([finisher, hold](Response response) {
    {
      std::lock_guard lock(hold->mutex);
      // Holds an answer only while dispatch is still running, on its own thread, and while an
      // exception is unwinding, which is a Responder destroyed by a throw out of the handler.
      if (hold->dispatching && std::this_thread::get_id() == hold->thread && std::uncaught_exceptions() > 0) {
        if (!hold->held) hold->held = std::move(response);
        return;
      }
    }
    finisher->finish(std::move(response));
  });

  std::optional<std::string> failure;
  try {
    (*handler)(Invocation{std::move(caller), std::move(command), std::move(*payload), std::move(responder),
                          std::move(headers)});
  } catch (...) {
    // Any throw from the handler becomes rejection text instead of leaving dispatch.
    failure = exception_text(std::current_exception());
  }
  std::optional<Response> held;
  {
    std::lock_guard lock(hold->mutex);
    // Cleared under the lock, so an answer sent from another thread after this point goes straight
    // to the finisher.
    hold->dispatching = false;
    held = std::move(hold->held);
  }
  // When there is both a failure and a held answer, the failure's text is sent and the held answer
  // is discarded.
  if (failure) reject(*finisher, std::move(*failure));  // ignored when already answered
  else if (held) finisher->finish(std::move(*held));
}

}  // namespace framework
