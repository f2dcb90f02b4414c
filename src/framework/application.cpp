/*
 * Implements the application object around a GLib main loop. Builder::build validates labels,
 * starts GTK, marks the calling thread as the UI thread, wires the command channel, media server,
 * schemes and transport, builds the menu and initialises plug-ins. start posts a task that creates
 * the configured windows, runs the setup hook, marks the app ready and replays queued opened URLs.
 * Window events pass through raise to the handler, the observers and listening pages. Calls from
 * other threads are posted with weak pointers, so they do nothing once Impl is gone. Exit goes
 * through request_exit, which a run handler can veto.
 */
#include "framework/application.hpp"

#include <cstdio>
#include <cstdlib>

#include "framework/content_policy.hpp"
#include "framework/gtk_internal.hpp"
#include "framework/gtk_start.hpp"
#include "framework/ui_thread.hpp"
#include "platform/helpers.hpp"

namespace framework {

namespace detail {
// _Exit skips destructors and atexit handlers, so stderr is flushed by hand first; the process
// ends with status 101.
void fatal(const std::string& message) {
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}
}  // namespace detail

namespace {

template <class F>
void guarded_call(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s failed\n", what);
  }
}

}  // namespace

// ---- Impl ----

Application::Impl::~Impl() {
  // Set first: window_destroyed returns early while it is true, so the destroy signals caused
  // below raise no events and do not touch the map.
  tearing_down = true;
  // Windows go first: their web views hold the context.
  while (!windows.empty()) {
    // Extracting removes the entry, so the loop advances, while the node keeps the Window alive
    // until its widget is destroyed.
    auto node = windows.extract(windows.begin());
    Window::Impl& w = node.mapped()->impl();
    if (!w.destroyed && w.window) gtk_widget_destroy(w.window);
  }
  // Released after the windows, whose web views use it.
  if (context) g_object_unref(context);
  if (loop) g_main_loop_unref(loop);
}

Window* Application::Impl::find(std::uint64_t id) const {
  // Linear search, since the map is keyed by label, not id.
  for (const auto& [label, window] : windows)
    if (window->impl().id == id) return window.get();
  return nullptr;
}

void Application::Impl::raise(Window& window, WindowEvent& event) {
  if (tearing_down) return;
  // The handler sees the event first, then each observer in turn, then listening pages.
  if (window_handler) guarded_call("the window event handler", [&] { window_handler(*app, window, event); });
  for (auto& observer : window_observers) guarded_call("a window event observer", [&] { observer(window, event); });
  announce(window, event);
}

void Application::Impl::announce(Window& window, const WindowEvent& event) {
  const std::string& label = window.label();
  // Coordinates are multiplied by the scale factor; e.g. an 800x600 resize at scale 2 is announced
  // as width 1600, height 1200.
  const int scale = scale_factor_of(window);
  Json payload{{"label", label}};
  const char* name = nullptr;
  switch (event.kind) {
    case WindowEvent::Kind::focused: name = window_events::focused; break;
    case WindowEvent::Kind::unfocused: name = window_events::blurred; break;
    case WindowEvent::Kind::moved:
      name = window_events::moved;
      payload["x"] = event.x * scale;
      payload["y"] = event.y * scale;
      break;
    case WindowEvent::Kind::resized:
      name = window_events::resized;
      payload["width"] = event.width * scale;
      payload["height"] = event.height * scale;
      break;
    case WindowEvent::Kind::close_requested: name = window_events::close_requested; break;
    case WindowEvent::Kind::destroyed: name = window_events::destroyed; break;
    // Returns before any page is told.
    case WindowEvent::Kind::files_dropped: return;  // the paths stay on the native side
  }
  for (const auto& listening : listeners.windows_listening(name)) deliver(listening, name, payload);
}

void Application::Impl::raise(RunEvent& event) {
  if (tearing_down || !run_handler) return;
  guarded_call("the run event handler", [&] { run_handler(*app, event); });
}

void Application::Impl::request_exit(std::optional<int> asked) {
  if (exited || tearing_down) return;
  // The exit_requested event carries the asked code; if a handler prevents it, exited stays false
  // and the loop keeps running.
  RunEvent request{RunEvent::Kind::exit_requested, {}, asked};
  raise(request);
  if (request.exit_prevented()) return;
  exited = true;
  // No code asked means status 0.
  status = asked.value_or(0);
  RunEvent end{RunEvent::Kind::exit, {}, status};
  raise(end);
  // If the loop is not running yet, exited makes run_return skip running it.
  if (loop && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
}

void Application::Impl::window_destroyed(Window& window) {
  auto& w = window.impl();
  // A second destroy notice for the same window does nothing.
  if (w.destroyed) return;
  w.destroyed = true;
  w.window = nullptr;
  w.view = nullptr;
  if (tearing_down) return;
  WindowEvent event{WindowEvent::Kind::destroyed};
  raise(window, event);
  // Listeners for the label are forgotten before its map entry goes.
  listeners.forget_window(w.label);
  auto it = windows.find(w.label);
  // Erases only if the entry still holds this very window.
  if (it != windows.end() && it->second.get() == &window) {
    // The Window object outlives this signal; it goes on the next turn.
    std::shared_ptr<Window> gone(std::move(it->second));
    windows.erase(it);
    // The posted lambda holds the last reference, so the Window is destroyed on a later loop turn,
    // after the code raising this signal has finished with it.
    ui::post([gone] {});
  }
  // Before ready, closing every window does not end the app; afterwards, the last close requests
  // exit with no code on the next turn.
  if (windows.empty() && ready) {
    ui::post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->request_exit(std::nullopt);
    });
  }
}

void Application::Impl::deliver(const std::string& label, const std::string& event, const Json& payload) {
  // Pages not listening get no script at all.
  if (!listeners.listening(label, event)) return;
  auto it = windows.find(label);
  if (it == windows.end()) return;
  it->second->evaluate_script(event_dispatch_script(event, payload));
}

// ---- Application ----

Application::Application(AppConfig config, detail::StateMap states)
    : states_(std::move(states)), impl_(std::make_shared<Impl>()) {
  impl_->app = this;
  impl_->config = std::move(config);
}

Application::~Application() = default;

const AppConfig& Application::config() const { return impl_->config; }
const Menu* Application::menu() const { return impl_->menu ? &*impl_->menu : nullptr; }

base::Result<Window*> Application::create_window(WindowOptions options) {
  if (!ui::is_ui_thread()) return base::fail("Windows are created on the UI thread.");
  if (!valid_window_label(options.label)) return base::fail("invalid window label \"" + options.label + "\"");
  // Labels are unique; a second window with the same label is refused.
  if (impl_->windows.contains(options.label))
    return base::fail("a window labelled \"" + options.label + "\" already exists");
  std::string label = options.label;
  auto window = make_window(*impl_, impl_->next_window_id++, std::move(options));
  Window* raw = window.get();
  impl_->windows.emplace(label, std::move(window));
  // The new window is already in the map, so it can receive its own created event.
  if (!impl_->tearing_down) {
    Json payload{{"label", label}};
    for (const auto& listening : impl_->listeners.windows_listening(window_events::created))
      impl_->deliver(listening, window_events::created, payload);
  }
  return raw;
}

Window* Application::window(std::string_view label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

std::vector<std::string> Application::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : impl_->windows) labels.push_back(label);
  return labels;
}

void Application::emit(std::string event, Json payload) {
  // The weak pointer makes an emit that runs after the application is gone a no-op.
  auto task = [weak = std::weak_ptr<Impl>(impl_), event = std::move(event), payload = std::move(payload)] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& label : self->listeners.windows_listening(event)) self->deliver(label, event, payload);
  };
  // On the UI thread, delivery happens before emit returns; from other threads it waits for the
  // loop.
  if (ui::is_ui_thread()) task();
  else ui::post(std::move(task));
}

void Application::emit_to(std::string label, std::string event, Json payload) {
  auto task = [weak = std::weak_ptr<Impl>(impl_), label = std::move(label), event = std::move(event),
               payload = std::move(payload)] {
    if (auto self = weak.lock()) self->deliver(label, event, payload);
  };
  if (ui::is_ui_thread()) task();
  else ui::post(std::move(task));
}

AssetScope& Application::asset_scope() { return *impl_->scope; }

bool Application::has_command(std::string_view key) const { return impl_->channel.has_plugin_command(key); }

void Application::exit(int status) {
  // Always posted, even from the UI thread, so request_exit runs on a later turn.
  ui::post([weak = std::weak_ptr<Impl>(impl_), status] {
    if (auto self = weak.lock()) self->request_exit(status);
  });
}

void Application::open_urls(std::vector<std::string> urls) {
  ui::post([weak = std::weak_ptr<Impl>(impl_), urls = std::move(urls)]() mutable {
    auto self = weak.lock();
    if (!self || self->exited) return;
    // URLs that arrive before ready are queued and replayed by start after the ready event.
    if (!self->ready) {
      self->pending_opened.push_back(std::move(urls));
      return;
    }
    RunEvent event{RunEvent::Kind::opened, std::move(urls), std::nullopt};
    self->raise(event);
  });
}

void Application::start(RunHandler handler) {
  // Only the first call counts; a later handler is dropped.
  if (impl_->started) return;
  impl_->started = true;
  impl_->run_handler = std::move(handler);
  ui::post([weak = std::weak_ptr<Impl>(impl_)] {
    auto self = weak.lock();
    if (!self) return;
    Application& app = *self->app;
    for (const auto& options : self->config.windows) {
      auto window = app.create_window(options);
      // Any configured window that cannot be created ends the process with status 101.
      if (!window) detail::fatal("failed to create the window \"" + options.label + "\": " + window.error());
    }
    if (self->setup) {
      base::Status done;
      try {
        done = self->setup(app);
      } catch (const std::exception& e) {
        done = base::fail(e.what());
      }
      if (!done) detail::fatal("error while running the setup hook: " + done.error());
    }
    // Set before ready is raised, so handlers already see a ready app and closing the last window
    // can request exit.
    self->ready = true;
    RunEvent ready{RunEvent::Kind::ready};
    self->raise(ready);
    // exchange empties the queue before replay, so no list is delivered twice.
    for (auto& urls : std::exchange(self->pending_opened, {})) {
      RunEvent opened{RunEvent::Kind::opened, std::move(urls), std::nullopt};
      self->raise(opened);
    }
  });
}

bool Application::exited() const { return impl_->exited; }

int Application::exit_status() const { return impl_->status; }

int Application::run_return(RunHandler handler) {
  start(std::move(handler));
  // The loop is made once, on the default context.
  if (!impl_->loop) impl_->loop = g_main_loop_new(g_main_context_default(), FALSE);
  // If exit already happened, the loop is never run and the stored status is returned.
  if (!impl_->exited) g_main_loop_run(impl_->loop);
  return impl_->status;
}

void Application::run(RunHandler handler) {
  int status = run_return(std::move(handler));
  // Worker, listener and supervisor threads may still be running: end
  // without static destructors, which could pull state from under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

// ---- Builder ----

PluginRegistrar::PluginRegistrar(Application& app, CommandChannel& channel, std::string plugin_name)
    : app_(app), channel_(channel), name_(std::move(plugin_name)) {}

void PluginRegistrar::command(std::string_view command, CommandHandler handler) {
  // Example: plug-in "app" with command "name" registers the key "plugin:app|name".
  channel_.add_plugin_command("plugin:" + name_ + "|" + std::string(command), std::move(handler));
}

void PluginRegistrar::unsupported(std::string_view command) {
  this->command(command, [](Invocation call) { call.responder.reject(refusal::unsupported(call.command)); });
}

Builder::Builder(AppConfig config) : config_(std::move(config)) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::web_extensions_folder(std::string folder) {
  config_.web_extensions_folder = std::move(folder);
  return *this;
}

Builder& Builder::grant_check(GrantCheck check) {
  grant_check_ = std::move(check);
  return *this;
}
Builder& Builder::body_limit(BodyLimit limit) {
  body_limit_ = std::move(limit);
  return *this;
}

Builder& Builder::menu(MenuBuilder builder) {
  menu_builder_ = std::move(builder);
  return *this;
}

Builder& Builder::on_menu_event(MenuEventHandler handler) {
  menu_handler_ = std::move(handler);
  return *this;
}

base::Result<std::unique_ptr<Application>> Builder::build() {
  for (const auto& window : config_.windows)
    if (!valid_window_label(window.label)) return base::fail("invalid window label \"" + window.label + "\"");
  // The program name is set before GTK starts, falling back when the identifier is empty.
  if (!g_get_prgname()) g_set_prgname(config_.identifier.empty() ? "brevimark" : config_.identifier.c_str());
  if (!start_gtk()) return base::fail("no display: GTK could not be initialised");
  // Whatever thread calls build becomes the UI thread for create_window and is_ui_thread.
  ui::set_ui_thread();

  std::unique_ptr<Application> app(new Application(std::move(config_), std::move(states_)));
  auto& impl = app->impl();
  impl.setup = std::move(setup_);
  impl.window_handler = std::move(window_handler_);
  if (grant_check_) impl.channel.set_grant_check(std::move(grant_check_));
  if (body_limit_) impl.channel.set_body_limit(std::move(body_limit_));
  if (!impl.config.open_external)
    impl.config.open_external = [](const std::string& url) {
      if (auto opened = platform::open_external_url(url); !opened)
        std::fprintf(stderr, "warning: could not open %s: %s\n", url.c_str(), opened.error().c_str());
    };
  if (invoke_handler_) impl.channel.set_handler(std::move(invoke_handler_));
  // A media server that fails to start only warns; the policy then gets no media origin.
  if (auto media = MediaServer::start(impl.scope)) {
    impl.media = std::move(*media);
  } else {
    std::fprintf(stderr, "warning: media elements cannot play asset addresses: %s\n", media.error().c_str());
  }
  impl.served_policy = impl.config.content_security_policy;
  // The media origin is added to media-src only when a policy is configured.
  if (impl.served_policy && impl.media)
    impl.served_policy = policy_with_sources(*impl.served_policy, "media-src", {impl.media->origin()});
  // Made before register_schemes and register_transport, which run with it in place.
  impl.context = webkit_web_context_new();
  register_schemes(impl);
  register_transport(impl);

  impl.menu_handler = std::move(menu_handler_);
  if (menu_builder_) {
    base::Result<Menu> menu = base::fail("the menu builder failed");
    try {
      menu = menu_builder_(*app);
    } catch (const std::exception& e) {
      menu = base::fail(e.what());
    }
    if (!menu) return base::fail("the menu could not be built: " + menu.error());
    impl.menu = std::move(*menu);
  }

  // Built-in groups come first, then the unsupported groups, then user plug-ins in the order they
  // were added.
  impl.plugins.push_back(make_event_plugin());
  impl.plugins.push_back(make_window_plugin());
  impl.plugins.push_back(make_webview_plugin());
  impl.plugins.push_back(make_path_plugin());
  impl.plugins.push_back(make_app_plugin());
  for (auto& unsupported : make_unsupported_plugins()) impl.plugins.push_back(std::move(unsupported));
  for (auto& plugin : plugins_) impl.plugins.push_back(std::move(plugin));
  plugins_.clear();
  for (auto& plugin : impl.plugins) {
    PluginRegistrar registrar(*app, impl.channel, plugin->name());
    base::Status done;
    try {
      done = plugin->initialize(registrar);
    } catch (const std::exception& e) {
      done = base::fail(e.what());
    }
    // The first plug-in that fails or throws ends build with its name in the error; the ones after
    // it are not initialised.
    if (!done) return base::fail("the plug-in " + plugin->name() + " failed to initialise: " + done.error());
  }
  return app;
}

}  // namespace framework
