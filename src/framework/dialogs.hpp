// Native dialogs for the subsystems: open (files or folders) and save
// panels and a message box. The blocking calls wait for the user and are
// made from a worker (the blocking pool), never from the UI thread: the
// panel itself runs modally on the UI thread through the event loop and
// its answer comes back through a one-shot reply. A call made on the UI
// thread is refused, since waiting there would stop the loop the panel
// needs.
//
// A case-store folder picker is one line over this interface:
//   cases::FolderPicker picker = [&dialogs](std::string_view title) {
//     return framework::pick_folder(dialogs, title);
//   };
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace framework {

struct FileFilter {
  std::string name;                     // shown to the user, e.g. "PDF documents"
  std::vector<std::string> extensions;  // without the dot, any letter case; "*" for every file
};

struct OpenOptions {
  std::string title;
  bool directory = false;  // choose folders instead of files
  bool multiple = false;
  std::vector<FileFilter> filters;
  // A folder to start in, or a file to start on (selected when it exists).
  std::optional<std::filesystem::path> default_path;
  bool can_create_directories = true;
  std::string parent;  // label of the window the panel belongs to; none: free-standing
};

// A save panel always asks before the user picks a file that exists.
struct SaveOptions {
  std::string title;
  std::vector<FileFilter> filters;
  // A folder to start in, or a file name (with or without its folder) to propose.
  std::optional<std::filesystem::path> default_path;
  // The name proposed in the name field, exactly as given (after
  // default_path, which then only chooses the folder).
  std::optional<std::string> current_name;
  // Added, after a dot, to an accepted name that has no extension (GTK's
  // panel adds none from its filter); the panel then asks before that
  // name replaces an existing file. Empty: the name is kept as typed.
  std::string default_extension;
  bool can_create_directories = true;
  std::string parent;
};

enum class MessageKind { info, warning, error };

struct MessageOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  std::string parent;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen paths (at least one), nothing when cancelled, or why the
  // panel could not be shown.
  virtual base::Result<std::optional<std::vector<std::filesystem::path>>> open(const OpenOptions& options) = 0;
  // The chosen file name (which may not exist yet), or nothing when cancelled.
  virtual base::Result<std::optional<std::filesystem::path>> save(const SaveOptions& options) = 0;
  // A message with one OK button; returns when it is dismissed.
  virtual base::Status message(const MessageOptions& options) = 0;
};

// One folder, as the case store's folder picker asks: no starting folder,
// no parent window.
base::Result<std::optional<std::filesystem::path>> pick_folder(Dialogs& dialogs, std::string_view title);

// The GTK panels. Needs the application's event loop on the UI thread.
std::shared_ptr<Dialogs> make_gtk_dialogs();

// The environment variable that answers the alert below by itself after
// that many milliseconds (a whole number, 0 for at once), for tests of the
// start-up failure. Unset or not a number: the alert waits for the user.
inline constexpr const char* alert_auto_dismiss_variable = "BREVIMARK_ALERT_AUTO_DISMISS_MS";

// An informational alert with one OK button and no parent window, usable
// before any event loop runs (it initialises GTK itself): `title` is the
// heading, `message` the text below it. The title and text are written to
// standard error first, as "<title>: <message>". Returns when dismissed;
// an error (after the stderr line) when there is no display to show it on.
// Call it on the thread that runs, or will run, the UI.
base::Status show_alert(std::string_view title, std::string_view message);

}  // namespace framework
