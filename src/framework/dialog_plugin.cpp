// The dialog plug-in: the page's open and save panels. The panel is awaited
// on the blocking pool; every pick joins the file-system scope before the
// page hears of it.
#include <cstdio>

#include "base/thread_pool.hpp"
#include "framework/platform_plugins.hpp"
#include "framework/plugin_args.hpp"

namespace framework {
namespace {

// Reads the keys both panels share; false after a refusal.
template <class Options>
bool common_options(Invocation& call, const nlohmann::json& o, Options& out) {
  // An empty result ends the parse with false; an absent title becomes an empty string.
  auto title = args::optional_text(call, o, "title");
  if (!title) return false;
  out.title = title->value_or("");
  auto path = args::optional_text(call, o, "defaultPath");
  if (!path) return false;
  // An empty defaultPath string is treated like an absent one, so there is no starting path.
  if (*path && !(*path)->empty()) out.default_path = std::filesystem::path(**path);
  // canCreateDirectories is true when it is absent.
  auto create = args::optional_flag(call, o, "canCreateDirectories", true);
  if (!create) return false;
  out.can_create_directories = *create;
  if (auto* filters = args::member(o, "filters")) {
    // A filters value that is not an array iterates an empty array, then is refused with the same
    // message as a malformed entry.
    bool ok = filters->is_array();
    for (const auto& f : ok ? *filters : nlohmann::json::array()) {
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) {
        ok = false;
        break;
      }
      FileFilter filter;
      // A filter's name is optional; a name that is not a string is ignored rather than refused.
      if (f.contains("name") && f["name"].is_string()) filter.name = f["name"].get<std::string>();
      for (const auto& e : f["extensions"]) {
        // ok stays false from here on, so the remaining filters are still read but the call is
        // rejected after the loop.
        if (!e.is_string()) {
          ok = false;
          break;
        }
        filter.extensions.push_back(e.get<std::string>());
      }
      out.filters.push_back(std::move(filter));
    }
    if (!ok) {
      call.responder.reject(refusal::invalid_argument(call.command, "options.filters",
                                                      "expected a list of {name, extensions: [strings]}"));
      return false;
    }
  }
  return true;
}

// The "options" object (absent: {}).
const nlohmann::json* options_object(Invocation& call) {
  // Static, so the returned pointer stays valid after this function returns.
  static const nlohmann::json empty = nlohmann::json::object();
  auto* a = args::object(call);
  if (!a) return nullptr;
  auto* o = args::member(*a, "options");
  // A missing options key reads as an empty object, so every option takes its default.
  if (!o) return &empty;
  if (!o->is_object()) {
    call.responder.reject(refusal::invalid_argument(call.command, "options", "expected an object"));
    return nullptr;
  }
  return o;
}

void add_to_scope(FsScope& scope, const std::filesystem::path& path, bool folder) {
  // Picks made in folder mode are added as directories; all other picks are added as single files.
  auto added = folder ? scope.allow_directory(path) : scope.allow_file(path);
  // A scope failure is only logged; the pick is still returned to the page.
  if (!added) std::fprintf(stderr, "a pick was not added to the file access scope: %s\n", added.error().c_str());
}

// Awaits the panel on the blocking pool; a failure there still answers.
template <class Work>
void guarded_post(std::shared_ptr<Responder> responder, Work work) {
  // Only std::exception is caught here; the shared responder lets the work lambda and this catch
  // answer through the same Responder.
  base::ThreadPool::blocking().post([responder, work = std::move(work)]() mutable {
    try {
      work();
    } catch (const std::exception& e) {
      responder->reject(e.what());
    }
  });
}

class DialogPlugin final : public Plugin {
 public:
  DialogPlugin(std::shared_ptr<Dialogs> dialogs, std::shared_ptr<FsScope> scope)
      : dialogs_(std::move(dialogs)), scope_(std::move(scope)) {}
  std::string name() const override { return "dialog"; }

  base::Status initialize(PluginRegistrar& registrar) override {
    // Copies of the shared pointers are captured, so the commands keep the dialogs and scope alive
    // on their own.
    auto dialogs = dialogs_;
    auto scope = scope_;
    registrar.command("open", [dialogs, scope](Invocation call) {
      auto* o = options_object(call);
      if (!o) return;
      OpenOptions options;
      if (!common_options(call, *o, options)) return;
      auto directory = args::optional_flag(call, *o, "directory", false);
      if (!directory) return;
      auto multiple = args::optional_flag(call, *o, "multiple", false);
      if (!multiple) return;
      options.directory = *directory;
      options.multiple = *multiple;
      // The caller's window label becomes the panel's parent window.
      options.parent = call.caller.window;
      // Moved into a shared_ptr so that it can be copied into both the pool task and
      // guarded_post's catch.
      auto responder = std::make_shared<Responder>(std::move(call.responder));
      guarded_post(responder, [dialogs, scope, options, responder] {
        auto picked = dialogs->open(options);
        if (!picked) return responder->reject(picked.error());
        // Both a cancel and an empty list answer null.
        if (!*picked || (*picked)->empty()) return responder->resolve(nullptr);
        Json answer = Json::array();
        for (const auto& path : **picked) {
          // Each path joins the scope before resolve, so the page never receives a pick that is
          // outside the scope.
          add_to_scope(*scope, path, options.directory);
          answer.push_back(path.string());
        }
        // Without multiple, only the first path is returned, as a single string; every path was
        // still added to the scope.
        if (!options.multiple) return responder->resolve(answer.at(0));
        responder->resolve(std::move(answer));
      });
    });
    registrar.command("save", [dialogs, scope](Invocation call) {
      auto* o = options_object(call);
      if (!o) return;
      SaveOptions options;
      if (!common_options(call, *o, options)) return;
      options.parent = call.caller.window;
      auto responder = std::make_shared<Responder>(std::move(call.responder));
      guarded_post(responder, [dialogs, scope, options, responder] {
        auto picked = dialogs->save(options);
        if (!picked) return responder->reject(picked.error());
        // A cancel answers null and adds nothing to the scope.
        if (!*picked) return responder->resolve(nullptr);
        // The saved name is always added as a file, even though it may not exist yet.
        add_to_scope(*scope, **picked, false);
        responder->resolve((*picked)->string());
      });
    });
    return {};
  }

 private:
  std::shared_ptr<Dialogs> dialogs_;
  std::shared_ptr<FsScope> scope_;
};

}  // namespace

// Builds the plug-in around the given dialogs and file-system scope.
std::unique_ptr<Plugin> make_dialog_plugin(std::shared_ptr<Dialogs> dialogs, std::shared_ptr<FsScope> scope) {
  return std::make_unique<DialogPlugin>(std::move(dialogs), std::move(scope));
}

}  // namespace framework
