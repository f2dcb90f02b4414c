// The managed states of the subsystems and the application's command table.
#pragma once

#include <memory>

#include "app/context/configuration.hpp"
#include "app/router.hpp"
#include "app/updates.hpp"
#include "app/zoom.hpp"
#include "cases/case_instance.hpp"
#include "cases/case_state.hpp"
#include "framework/application.hpp"
#include "framework/dialogs.hpp"
#include "media/dictation_sessions.hpp"
#include "media/export_job.hpp"
#include "workspace/folder_import.hpp"
#include "platform/file_opener.hpp"
#include "workspace/report_files.hpp"
#include "workspace/workspace_files.hpp"
#include "presentation/streamdeck_state.hpp"
#include "mail/accounts.hpp"
#include "secure/auth_storage.hpp"
#include "presentation/presentation_capture.hpp"
#include "presentation/presentation_order.hpp"

namespace app {

// One instance of each managed state, shared by the framework's registry
// and the command handlers.
struct Services {
  std::shared_ptr<folder_import::FolderImports> folder_imports;
  std::shared_ptr<report_files::ReportFiles> reports;
  // Opens saved reports in the desktop's default application.
  std::shared_ptr<platform::FileOpener> file_opener;
  std::shared_ptr<updates::SignedUpdates> signed_updates;
  std::shared_ptr<zoom::ZoomState> zoom;
  std::shared_ptr<clipwright::ExportState> exports;
  std::shared_ptr<cases::CaseState> cases;
  std::shared_ptr<auth_storage::AuthStorage> auth;
  std::shared_ptr<mail::Mail> mail;
  std::shared_ptr<presentation_capture::CaptureState> capture;
  std::shared_ptr<presentation_order::PresentationOrder> order;
  std::shared_ptr<cases::InstanceState> instance;
  std::shared_ptr<workspace_files::WorkspaceFiles> workspace;
  std::shared_ptr<streamdeck::DeckState> deck;
  std::shared_ptr<dictation::DictationState> dictation;
};

Services make_services();

// Registers the states with the application in their fixed order.
void manage_states(framework::Builder& builder, const Services& services);

// Enters every built command in the router.
void register_commands(Router& router, framework::Application& app, const Services& services);

// A builder for the application: the context's configuration and windows,
// the managed states, the window grants, the window-event handler and the
// command router as the command handler. Start-up adds the rest.
// Panels come from `dialogs` (the GTK panels unless a test gives its own).
framework::Builder configure(const app_context::Context& context, const Services& services,
                             std::shared_ptr<Router> router,
                             std::shared_ptr<framework::Dialogs> dialogs = framework::make_gtk_dialogs());

// The case store's commands.
void register_case_commands(Router& router, framework::Application& app, const Services& services);

// The workspace storage's commands.
void register_workspace_commands(Router& router, framework::Application& app, const Services& services);
// Folder import's commands.
void register_folder_import_commands(Router& router, framework::Application& app, const Services& services);

// The report save destinations.
void register_report_commands(Router& router, framework::Application& app, const Services& services);

// The microphone list and dictation sessions.
void register_dictation_commands(Router& router, framework::Application& app, const Services& services);

// The clip export and waveform commands.
void register_clip_commands(Router& router, framework::Application& app, const Services& services);
// The control deck's commands.
void register_deck_commands(Router& router, framework::Application& app, const Services& services);

// The sign-in slot, invitation and email commands.
void register_mail_commands(Router& router, framework::Application& app, const Services& services);

// The audience window's commands (capture, clipboard, order, chrome,
// link-capture diagnostics) and the chrome's stop step.
void register_audience_commands(Router& router, framework::Application& app, const Services& services);
// The page's native file access (the file-system scope's files).
void register_native_file_commands(Router& router, framework::Application& app, const Services& services);

}  // namespace app
