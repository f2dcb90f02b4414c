// The application: managed states looked up by type, plug-ins, windows by
// label, the interface origin, the command channel, events to pages, the
// asset scope and the run loop. Built once by a Builder on the thread that
// becomes the UI thread.
//
//   framework::Builder builder(config);
//   builder.manage(std::make_shared<CaseState>())
//          .plugin(std::make_unique<FsPlugin>())
//          .on_window_event(handle_window_event)
//          .setup(setup_hook)
//          .invoke_handler(route_command);
//   auto app = builder.build();           // "error building ..." on failure
//   (*app)->run(handle_run_event);        // never returns
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "framework/asset_scope.hpp"
#include "framework/command_channel.hpp"
#include "framework/config.hpp"
#include "framework/events.hpp"
#include "framework/menu.hpp"
#include "framework/plugin.hpp"
#include "framework/window.hpp"

namespace framework {

// This framework's own version, as plugin:app|framework_version answers it.
inline constexpr std::string_view framework_version = "1.0.0";

class Application;

using SetupHook = std::function<base::Status(Application&)>;
using WindowEventHandler = std::function<void(Application&, Window&, WindowEvent&)>;
using RunHandler = std::function<void(Application&, RunEvent&)>;

namespace detail {
[[noreturn]] void fatal(const std::string& message);
using StateMap = std::unordered_map<std::type_index, std::shared_ptr<void>>;
}  // namespace detail

class Application {
 public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const AppConfig& config() const;
  // The application menu, if one was built.
  const Menu* menu() const;

  // The managed state of type T (any thread). A type that was never managed
  // is a programming error: the process ends.
  template <class T>
  T& state() const {
    auto found = try_state<T>();
    if (!found) detail::fatal(std::string("state not managed: ") + typeid(T).name());
    return *found;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Windows (UI thread). A label already in use, or not a valid label, is
  // refused.
  base::Result<Window*> create_window(WindowOptions options);
  Window* window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // Events to the listeners of every window, or of one (any thread).
  void emit(std::string event, Json payload);
  void emit_to(std::string label, std::string event, Json payload);

  // The run-time scope of the asset scheme (any thread).
  AssetScope& asset_scope();

  // Whether a plug-in command is registered under its full key
  // ("plugin:<group>|<command>"); answers every key its group registered,
  // those that only answer "not supported on this platform" included.
  bool has_command(std::string_view key) const;

  // Asks to end the event loop with `status` (any thread). It takes effect
  // through the loop's queue, after the running handler returns: the run
  // handler sees exit_requested first and may refuse.
  void exit(int status);
  // Hands files or URLs to the run handler as an `opened` event, after
  // `ready` (any thread).
  void open_urls(std::vector<std::string> urls);

  // Starts the application inside an event loop that the caller iterates:
  // the configured windows, the setup hook and `ready` come from the loop.
  // A window that cannot be created or a failed setup hook ends the
  // process with status 101.
  void start(RunHandler handler);
  bool exited() const;
  int exit_status() const;
  // start(), then runs the event loop until the application exits; returns
  // the exit status.
  int run_return(RunHandler handler);
  // run_return(), then ends the process with the status without dropping
  // the application or its states.
  [[noreturn]] void run(RunHandler handler);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class Builder;
  Application(AppConfig config, detail::StateMap states);

  detail::StateMap states_;
  std::shared_ptr<Impl> impl_;
};

class Builder {
 public:
  explicit Builder(AppConfig config);

  // Registers a managed state; a second state of one type ends the
  // process (a programming error).
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    if (!state) detail::fatal(std::string("empty managed state: ") + typeid(T).name());
    if (!states_.emplace(std::type_index(typeid(T)), std::move(state)).second)
      detail::fatal(std::string("state managed twice: ") + typeid(T).name());
    return *this;
  }
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  // The application's command handler (every key not starting "plugin:").
  Builder& invoke_handler(CommandHandler handler);
  // Replaces the default grant check (window "main" on the interface
  // origin only).
  Builder& grant_check(GrantCheck check);
  // The largest body each application command accepts (default:
  // default_body_limit for every command).
  Builder& body_limit(BodyLimit limit);
  // The application menu, made once while the application is built, and
  // the handler of its own items.
  Builder& menu(MenuBuilder builder);
  Builder& on_menu_event(MenuEventHandler handler);

  // Initialises GTK on this thread (which becomes the UI thread), creates
  // the web context with the three schemes and initialises the built-in
  // plug-ins, then the registered ones in order. Errors name the failure.
  base::Result<std::unique_ptr<Application>> build();

 private:
  AppConfig config_;
  detail::StateMap states_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  WindowEventHandler window_handler_;
  CommandHandler invoke_handler_;
  GrantCheck grant_check_;
  BodyLimit body_limit_;
  MenuBuilder menu_builder_;
  MenuEventHandler menu_handler_;
};

}  // namespace framework
