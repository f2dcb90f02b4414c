/*
 * Starts the application and hands it to the event loop: the context is built first on a thread
 * with an 8 MiB stack, then a running instance may take the launch, then the connection service is
 * spawned and the application is configured, built and run. Any failure after the spawn goes
 * through `fail_build`, which kills and reaps that service's process before exiting with status
 * 101. The setup step runs inside `build` and starts secure storage, relay supervision and the
 * single-instance listener in that order. The built application is released and never freed, so
 * references to it stay valid while the process lives.
 */
#include "app/startup.hpp"

#include <pthread.h>

#include <iostream>
#include <memory>
#include <optional>

#include "app/commands.hpp"
#include "app/context/configuration.hpp"
#include "app/release_integrity.hpp"
#include "app/router.hpp"
#include "app/shell_events.hpp"
#include "cases/case_instance.hpp"
#include "framework/application.hpp"
#include "framework/dialogs.hpp"
#include "platform/file_limit.hpp"
#include "platform/helpers.hpp"
#include "presentation/pilot_relay.hpp"
#include "secure/macos_storage.hpp"

namespace app {
namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;
// Exit status for every fatal end in this file.
constexpr int fatal_status = 101;

// The context is built on a thread of its own with a large stack.
base::Result<app_context::Context> build_context_on_own_thread() {
  // The result stays empty until the thread fills it, and it is read only after the join.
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
        // Exceptions cannot leave a thread's start routine, so a `std::exception` from building
        // becomes a failed result.
        try {
          job.result = app_context::build_context(app_context::embedded_interface_bundle());
        } catch (const std::exception& e) {
          job.result = base::fail(e.what());
        }
        return nullptr;
      },
      &job);
  // Destroying the attributes after `pthread_create` does not affect the thread already made.
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::cerr << "fatal: could not start the thread that builds the application context: "
              << base::os_error_text(created) << std::endl;
    // Without the thread there is no context to build, so the process ends here.
    std::exit(fatal_status);
  }
  // The join makes the thread's write to `job.result` visible before it is moved out.
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

// Shortcut files named on the command line reach the application as files
// opened from outside, once it is ready.
void open_files_from_command_line(framework::Application& app) {
  // With no process arguments there is nothing to open.
  auto arguments = case_instance::process_arguments();
  if (!arguments) return;
  std::vector<std::string> urls;
  for (const auto& file : case_instance::shortcut_arguments(*arguments)) {
    std::error_code error;
    // A relative name is made absolute against the working directory; a name that fails is
    // skipped.
    auto absolute = std::filesystem::absolute(file, error);
    if (!error) urls.push_back(base::file_url(absolute.string()));
  }
  // `open_urls` is called only when at least one file survived.
  if (!urls.empty()) app.open_urls(std::move(urls));
}

}  // namespace

int run() {
  platform::ignore_sigpipe();
  (void)platform::raise_open_file_limit();  // open folder-import reads hold a descriptor each

  // The context comes before forwarding, so a failed build ends even a launch another instance
  // would have taken.
  auto context = build_context_on_own_thread();
  if (!context) {
    std::cerr << "fatal: the application context failed during its creation: " << context.error() << std::endl;
    std::exit(fatal_status);
  }

  // Another instance took this launch, so this process ends with status 0.
  if (case_instance::forward()) return 0;

  const pilot_relay::Launch launch(release_integrity::verify_installed);
  auto relay = pilot_relay::spawn(launch);
  // Without the connection service the user gets an alert and the process ends with status 0, not
  // 101.
  if (!relay) {
    (void)framework::show_alert("Brevimark could not start", relay.error());
    return 0;
  }

  // Managed states live until the process ends: the event loop ends the
  // process without dropping them (threads still hold references).
  auto relay_state = std::make_shared<pilot_relay::Relay>(std::move(*relay));
  // Copied out so the setup step can capture it by value.
  const std::string identifier = context->configuration.identity.identifier;

  // The unfinished application goes with its states: the connection
  // service is stopped rather than left holding its port.
  auto fail_build = [&relay_state](const std::string& why) {
    std::cerr << "error building Brevimark: " << why << std::endl;
    if (auto process = relay_state->process().lock()) {
      (void)(*process)->kill();
      (void)(*process)->wait();
    }
    std::exit(fatal_status);
  };

  Services services = make_services();
  auto router = std::make_shared<Router>();
  // Held in an optional because `configure` may throw; on a throw `fail_build` exits, so `builder`
  // is never bound to an empty value.
  std::optional<framework::Builder> configured;
  try {
    configured.emplace(configure(*context, services, router));
  } catch (const std::exception& e) {
    fail_build(e.what());
  }
  framework::Builder& builder = *configured;
  builder.manage(relay_state);
  // Runs during `build`; a failure returned from storage or the listener fails the build and
  // reaches `fail_build`, while a failed monitor exits here directly.
  builder.setup([identifier, relay_state, services, launch](framework::Application& app) -> base::Status {
    if (auto initialized = macos_storage::initialize(identifier); !initialized) return initialized;

    auto host = instance_host(app);
    pilot_relay::Supervision supervision;
    supervision.launch = launch;
    supervision.main_exists = host.main_exists;
    // Captures the application by reference, which is safe because the application is never freed.
    supervision.emit = [&app](std::string_view event, const nlohmann::json& payload) {
      app.emit(std::string(event), payload);
    };
    if (auto started = pilot_relay::monitor(*relay_state, std::move(supervision)); !started) {
      std::cerr << "fatal: " << started.error() << std::endl;
      std::exit(fatal_status);
    }
    // The listener starts last, after supervision is running.
    if (auto listening = case_instance::start(services.instance, host); !listening) return listening;
    return {};
  });

  auto built = builder.build();
  if (!built) fail_build(built.error());
  // Leaked on purpose: the process ends inside the event loop.
  framework::Application& app = *built->release();
  // Commands are registered before the command-line files are queued and before the loop runs.
  register_commands(*router, app, services);
  install_termination_signals(app);
  open_files_from_command_line(app);

  auto host = instance_host(app);
  app.run([host](framework::Application& app, framework::RunEvent& event) { handle_run_event(app, event, host); });
}

}  // namespace app
