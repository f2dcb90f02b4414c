// The command router: matches an application command's exact name against a
// fixed table and runs its handler, inline on the calling (UI) thread for a
// synchronous command, or as a task on the worker pool for an asynchronous
// one. The router checks no caller; each command's operation does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "framework/invocation.hpp"

namespace app {

enum class CommandKind { synchronous, asynchronous };

// A handler decodes its arguments and answers the call exactly once.
using CommandFn = std::function<void(framework::Invocation&)>;

class Router {
 public:
  // A name entered twice is a programming error and throws.
  void add(std::string name, CommandKind kind, CommandFn handler);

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
