#include "app/startup.hpp"

#include <pthread.h>

#include <iostream>
#include <memory>
#include <optional>

#include "app/commands.hpp"
#include "app/context/configuration.hpp"
#include "app/router.hpp"
#include "app/shell_events.hpp"
#include "cases/case_instance.hpp"
#include "framework/alert.hpp"
#include "framework/application.hpp"
#include "platform/helpers.hpp"
#include "presentation/pilot_relay.hpp"
#include "secure/macos_storage.hpp"

namespace app {
namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;
constexpr int fatal_status = 101;

// The context is built on a thread of its own with a large stack.
base::Result<app_context::Context> build_context_on_own_thread() {
  struct Job {
    std::optional<base::Result<app_context::Context>> result;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, context_stack_size);
  pthread_t thread;
  int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto& job = *static_cast<Job*>(data);
        try {
          job.result = app_context::build_context(app_context::embedded_interface_bundle());
        } catch (const std::exception& e) {
          job.result = base::fail(e.what());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::cerr << "fatal: could not start the thread that builds the application context: "
              << base::os_error_text(created) << std::endl;
    std::exit(fatal_status);
  }
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

framework::WindowOptions window_options(const app_context::WindowDescription& d) {
  framework::WindowOptions o;
  o.label = d.label;
  o.url = d.page;
  o.title = d.title;
  o.width = static_cast<int>(d.inner_size.width);
  o.height = static_cast<int>(d.inner_size.height);
  o.fullscreen = d.fullscreen;
  o.maximized = d.maximized;
  o.decorations = d.decorations;
  o.resizable = d.resizable;
  o.visible = d.visible;
  o.focus = d.focused;
  o.center = d.centered;
  o.always_on_top = d.always_on_top;
  o.file_drop = d.native_file_drop;
  return o;
}

framework::AppConfig framework_config(const app_context::Context& context) {
  framework::AppConfig config;
  const auto& c = context.configuration;
  config.identifier = c.identity.identifier;
  config.product_name = c.identity.product_name;
  config.version = c.identity.version;
  for (const auto& window : c.windows)
    if (window.create_at_start) config.windows.push_back(window_options(window));
  config.content_security_policy = c.security.content_security_policy;
  config.assets = context.assets;
  return config;
}

// Shortcut files named on the command line reach the application as files
// opened from outside, once it is ready.
void open_files_from_command_line(framework::Application& app) {
  auto arguments = case_instance::process_arguments();
  if (!arguments) return;
  std::vector<std::string> urls;
  for (const auto& file : case_instance::shortcut_arguments(*arguments)) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(file, error);
    if (!error) urls.push_back(base::file_url(absolute.string()));
  }
  if (!urls.empty()) app.open_urls(std::move(urls));
}

}  // namespace

int run() {
  platform::ignore_sigpipe();

  auto context = build_context_on_own_thread();
  if (!context) {
    std::cerr << "fatal: the application context failed during its creation: " << context.error() << std::endl;
    std::exit(fatal_status);
  }

  if (case_instance::forward()) return 0;

  auto relay = pilot_relay::spawn();
  if (!relay) {
    framework::show_alert("Brevimark could not start", relay.error());
    return 0;
  }

  // Managed states live until the process ends: the event loop ends the
  // process without dropping them (threads still hold references).
  auto relay_state = std::make_shared<pilot_relay::Relay>(std::move(*relay));
  auto authority = context->command_authority;
  const std::string identifier = context->configuration.identity.identifier;

  Services services = make_services();
  framework::Builder builder(framework_config(*context));
  builder.manage(relay_state);
  manage_states(builder, services);
  builder.grant_check([authority](const framework::Caller& caller, std::string_view key) -> base::Status {
    auto match = app_context::check_command_access(authority->grants, key, caller);
    if (!match) return base::fail(match.error());
    return {};
  });
  builder.on_window_event(handle_window_event);
  builder.setup([identifier, relay_state, services](framework::Application& app) -> base::Status {
    if (auto initialized = macos_storage::initialize(identifier); !initialized) return initialized;

    auto host = instance_host(app);
    pilot_relay::Supervision supervision;
    supervision.main_exists = host.main_exists;
    supervision.emit = [&app](std::string_view event, const nlohmann::json& payload) {
      app.emit(std::string(event), payload);
    };
    if (auto started = pilot_relay::monitor(*relay_state, std::move(supervision)); !started) {
      std::cerr << "fatal: " << started.error() << std::endl;
      std::exit(fatal_status);
    }
    if (auto listening = case_instance::start(services.instance, host); !listening) return listening;
    return {};
  });

  // The router is built once the application exists: some commands reach
  // windows through it.
  auto router = std::make_shared<Router>();
  builder.invoke_handler([router](framework::Invocation call) {
    if (!router->route_command(call)) call.responder.reject(framework::refusal::not_found(call.command));
  });

  auto built = builder.build();
  if (!built) {
    std::cerr << "error building Brevimark: " << built.error() << std::endl;
    std::exit(fatal_status);
  }
  // Leaked on purpose: the process ends inside the event loop.
  framework::Application& app = *built->release();
  register_commands(*router, app, services);
  install_termination_signals(app);
  open_files_from_command_line(app);

  auto host = instance_host(app);
  app.run([host](framework::Application& app, framework::RunEvent& event) { handle_run_event(app, event, host); });
}

}  // namespace app
