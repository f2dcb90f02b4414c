// The workspace storage's commands: argument decoding and the answer of
// each. File work (chunks, the read-back of a finished write, recovery
// copies) runs on the workers, never on the UI thread; the folder panel,
// which waits on the user, runs on the blocking pool.
#include "app/args.hpp"
#include "app/commands.hpp"
#include "framework/dialogs.hpp"
#include "workspace/chunked_writes.hpp"
#include "workspace/recovery_copies.hpp"
#include "workspace/storage_commands.hpp"

namespace app {
namespace {

using framework::Invocation;
using Json = nlohmann::ordered_json;

}  // namespace

// Routes each workspace command to its storage operation: asynchronous commands for file work,
// blocking only for the folder panel. Every handler decodes named arguments first and rejects with
// the decoder's message when decoding fails, before any storage call.
void register_workspace_commands(Router& router, framework::Application& app, const Services& services) {
  const auto async = CommandKind::asynchronous;
  const auto blocking = CommandKind::blocking;
  auto files = services.workspace;
  // A raw pointer is safe to keep because startup releases the application and never frees it.
  framework::Application* application = &app;
  // The panel call waits on the user, which is why only the command that uses it is registered as
  // blocking.
  workspace_files::FolderPicker picker = [application](std::string_view title) {
    return framework::pick_folder(application->state<framework::Dialogs>(), title);
  };

  router.add("workspace_storage_info", async, [files](Invocation& call) {
    auto args = decode<std::string>(call, {"caseId"});
    if (!args) return call.responder.reject(args.error());
    // `answer` turns the operation's result into a resolve or a reject.
    answer(call.responder, workspace_files::workspace_storage_info(call.caller, *files, std::get<0>(*args)));
  });
  router.add("workspace_choose_folder", blocking, [files, picker](Invocation& call) {
    auto args = decode<std::string, std::string>(call, {"kind", "caseId"});
    if (!args) return call.responder.reject(args.error());
    auto& [kind, case_id] = *args;
    auto chosen = workspace_files::workspace_choose_folder(call.caller, *files, kind, case_id, picker);
    if (!chosen) return call.responder.reject(chosen.error());
    // A result with no folder in it resolves to JSON null rather than rejecting.
    call.responder.resolve(*chosen ? Json(**chosen) : Json());
  });
  router.add("workspace_write_begin", async, [files](Invocation& call) {
    // `snapshot` is optional, so a request without it still decodes.
    auto args = decode<std::string, std::string, std::string, Opt<std::string>>(
        call, {"kind", "caseId", "filename", "snapshot"});
    if (!args) return call.responder.reject(args.error());
    auto& [kind, case_id, filename, snapshot] = *args;
    answer(call.responder,
           workspace_files::workspace_write_begin(call.caller, *files, kind, case_id, filename, snapshot));
  });
  // This is the only command that skips `decode`: the raw body and its headers go to the
  // operation, and `body_limit::chunk` sets how large a body the router takes.
  router.add(
      "workspace_write_chunk", async,
      [files](Invocation& call) {
        // Headers and body go through whole: the operation checks the
        // headers first and answers a JSON payload and an oversized chunk
        // with its own messages.
        answer(call.responder,
               workspace_files::workspace_write_chunk(call.caller, *files, call.headers, call.payload));
      },
      body_limit::chunk);
  router.add("workspace_write_finish", async, [files](Invocation& call) {
    // `size` decodes as an unsigned 64-bit count, so a negative value fails decoding.
    auto args = decode<std::string, std::uint64_t>(call, {"id", "size"});
    if (!args) return call.responder.reject(args.error());
    auto& [id, size] = *args;
    answer(call.responder, workspace_files::workspace_write_finish(call.caller, *files, id, size));
  });
  router.add("workspace_write_abort", async, [files](Invocation& call) {
    auto args = decode<std::string>(call, {"id"});
    if (!args) return call.responder.reject(args.error());
    answer(call.responder, workspace_files::workspace_write_abort(call.caller, *files, std::get<0>(*args)));
  });
  // Takes no arguments, so there is nothing to decode or reject.
  router.add("workspace_recovery_list", async, [files](Invocation& call) {
    answer(call.responder, workspace_files::workspace_recovery_list(call.caller, *files));
  });
  router.add("workspace_recovery_read", async, [files](Invocation& call) {
    auto args = decode<std::string, std::string, std::uint64_t>(call, {"snapshot", "filename", "offset"});
    if (!args) return call.responder.reject(args.error());
    auto& [snapshot, filename, offset] = *args;
    // `offset` lets the caller read a recovery file in steps; the answer is raw bytes, not JSON.
    auto bytes = workspace_files::workspace_recovery_read(call.caller, *files, snapshot, filename, offset);
    if (!bytes) return call.responder.reject(bytes.error());
    // `resolve_bytes` sends the bytes as they are, with no JSON wrapping.
    call.responder.resolve_bytes(std::move(*bytes));
  });
  router.add("workspace_recovery_remove", async, [files](Invocation& call) {
    auto args = decode<std::string>(call, {"snapshot"});
    if (!args) return call.responder.reject(args.error());
    answer(call.responder, workspace_files::workspace_recovery_remove(call.caller, *files, std::get<0>(*args)));
  });
}

}  // namespace app
