// The command router: matches an application command's exact name against a
// fixed table and runs its handler, inline on the calling (UI) thread for a
// synchronous command, as a task on the fixed worker pool for an
// asynchronous one, or on the elastic blocking pool for a command that waits
// on a person or an outside program (panels, helper programs, key-store
// prompts), so a waiting command never pins a fixed worker. Each command
// declares the largest body it accepts; the channel refuses a larger one
// before reading it. The router checks no caller; each command's operation
// does.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "framework/command_channel.hpp"
#include "framework/invocation.hpp"

namespace app {

enum class CommandKind { synchronous, asynchronous, blocking };

// Largest bodies, by what a command carries.
namespace body_limit {
inline constexpr std::size_t json = framework::default_body_limit;  // arguments only
// One 4 MiB chunk; one byte more still reaches the operation, so it can
// answer its own "Chunk too large".
inline constexpr std::size_t chunk = (4 << 20) + 1;
inline constexpr std::size_t report = (128u << 20) + 1;  // a whole report, likewise
}  // namespace body_limit

// A handler decodes its arguments and answers the call exactly once.
using CommandFn = std::function<void(framework::Invocation&)>;

class Router {
 public:
  // A name entered twice is a programming error and throws.
  void add(std::string name, CommandKind kind, CommandFn handler, std::size_t max_body = body_limit::json);

  // The largest body `name` accepts (the JSON limit for unknown names, so
  // an unknown command's body is never read whole either).
  std::size_t body_limit_of(std::string_view name) const;
  // The kind a name was entered with, if it was.
  std::optional<CommandKind> kind_of(std::string_view name) const;

  // True when the name is in the table: the call has been answered
  // (synchronous) or handed to its task (asynchronous). False leaves the
  // call unanswered, for the framework's own not-found rejection.
  bool route_command(framework::Invocation& call) const;

  bool contains(std::string_view name) const;
  std::size_t size() const { return table_.size(); }

 private:
  struct Entry {
    CommandKind kind;
    CommandFn handler;
    std::size_t max_body;
  };
  std::unordered_map<std::string, Entry> table_;
};

// Runs a handler so that nothing it throws escapes: a thrown error rejects
// the call with its text.
void run_guarded(const CommandFn& handler, framework::Invocation& call);

// Answers a call from an operation's result: the value, or the message as
// the rejection.
void answer(framework::Responder& responder, base::Result<nlohmann::ordered_json> result);
void answer(framework::Responder& responder, base::Status result);  // success is JSON null

}  // namespace app
