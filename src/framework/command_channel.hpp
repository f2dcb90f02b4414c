// The command channel's dispatch, free of WebKit: every call is first
// proven to come from the interface (its request's Origin is exactly the
// interface origin and its view's committed page is on it), then passes the
// grant check, then goes to a plug-in command ("plugin:<name>|<cmd>") or to
// the application's command handler. Nothing a handler throws gets out: the
// call is rejected with the exception's text instead.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "framework/app_origin.hpp"
#include "framework/invocation.hpp"

namespace framework {

// Decides whether `caller` may call `key`; the error is the refusal text.
using GrantCheck = std::function<base::Status(const Caller& caller, std::string_view key)>;
// The largest body a command accepts, by its key.
using BodyLimit = std::function<std::size_t(std::string_view key)>;

// Bodies of plug-in commands and of commands nobody declared: arguments only.
inline constexpr std::size_t default_body_limit = 1 << 20;
// "The body of <key> is larger than <n> bytes"
std::string body_too_large(std::string_view key, std::size_t limit);

// The interface origin as a request's Origin header names it.
using app_origin::interface_origin;

// True when the request's Origin is exactly the interface origin and the
// committed page of the calling view is on it.
bool from_interface(const Caller& caller);

// True for a page URL on the interface origin "brevimark://localhost" (no
// port, no user information).
bool on_interface_origin(std::string_view url);

// Until the application brings its grant table: only a page on the
// interface origin in the window labelled "main" may call anything.
base::Status default_grant_check(const Caller& caller, std::string_view key);

// Receives the one answer of a call, from any thread; later answers are
// ignored.
class CallFinisher {
 public:
  virtual ~CallFinisher() = default;
  virtual void finish(Response response) = 0;
};

class CommandChannel {
 public:
  CommandChannel();

  void set_grant_check(GrantCheck check);
  // Declared limits of the application's commands (plug-in commands take
  // default_body_limit).
  void set_body_limit(BodyLimit limit);
  std::size_t body_limit(std::string_view key) const;
  // The application's commands (every key not starting with "plugin:").
  // Its handler answers unknown names with refusal::not_found itself.
  void set_handler(CommandHandler handler);
  // A plug-in command under its full key; a key registered twice is a
  // programming error and ends the process.
  void add_plugin_command(std::string key, CommandHandler handler);
  bool has_plugin_command(std::string_view key) const;

  // Runs one call on the calling thread (the UI thread). A payload that
  // could not be decoded arrives as its refusal text and is rejected after
  // the caller and grant checks. The call is answered through `finisher`
  // exactly once.
  void dispatch(Caller caller, std::string command, base::Result<Payload> payload,
                std::shared_ptr<CallFinisher> finisher, Headers headers = {}) const;

 private:
  GrantCheck grant_check_;
  BodyLimit body_limit_;
  CommandHandler handler_;
  std::unordered_map<std::string, CommandHandler> plugin_commands_;
};

}  // namespace framework
