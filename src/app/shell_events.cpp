#include "app/shell_events.hpp"

#include <glib-unix.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>

#include "app/opened_urls.hpp"
#include "framework/ui_thread.hpp"
#include "presentation/macos_presentation.hpp"

namespace app {
namespace {

// `main` is created once, before the setup hook, and never again: after its
// destruction it is gone for good. Threads that must not wait for the UI
// thread read this flag instead of asking for the window.
std::atomic<bool> main_destroyed{false};

bool main_exists_now() { return !main_destroyed.load(); }

// Touched on the UI thread only; one slot per StopStep, in its order.
using StopSteps = std::array<std::function<void()>, static_cast<std::size_t>(StopStep::clip_export) + 1>;
StopSteps& stop_steps() {
  static StopSteps steps;
  return steps;
}

void run_stop_steps() {
  for (auto& step : stop_steps()) {
    if (!step) continue;
    try {
      step();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a stop step failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "a stop step failed\n");
    }
  }
}

}  // namespace

void register_stop_step(StopStep step, std::function<void()> stop) {
  stop_steps()[static_cast<std::size_t>(step)] = std::move(stop);
}

void handle_window_event(framework::Application& app, framework::Window& window, framework::WindowEvent& event) {
  const std::string& label = window.label();
  if (label != "main" && label != "presentation") return;
  using Kind = framework::WindowEvent::Kind;
  // The audience chrome follows both windows: hiding comes back with focus,
  // and the first destruction restores (for `main`, as its stop step).
  if (event.kind == Kind::focused) macos_presentation::reapply();
  if (event.kind == Kind::destroyed && label == "presentation") macos_presentation::restore();
  if (event.kind != Kind::destroyed || label != "main") return;

  // The orderly end: the registered steps (audience chrome, dictation, the
  // control-deck bridge, the clip export), then the audience window, then
  // the loop.
  main_destroyed = true;
  run_stop_steps();
  if (auto* presentation = app.window("presentation")) presentation->destroy();
  app.exit(0);
}

void handle_run_event(framework::Application& app, framework::RunEvent& event, const case_instance::Host& host) {
  using Kind = framework::RunEvent::Kind;
  if (event.kind == Kind::opened) {
    auto state = app.try_state<cases::InstanceState>();
    if (!state) return;
    for (const auto& url : event.urls) {
      if (auto path = local_path_from_url(url)) case_instance::open_shortcut(*state, host, *path);
    }
    return;
  }
  if (event.kind == Kind::exit_requested) {
    auto* main = app.window("main");
    if (!main) return;
    event.prevent_exit();
    main->focus();
    main->close();
  }
}

void install_termination_signals(framework::Application& app) {
  // Handled on the UI thread through the main loop, never in a signal
  // handler: the same road as closing `main`.
  auto on_signal = [](gpointer data) -> gboolean {
    auto& app = *static_cast<framework::Application*>(data);
    if (auto* main = app.window("main")) main->close();
    else app.exit(0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, &app);
  g_unix_signal_add(SIGINT, on_signal, &app);
}

case_instance::Host instance_host(framework::Application& app) {
  case_instance::Host host;
  host.main_exists = main_exists_now;
  host.show_main = [&app] {
    framework::ui::post([&app] {
      if (auto* main = app.window("main")) main->show();
    });
  };
  host.focus_main = [&app] {
    framework::ui::post([&app] {
      if (auto* main = app.window("main")) main->focus();
    });
  };
  host.emit_to_all = [&app](std::string_view event, const nlohmann::ordered_json& payload) {
    app.emit(std::string(event), payload);
  };
  return host;
}

}  // namespace app
