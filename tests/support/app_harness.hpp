// The real application in this process: the embedded interface, the window
// grants, the managed states and the command router, with `main` on screen.
// Start-up's outer steps (forwarding, connection service, key store) are
// left out.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/commands.hpp"
#include "app/context/configuration.hpp"
#include "support/gui_harness.hpp"
#include "support/scripted_dialogs.hpp"

namespace test_support {

struct AppHarness {
  app::Services services = app::make_services();
  std::shared_ptr<app::Router> router = std::make_shared<app::Router>();
  // The panels answer what the test scripts.
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::unique_ptr<framework::Application> application;

  // `adjust` may swap services before anything uses them; `panels`, when
  // given, replaces the scripted dialogs (e.g. the real GTK panels).
  explicit AppHarness(const std::function<void(app::Services&)>& adjust = {},
                      std::shared_ptr<framework::Dialogs> panels = nullptr) {
    if (adjust) adjust(services);
    auto context = app_context::build_context(app_context::embedded_interface_bundle());
    if (!context) throw std::runtime_error(context.error());
    auto built = app::configure(*context, services, router, panels ? panels : dialogs).build();
    if (!built) throw std::runtime_error(built.error());
    application = std::move(*built);
    app::register_commands(*router, *application, services);
    application->start([](framework::Application&, framework::RunEvent&) {});
    if (!pump_until([&] { return application->window("main") != nullptr; }) ||
        !wait_loaded(*main(), "document.readyState === 'complete' && !!window.__BREVIMARK__"))
      throw std::runtime_error("main did not load");
  }

  framework::Window* main() const { return application->window("main"); }

  // Runs the body of an async function in the page of `main`.
  nlohmann::json page(const std::string& body) const { return await_js(*main(), body); }
};

}  // namespace test_support
