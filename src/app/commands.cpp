/*
 * Builds the application's shared states, enters them in the framework, turns the loaded context
 * into a framework configuration, and wires the grant check, body limits and command routing into
 * a builder. make_services comes first, and its Services feed both configure, which calls
 * manage_states, and register_commands. configure only captures the router; register_commands
 * needs a built Application, so the router is filled afterwards. The invoke handler looks commands
 * up only when a call arrives.
 */
#include "app/commands.hpp"

#include "app/macos_menu.hpp"
#include "app/release_integrity.hpp"
#include "framework/platform_plugins.hpp"
#include "platform/app_paths.hpp"
#include "app/shell_commands.hpp"
#include "app/shell_events.hpp"
#include "framework/ui_thread.hpp"

namespace app {

// Each service is a new instance. Two of them get integrity checks from release_integrity: export
// rendering checks the encoder component, and dictation checks the "speech" component.
Services make_services() {
  Services s;
  s.folder_imports = std::make_shared<folder_import::FolderImports>();
  s.reports = std::make_shared<report_files::ReportFiles>();
  s.file_opener = platform::make_desktop_file_opener();
  s.signed_updates = std::make_shared<updates::SignedUpdates>();
  s.zoom = std::make_shared<zoom::ZoomState>();
  clipwright::MediaSettings media;
  media.render.supervision.component_check = [] {
    return release_integrity::verify_component(clipwright::encoder_component);
  };
  s.exports = std::make_shared<clipwright::ExportState>(std::move(media));
  s.cases = std::make_shared<cases::CaseState>();
  s.auth = std::make_shared<auth_storage::AuthStorage>();
  // The mail state is made after the auth storage because its installed context takes that
  // pointer.
  s.mail = std::make_shared<mail::Mail>(mail::installed_context(s.auth, release_integrity::verify_installed));
  s.capture = std::make_shared<presentation_capture::CaptureState>();
  s.order = std::make_shared<presentation_order::PresentationOrder>();
  s.instance = std::make_shared<cases::InstanceState>();
  s.workspace = std::make_shared<workspace_files::WorkspaceFiles>();
  s.deck = std::make_shared<streamdeck::DeckState>();
  s.dictation = std::make_shared<dictation::DictationState>(
      dictation::installed_settings([] { return release_integrity::verify_component("speech"); }));
  return s;
}

void manage_states(framework::Builder& builder, const Services& s) {
  // This is the fixed order the header promises. It differs from the declaration order in
  // Services, where workspace comes last but one, so it is kept by hand.
  builder.manage(s.folder_imports)
      .manage(s.reports)
      .manage(s.workspace)
      .manage(s.signed_updates)
      .manage(s.zoom)
      .manage(s.exports)
      .manage(s.cases)
      .manage(s.auth)
      .manage(s.mail)
      .manage(s.capture)
      .manage(s.order)
      .manage(s.instance)
      .manage(s.deck)
      .manage(s.dictation);
}

namespace {

// Copies a window description field by field; the inner size is cast to int, so any fractional
// part is truncated.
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
  // Only windows marked create_at_start are placed in the configuration; the others are left out
  // of it.
  for (const auto& window : c.windows)
    if (window.create_at_start) config.windows.push_back(window_options(window));
  config.content_security_policy = c.security.content_security_policy;
  config.assets = context.assets;
  return config;
}

}  // namespace

framework::Builder configure(const app_context::Context& context, const Services& services,
                             std::shared_ptr<Router> router, std::shared_ptr<framework::Dialogs> dialogs) {
  framework::Builder builder(framework_config(context));
  builder.menu(macos_menu::build).on_menu_event(macos_menu::handle_menu_event);
  auto data_folder = platform::app_data_dir();
  // Without an application data folder, configure throws and no builder is returned.
  if (!data_folder) throw std::runtime_error(data_folder.error());
  framework::register_platform_plugins(builder, *data_folder, app_context::updater_settings(), std::move(dialogs));
  manage_states(builder, services);
  builder.grant_check([authority = context.command_authority](const framework::Caller& caller,
                                                              std::string_view key) -> base::Status {
    // Access needs a match in the authority's grants for this command key and caller; an empty
    // status grants it, and the match error refuses it.
    auto match = app_context::check_command_access(authority->grants, key, caller);
    if (!match) return base::fail(match.error());
    return {};
  });
  // The builder asks the router for each command's body limit by key, so limits set with
  // router.add apply.
  builder.body_limit([router](std::string_view key) { return router->body_limit_of(key); });
  builder.on_window_event(handle_window_event);
  // Commands are entered once the application exists: some reach windows.
  builder.invoke_handler([router](framework::Invocation call) {
    // A command the router does not know is refused as not found.
    if (!router->route_command(call)) call.responder.reject(framework::refusal::not_found(call.command));
  });
  return builder;
}

void register_commands(Router& router, framework::Application& app, const Services& services) {
  // The shell commands get the signed updates and a window-exists check that captures the
  // application by reference.
  register_shell_commands(router, ShellServices{services.signed_updates,
                                                [&app](std::string_view label) {
                                                  // Asked on the UI thread (a synchronous command).
                                                  return app.window(label) != nullptr;
                                                }});
  register_case_commands(router, app, services);
  register_workspace_commands(router, app, services);
  register_folder_import_commands(router, app, services);
  register_mail_commands(router, app, services);
  register_report_commands(router, app, services);
  register_dictation_commands(router, app, services);
  register_clip_commands(router, app, services);
  register_deck_commands(router, app, services);
  register_audience_commands(router, app, services);
  register_native_file_commands(router, app, services);
}

}  // namespace app
