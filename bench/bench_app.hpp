// The real application for a page-driven benchmark: the embedded interface,
// every command, our web process extension, and the main window's page
// ready to call.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>

#include "app/commands.hpp"
#include "bench_page.hpp"

namespace bench {

// Owns what start_app builds. It is kept on the heap so the addresses of context and services do
// not move after start_app hands them to configure and register_commands. main points at a window
// owned by application.
struct RunningApp {
  app_context::Context context;
  app::Services services;
  std::unique_ptr<framework::Application> application;
  framework::Window* main = nullptr;
};

// Returns nullptr, with the reason printed, when the context or the application fails to build.
inline std::unique_ptr<RunningApp> start_app() {
  auto context = app_context::build_context(app_context::embedded_interface_bundle());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return nullptr;
  }
  auto running = std::make_unique<RunningApp>(RunningApp{std::move(*context), app::make_services(), nullptr});
  auto router = std::make_shared<app::Router>();
  auto built = app::configure(running->context, running->services, router)
                   .web_extensions_folder(BREVIMARK_BUNDLE_DIR "/Resources/WebExtensions")
                   .build();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return nullptr;
  }
  running->application = std::move(*built);
  auto& application = *running->application;
  app::register_commands(*router, application, running->services);
  // The run-event callback does nothing; pump_until then drives the main loop.
  application.start([](framework::Application&, framework::RunEvent&) {});
  pump_until([&] { return application.window("main") != nullptr; });
  running->main = application.window("main");
  // Waiting for the window alone is not enough. The page must have finished loading and exposed
  // window.__BREVIMARK__ before a benchmark calls into it, and a failed eval just means another
  // try.
  pump_until([&] {
    auto ready = eval(*running->main, "document.readyState === 'complete' && !!window.__BREVIMARK__");
    return ready && *ready == true;
  });
  return running;
}

}  // namespace bench
