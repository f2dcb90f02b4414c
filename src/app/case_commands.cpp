// The case store's commands: argument decoding and the answer of each.
#include "app/args.hpp"
#include "app/commands.hpp"
#include "cases/case_commands.hpp"
#include "cases/case_folder.hpp"
#include "cases/case_info.hpp"
#include "cases/checkpoint.hpp"
#include "cases/chunked_io.hpp"
#include "cases/clip_shortcut.hpp"
#include "cases/launch.hpp"
#include "cases/media_links.hpp"
#include "cases/outline_archive.hpp"
#include "cases/recents.hpp"
#include "framework/caller_guard.hpp"
#include "framework/dialogs.hpp"

namespace app {
namespace {

using framework::Invocation;
using Json = nlohmann::ordered_json;

// Turns a successful operation result into ordered JSON through T's own JSON conversion and passes
// a failure through with its error unchanged, so each answer's shape is set by the operation's
// result type.
template <class T>
base::Result<Json> as_json(base::Result<T> result) {
  if (!result) return base::fail(std::move(result.error()));
  return Json(std::move(*result));
}

// For operations whose success may carry no value, such as a panel the user closed, the optional
// goes to cases::to_json_or_null, so the answer is the value's JSON or null rather than an error.
template <class T>
base::Result<Json> as_json_or_null(base::Result<std::optional<T>> result) {
  if (!result) return base::fail(std::move(result.error()));
  return cases::to_json_or_null(*result);
}

}  // namespace

// Each handler below is entered under one of these three kinds: commands that can show a panel are
// blocking, plain store calls are synchronous, and commits and chunked transfers are asynchronous.
void register_case_commands(Router& router, framework::Application& app, const Services& services) {
  const auto sync = CommandKind::synchronous;
  const auto async = CommandKind::asynchronous;
  const auto blocking = CommandKind::blocking;
  auto state = services.cases;
  // The handlers capture these shared pointers, and each handler dereferences them on every call.
  auto instance = services.instance;
  // Panels block until the user answers: the commands that show one wait on
  // the blocking pool, never on the UI thread or a fixed worker.
  framework::Application* application = &app;
  // The application is held by plain pointer and not owned, so it must outlive every handler that
  // keeps this picker or the recording picker.
  cases::FolderPicker folder_picker = [application](std::string_view title) {
    return framework::pick_folder(application->state<framework::Dialogs>(), title);
  };
  // Builds one open panel from the case layer's description: its title, a single filter holding
  // all of the panel's extensions, and multiple selection turned on.
  cases::RecordingPicker recording_picker =
      [application](const cases::RecordingPanel& panel) -> base::Result<std::vector<std::filesystem::path>> {
    framework::OpenOptions options;
    options.title = std::string(panel.title);
    options.multiple = true;
    framework::FileFilter filter{std::string(panel.filter), {}};
    for (auto extension : panel.extensions) filter.extensions.emplace_back(extension);
    options.filters.push_back(std::move(filter));
    auto chosen = application->state<framework::Dialogs>().open(options);
    // A panel failure is passed through as this picker's error.
    if (!chosen) return base::fail(chosen.error());
    // A panel closed without a choice arrives as an empty optional and becomes an empty list, so
    // the operation sees zero paths rather than an error.
    return chosen->value_or(std::vector<std::filesystem::path>{});
  };

  router.add("case_pick_parent", blocking, [state, folder_picker](Invocation& call) {
    answer(call.responder, as_json_or_null(cases::case_pick_parent(call.caller, *state, folder_picker)));
  });
  router.add("case_open", blocking, [state, folder_picker](Invocation& call) {
    // `path` may be absent; the folder picker goes along with it, which is why this command runs
    // on the blocking pool.
    auto args = decode<Opt<std::string>>(call, {"path"});
    if (!args) return call.responder.reject(args.error());
    answer(call.responder, as_json_or_null(cases::case_open(call.caller, *state, std::get<0>(*args), folder_picker)));
  });
  router.add("case_media_select", blocking, [state, application, recording_picker](Invocation& call) {
    // Both arguments are optional; the application's asset scope and the recording picker are
    // passed with them.
    auto args = decode<Opt<std::string>, Opt<std::vector<std::string>>>(call, {"token", "paths"});
    if (!args) return call.responder.reject(args.error());
    auto& [token, paths] = *args;
    answer(call.responder, as_json(cases::case_media_select(call.caller, *state, application->asset_scope(), token,
                                                            paths, recording_picker)));
  });

  router.add("case_create", sync, [state](Invocation& call) {
    // As in every handler here, a failed decode rejects with the decoder's message and the
    // operation is never called.
    auto args = decode<std::string, std::string>(call, {"parent", "name"});
    if (!args) return call.responder.reject(args.error());
    auto& [parent, name] = *args;
    answer(call.responder, as_json(cases::case_create(call.caller, *state, parent, name)));
  });
  router.add("case_close", sync, [state](Invocation& call) {
    auto args = decode<std::string>(call, {"token"});
    if (!args) return call.responder.reject(args.error());
    // The close result is answered as the operation returns it, without as_json.
    answer(call.responder, cases::case_close(call.caller, *state, std::get<0>(*args)));
  });
  router.add("case_recent", sync, [state](Invocation& call) {
    answer(call.responder, as_json(cases::case_recent(call.caller, *state)));
  });
  router.add("case_index", sync, [state](Invocation& call) {
    auto args = decode<std::string>(call, {"token"});
    if (!args) return call.responder.reject(args.error());
    answer(call.responder, as_json(cases::case_index(call.caller, *state, std::get<0>(*args))));
  });
  router.add("case_commit", async, [state](Invocation& call) {
    // `index` is handed through as undecoded JSON; `expected` must decode as an unsigned 64-bit
    // integer or the call is rejected before the commit runs.
    auto args = decode<std::string, nlohmann::json, std::uint64_t>(call, {"token", "index", "expected"});
    if (!args) return call.responder.reject(args.error());
    auto& [token, index, expected] = *args;
    answer(call.responder, as_json(cases::case_commit(call.caller, *state, token, index, expected)));
  });
  router.add("case_begin_write", async, [state](Invocation& call) {
    auto args = decode<std::string, std::string, bool>(call, {"token", "path", "unique"});
    if (!args) return call.responder.reject(args.error());
    auto& [token, path, unique] = *args;
    answer(call.responder, as_json(cases::case_begin_write(call.caller, *state, token, path, unique)));
  });
  router.add(
      "case_write_chunk", async,
      [state](Invocation& call) {
        // Headers and body go through whole: the operation checks the
        // headers first and answers a JSON payload with its own message.
        answer(call.responder, cases::case_write_chunk(call.caller, *state, call.headers, call.payload));
      },
      body_limit::chunk);
  router.add("case_finish_write", async, [state](Invocation& call) {
    // Finishing and aborting name the transfer by its `upload` argument, not by the case token.
    auto args = decode<std::string, std::uint64_t>(call, {"upload", "size"});
    if (!args) return call.responder.reject(args.error());
    auto& [upload, size] = *args;
    answer(call.responder, as_json(cases::case_finish_write(call.caller, *state, upload, size)));
  });
  router.add("case_abort_write", async, [state](Invocation& call) {
    auto args = decode<std::string>(call, {"upload"});
    if (!args) return call.responder.reject(args.error());
    answer(call.responder, cases::case_abort_write(call.caller, *state, std::get<0>(*args)));
  });
  router.add("case_read_chunk", async, [state](Invocation& call) {
    auto args = decode<std::string, std::string, std::uint64_t>(call, {"token", "path", "offset"});
    if (!args) return call.responder.reject(args.error());
    auto& [token, path, offset] = *args;
    // A read answers with raw bytes through send rather than a JSON answer; only a failure goes
    // back as a rejection.
    auto bytes = cases::case_read_chunk(call.caller, *state, token, path, offset);
    if (!bytes) return call.responder.reject(bytes.error());
    call.responder.send(std::move(*bytes));
  });
  // The launch operation takes the instance state first and the case store second.
  router.add("case_launch", sync, [state, instance](Invocation& call) {
    answer(call.responder, cases::case_launch(call.caller, *instance, *state));
  });
  router.add("case_archive_outline", sync, [state](Invocation& call) {
    auto args = decode<std::string, std::string, std::string>(call, {"token", "filename", "outlineId"});
    if (!args) return call.responder.reject(args.error());
    auto& [token, filename, outline] = *args;
    answer(call.responder, cases::case_archive_outline(call.caller, *state, token, filename, outline));
  });
  router.add("case_clipwright_shortcut", async, [state](Invocation& call) {
    auto args = decode<std::string, std::string, std::string>(call, {"token", "project", "name"});
    if (!args) return call.responder.reject(args.error());
    auto& [token, project, name] = *args;
    answer(call.responder, cases::case_clipwright_shortcut(call.caller, *state, token, project, name));
  });
  router.add("case_open_request", sync, [state, instance](Invocation& call) {
    auto args = decode<std::string>(call, {"id"});
    if (!args) return call.responder.reject(args.error());
    // The access pairs framework::guard with a callback that opens a root path in the case store
    // and answers it as JSON, so case_open_request reaches the store only through this callback.
    case_instance::CaseAccess access{framework::guard, [state](const std::filesystem::path& path) -> base::Result<Json> {
                                       return as_json(cases::open_root(path, *state));
                                     }};
    answer(call.responder, case_instance::case_open_request(call.caller, *instance, access, std::get<0>(*args)));
  });
}

}  // namespace app
