// Folder import's commands: argument decoding and the answer of each.
#include "app/args.hpp"
#include "app/commands.hpp"
#include "framework/dialogs.hpp"
#include "framework/ui_thread.hpp"
#include "framework/window.hpp"
#include "workspace/folder_import.hpp"

namespace app {

void register_folder_import_commands(Router& router, framework::Application& app, const Services& services) {
  using framework::Invocation;
  auto imports = services.folder_imports;
  framework::Application* application = &app;

  // The panel waits for the user: the pick runs on the blocking pool.
  folder_import::FolderPanel panel = [application](std::string_view title, const std::string& parent)
      -> base::Result<std::optional<std::filesystem::path>> {
    framework::OpenOptions options;
    options.title = std::string(title);
    options.directory = true;
    options.parent = parent;
    // The dialog is opened as a directory picker titled and parented from the arguments the import
    // code supplies.
    auto picked = application->state<framework::Dialogs>().open(options);
    if (!picked) return base::fail(picked.error());
    // A cancelled panel and an empty selection both count as no pick. From a selection, only the
    // first path is kept.
    if (!*picked || (*picked)->empty()) return std::nullopt;
    return (*picked)->front();
  };

  router.add("folder_import_pick", CommandKind::blocking, [imports, application, panel](Invocation& call) {
    auto args = decode<std::string>(call, {"purpose"});
    if (!args) return call.responder.reject(args.error());
    // The window's page as it is after the panel, asked of the UI thread.
    folder_import::CallerNow caller_now = [application, caller = call.caller] {
      auto url = framework::ui::call([application, label = caller.window] {
        auto* window = application->window(label);
        return window ? window->url() : std::string();
      });
      // If the window no longer exists or the UI-thread call yields no value, the URL becomes an
      // empty string.
      return framework::Caller{caller.window, url.value_or(std::string()), caller.origin};
    };
    auto picked = folder_import::folder_import_pick(call.caller, *imports, std::get<0>(*args), panel, caller_now);
    if (!picked) return call.responder.reject(picked.error());
    // Declining the panel resolves with null rather than rejecting.
    if (!*picked) return call.responder.resolve(nullptr);
    call.responder.resolve(nlohmann::ordered_json(**picked));
  });
  // Reads run asynchronously and resolve with raw bytes instead of JSON. The offset is decoded as
  // an unsigned 64-bit number.
  router.add("folder_import_read", CommandKind::asynchronous, [imports](Invocation& call) {
    auto args = decode<std::string, std::string, std::uint64_t>(call, {"token", "fileId", "offset"});
    if (!args) return call.responder.reject(args.error());
    auto& [token, file_id, offset] = *args;
    auto bytes = folder_import::folder_import_read(call.caller, *imports, token, file_id, offset);
    if (!bytes) return call.responder.reject(bytes.error());
    call.responder.resolve_bytes(std::move(*bytes));
  });
  router.add("folder_import_close", CommandKind::synchronous, [imports](Invocation& call) {
    auto args = decode<std::string>(call, {"token"});
    if (!args) return call.responder.reject(args.error());
    answer(call.responder, folder_import::folder_import_close(call.caller, *imports, std::get<0>(*args)));
  });
  // Unlike closing, which takes only the token, aborting a read also names the file within that
  // import.
  router.add("folder_import_abort_read", CommandKind::synchronous, [imports](Invocation& call) {
    auto args = decode<std::string, std::string>(call, {"token", "fileId"});
    if (!args) return call.responder.reject(args.error());
    auto& [token, file_id] = *args;
    answer(call.responder, folder_import::folder_import_abort_read(call.caller, *imports, token, file_id));
  });
}

}  // namespace app
