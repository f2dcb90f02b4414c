/*
 * Keeps the command table and dispatches each call by exact name: synchronous handlers run at
 * once, the others are moved into a shared task posted to the blocking or worker pool. run_guarded
 * turns exceptions into rejections, and the answer overloads map operation results to resolve or
 * reject.
 */
#include "app/router.hpp"

#include <memory>
#include <stdexcept>

#include "base/thread_pool.hpp"

namespace app {

void Router::add(std::string name, CommandKind kind, CommandFn handler, std::size_t max_body) {
  auto [it, inserted] = table_.emplace(std::move(name), Entry{kind, std::move(handler), max_body});
  // emplace never overwrites, so the first registration stays in the table when this throws.
  if (!inserted) throw std::logic_error("command entered twice: " + it->first);
}

bool Router::contains(std::string_view name) const { return table_.contains(std::string(name)); }

std::size_t Router::body_limit_of(std::string_view name) const {
  auto it = table_.find(std::string(name));
  return it == table_.end() ? body_limit::json : it->second.max_body;
}

std::optional<CommandKind> Router::kind_of(std::string_view name) const {
  auto it = table_.find(std::string(name));
  if (it == table_.end()) return std::nullopt;
  return it->second.kind;
}

bool Router::route_command(framework::Invocation& call) const {
  auto it = table_.find(call.command);
  if (it == table_.end()) return false;
  const Entry& entry = it->second;
  if (entry.kind == CommandKind::synchronous) {
    run_guarded(entry.handler, call);
    return true;
  }
  // The table lives as long as the program, so the task may keep a pointer.
  auto task = std::make_shared<framework::Invocation>(std::move(call));
  auto& pool = entry.kind == CommandKind::blocking ? base::ThreadPool::blocking() : base::ThreadPool::workers();
  // Only a pointer to the stored handler is captured, not a copy of the function.
  pool.post([handler = &entry.handler, task] { run_guarded(*handler, *task); });
  return true;
}

void run_guarded(const CommandFn& handler, framework::Invocation& call) {
  try {
    handler(call);
  } catch (const std::exception& e) {
    call.responder.reject(e.what());
  } catch (...) {
    // Non-standard exceptions have no text, so a fixed message is used.
    call.responder.reject("The command failed unexpectedly.");
  }
}

void answer(framework::Responder& responder, base::Result<nlohmann::ordered_json> result) {
  if (result) responder.resolve(std::move(*result));
  else responder.reject(std::move(result.error()));
}

void answer(framework::Responder& responder, base::Status result) {
  if (result) responder.resolve(nullptr);
  else responder.reject(std::move(result.error()));
}

}  // namespace app
