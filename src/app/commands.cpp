#include "app/commands.hpp"

#include "app/shell_commands.hpp"
#include "framework/ui_thread.hpp"

namespace app {

Services make_services() {
  Services s;
  s.signed_updates = std::make_shared<updates::SignedUpdates>();
  s.zoom = std::make_shared<zoom::ZoomState>();
  s.cases = std::make_shared<cases::CaseState>();
  s.instance = std::make_shared<cases::InstanceState>();
  return s;
}

void manage_states(framework::Builder& builder, const Services& s) {
  builder.manage(s.signed_updates).manage(s.zoom).manage(s.cases).manage(s.instance);
}

void register_commands(Router& router, framework::Application& app, const Services& services) {
  register_shell_commands(router, ShellServices{services.signed_updates, services.zoom,
                                                [&app](std::string_view label) {
                                                  // Asked on the UI thread (a synchronous command).
                                                  return app.window(label) != nullptr;
                                                }});
  register_case_commands(router, app, services);
}

}  // namespace app
