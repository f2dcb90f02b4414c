// The file-system plug-in: the page's reads of what the user picked, and
// the files dropped on a window that takes drops joining the scope.
#include <cstdio>

#include "base/json_strict.hpp"
#include "base/thread_pool.hpp"
#include "framework/fs_access.hpp"
#include "framework/gtk_internal.hpp"
#include "framework/path_commands.hpp"
#include "framework/platform_plugins.hpp"
#include "framework/plugin_args.hpp"

namespace framework {
namespace {

// options points into the call's argument object and is only valid while that object lives.
struct PathArgument {
  std::string path;
  const nlohmann::json* options = nullptr;  // the "options" object, if any
};

// `path` (an absolute path, a file: URL, or relative to options.baseDir).
std::optional<PathArgument> path_argument(Invocation& call, const nlohmann::json& args, const std::string& identifier) {
  // The path must first pass args::text; only then are options, file: URLs and baseDir applied.
  auto text = args::text(call, args, "path");
  if (!text) return std::nullopt;
  PathArgument out{std::move(*text)};
  if (auto* options = args::member(args, "options")) {
    if (!options->is_object()) {
      call.responder.reject(refusal::invalid_argument(call.command, "options", "expected an object"));
      return std::nullopt;
    }
    out.options = options;
  }
  // g_filename_from_uri decodes percent escapes and returns null for URLs that do not name a local
  // file; its result is freed with g_free after the copy.
  if (out.path.starts_with("file:")) {
    gchar* local = g_filename_from_uri(out.path.c_str(), nullptr, nullptr);
    if (!local) {
      call.responder.reject(refusal::invalid_argument(call.command, "path", "not a local file URL"));
      return std::nullopt;
    }
    out.path = local;
    g_free(local);
  }
  if (out.options) {
    // baseDir must be a number that paths::base_directory resolves with the app's identifier; the
    // path is joined with std::filesystem's operator/, so "a.txt" lands in that folder while an
    // absolute path like "/etc/x" replaces the base. The scope check in fs_access still applies
    // either way.
    if (auto* base = args::member(*out.options, "baseDir")) {
      auto number = base::json_u64(*base);
      if (!number) {
        call.responder.reject(refusal::invalid_argument(call.command, "options.baseDir", "expected a base folder number"));
        return std::nullopt;
      }
      auto folder = paths::base_directory(*number, identifier);
      if (!folder) {
        call.responder.reject(folder.error());
        return std::nullopt;
      }
      out.path = (*folder / out.path).string();
    }
  }
  return out;
}

// fileAttributes is always null, and any time the info lacks becomes null rather than 0.
Json info_json(const fs_access::FileInfo& info) {
  auto time = [](const std::optional<std::int64_t>& t) { return t ? Json(*t) : Json(nullptr); };
  return Json{{"isFile", info.is_file},   {"isDirectory", info.is_directory}, {"isSymlink", info.is_symlink},
              {"size", info.size},        {"mtime", time(info.mtime_ms)},     {"atime", time(info.atime_ms)},
              {"birthtime", time(info.birthtime_ms)}, {"readonly", info.readonly}, {"fileAttributes", nullptr},
              {"dev", info.dev},          {"ino", info.ino},                  {"mode", info.mode},
              {"nlink", info.nlink},      {"uid", info.uid},                  {"gid", info.gid},
              {"rdev", info.rdev},        {"blksize", info.blksize},          {"blocks", info.blocks}};
}

// File work goes to the blocking pool; the answer comes from there.
template <class Work>
void off_thread(Invocation& call, Work work) {
  // The responder is moved into a shared_ptr so the posted task can own it; call.responder is no
  // longer used after this. An exception thrown by the work becomes a rejection carrying its
  // what() text.
  auto responder = std::make_shared<Responder>(std::move(call.responder));
  base::ThreadPool::blocking().post([responder, work = std::move(work)]() mutable {
    try {
      work(*responder);
    } catch (const std::exception& e) {
      responder->reject(e.what());
    }
  });
}

class FsPlugin final : public Plugin {
 public:
  explicit FsPlugin(std::shared_ptr<FsScope> scope) : scope_(std::move(scope)) {}
  std::string name() const override { return "fs"; }

  base::Status initialize(PluginRegistrar& registrar) override {
    Application& app = registrar.app();
    std::string identifier = app.config().identifier;
    // A shared_ptr copy is captured by every command and the drop observer, so each keeps the
    // scope alive on its own.
    auto scope = scope_;

    registrar.command("exists", [scope, identifier](Invocation call) {
      auto* a = args::object(call);
      if (!a) return;
      auto path = path_argument(call, *a, identifier);
      if (!path) return;
      // Argument errors are rejected on the calling thread; the scope check and the file work
      // itself happen on the pool thread inside fs_access.
      off_thread(call, [scope, path = path->path](Responder& r) {
        auto found = fs_access::exists(*scope, path);
        found ? r.resolve(*found) : r.reject(found.error());
      });
    });
    registrar.command("stat", [scope, identifier](Invocation call) {
      auto* a = args::object(call);
      if (!a) return;
      auto path = path_argument(call, *a, identifier);
      if (!path) return;
      off_thread(call, [scope, path = path->path](Responder& r) {
        auto info = fs_access::stat(*scope, path);
        info ? r.resolve(info_json(*info)) : r.reject(info.error());
      });
    });
    registrar.command("read_file", [scope, identifier](Invocation call) {
      auto* a = args::object(call);
      if (!a) return;
      auto path = path_argument(call, *a, identifier);
      if (!path) return;
      off_thread(call, [scope, path = path->path](Responder& r) {
        auto bytes = fs_access::read_file(*scope, path);
        // The contents go back through resolve_bytes instead of being put in JSON.
        bytes ? r.resolve_bytes(std::move(*bytes)) : r.reject(bytes.error());
      });
    });
    registrar.command("read_dir", [scope, identifier](Invocation call) {
      auto* a = args::object(call);
      if (!a) return;
      auto path = path_argument(call, *a, identifier);
      if (!path) return;
      off_thread(call, [scope, path = path->path](Responder& r) {
        auto entries = fs_access::read_dir(*scope, path);
        if (!entries) return r.reject(entries.error());
        // Entries keep fs_access's name order, each as an object of its name and three type flags.
        Json list = Json::array();
        for (const auto& e : *entries)
          list.push_back(
              {{"name", e.name}, {"isDirectory", e.is_directory}, {"isFile", e.is_file}, {"isSymlink", e.is_symlink}});
        r.resolve(std::move(list));
      });
    });
    registrar.command("mkdir", [scope, identifier](Invocation call) {
      auto* a = args::object(call);
      if (!a) return;
      auto path = path_argument(call, *a, identifier);
      if (!path) return;
      bool recursive = false;
      mode_t mode = 0777;
      if (path->options) {
        // When optional_flag yields nothing the handler stops there; recursive defaults to false.
        auto r = args::optional_flag(call, *path->options, "recursive", false);
        if (!r) return;
        recursive = *r;
        if (auto* m = args::member(*path->options, "mode")) {
          auto bits = base::json_u64(*m);
          // Values above 07777, e.g. 010000, are refused; the accepted bits include setuid, setgid
          // and sticky, and mkdirat applies the process umask to them.
          if (!bits || *bits > 07777)
            return call.responder.reject(refusal::invalid_argument(call.command, "options.mode", "expected permission bits"));
          mode = static_cast<mode_t>(*bits);
        }
      }
      off_thread(call, [scope, path = path->path, recursive, mode](Responder& r) {
        auto made = fs_access::mkdir(*scope, path, recursive, mode);
        made ? r.resolve(nullptr) : r.reject(made.error());
      });
    });

    // Files dropped on a window that takes drops: a file, or a folder with
    // everything beneath it.
    app.impl().window_observers.push_back([scope](Window&, const WindowEvent& event) {
      // The observer hears every window event but acts only on drops.
      if (event.kind != WindowEvent::Kind::files_dropped) return;
      for (const auto& path : event.paths) {
        std::error_code error;
        // The error_code overload does not throw; a path that cannot be inspected is treated as a
        // file.
        bool folder = std::filesystem::is_directory(path, error);
        auto added = folder ? scope->allow_directory(path) : scope->allow_file(path);
        // A failed grant is only logged to stderr, and the remaining dropped paths are still
        // added.
        if (!added) std::fprintf(stderr, "a dropped file was not added to the file access scope: %s\n", added.error().c_str());
      }
    });
    return {};
  }

 private:
  std::shared_ptr<FsScope> scope_;
};

}  // namespace

// The returned plug-in shares ownership of the scope with whoever created it.
std::unique_ptr<Plugin> make_fs_plugin(std::shared_ptr<FsScope> scope) {
  return std::make_unique<FsPlugin>(std::move(scope));
}

}  // namespace framework
