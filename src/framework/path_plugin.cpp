// The built-in "path" group over path_commands.hpp:
//   resolve_directory {directory: <base folder number>, path?} -> the folder, or path under it
//   resolve {paths: [...]}  normalize {path}  join {paths: [...]}  dirname {path}
//   extname {path}  basename {path, ext?}  is_absolute {path}
// resolve_external_bin answers "not supported": no outside programs ship
// beside this one under that scheme.
#include "base/json_strict.hpp"
#include "framework/gtk_internal.hpp"
#include "framework/path_commands.hpp"
#include "framework/plugin_args.hpp"

namespace framework {
namespace {

// `path` may be empty here (normalize "" is "."), unlike args::text.
std::optional<std::string> any_text(Invocation& call, const nlohmann::json& a, const char* key) {
  // A JSON null counts as absent, so it is refused as a missing argument rather than a wrong type.
  auto it = a.find(key);
  if (it == a.end() || it->is_null()) {
    call.responder.reject(refusal::missing_argument(call.command, key));
    return std::nullopt;
  }
  if (!it->is_string()) {
    call.responder.reject(refusal::invalid_argument(call.command, key, "expected a string"));
    return std::nullopt;
  }
  return it->get<std::string>();
}

void answer(Invocation& call, const base::Result<std::string>& result) {
  // A success resolves with the string; a failure rejects with the error's value.
  result ? call.responder.resolve(*result) : call.responder.reject(result.error());
}

class PathPlugin final : public Plugin {
 public:
  std::string name() const override { return "path"; }

  base::Status initialize(PluginRegistrar& r) override {
    std::string identifier = r.app().config().identifier;
    // The identifier is copied when the plugin initializes, so every later request uses that
    // value.
    r.command("resolve_directory", [identifier](Invocation call) {
      auto* a = args::object(call);
      if (!a) return;
      auto number = args::u64(call, *a, "directory");
      if (!number) return;
      auto tail = args::optional_text(call, *a, "path");
      if (!tail) return;
      auto folder = paths::base_directory(*number, identifier);
      if (!folder) return call.responder.reject(folder.error());
      // An absent or empty path answers the folder itself, normalised.
      if (!*tail || (*tail)->empty()) return call.responder.resolve(paths::normalize(folder->string()));
      // join does not restart at an absolute tail: folder "/home/u/.config" with path "/x" answers
      // "/home/u/.config/x".
      call.responder.resolve(paths::join({folder->string(), **tail}));
    });
    // Both helpers capture the registrar by reference but use it only while initialize runs; each
    // registered handler owns its moved function.
    auto with_paths = [&r](const char* command, std::function<void(Invocation&, const std::vector<std::string>&)> f) {
      r.command(command, [f = std::move(f)](Invocation call) {
        auto* a = args::object(call);
        if (!a) return;
        // Each args helper that gives nothing ends the handler before f runs.
        if (auto parts = args::texts(call, *a, "paths")) f(call, *parts);
      });
    };
    auto with_path = [&r](const char* command, std::function<void(Invocation&, const nlohmann::json&, const std::string&)> f) {
      r.command(command, [f = std::move(f)](Invocation call) {
        auto* a = args::object(call);
        if (!a) return;
        // When any_text gives nothing it has already rejected the call.
        if (auto path = any_text(call, *a, "path")) f(call, *a, *path);
      });
    };
    with_paths("resolve", [](Invocation& call, const auto& parts) { answer(call, paths::resolve(parts)); });
    with_paths("join", [](Invocation& call, const auto& parts) { call.responder.resolve(paths::join(parts)); });
    with_path("normalize", [](Invocation& call, const auto&, const std::string& p) { call.responder.resolve(paths::normalize(p)); });
    with_path("dirname", [](Invocation& call, const auto&, const std::string& p) { answer(call, paths::dirname(p)); });
    with_path("extname", [](Invocation& call, const auto&, const std::string& p) { answer(call, paths::extname(p)); });
    with_path("is_absolute", [](Invocation& call, const auto&, const std::string& p) { call.responder.resolve(paths::is_absolute(p)); });
    with_path("basename", [](Invocation& call, const nlohmann::json& a, const std::string& p) {
      // An empty outer optional ends the handler; an empty inner one means no ext was given, so
      // the name is not trimmed.
      auto ext = args::optional_text(call, a, "ext");
      if (!ext) return;
      answer(call, paths::basename(p, *ext ? std::optional<std::string_view>(**ext) : std::nullopt));
    });
    r.unsupported("resolve_external_bin");
    return {};
  }
};

}  // namespace

// Each call makes a fresh plugin instance.
std::unique_ptr<Plugin> make_path_plugin() { return std::make_unique<PathPlugin>(); }

}  // namespace framework
