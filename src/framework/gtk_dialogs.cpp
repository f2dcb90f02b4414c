// The GTK side of the dialogs: file choosers and message boxes, shown
// modally on the UI thread without a nested loop, and the start-up alert.
#include <cstdio>
#include <cstdlib>

#include "base/oneshot.hpp"
#include "framework/dialogs.hpp"
#include "framework/gtk_internal.hpp"
#include "framework/gtk_start.hpp"
#include "framework/ui_thread.hpp"

namespace framework {
namespace fs = std::filesystem;
namespace {

using OpenAnswer = base::Result<std::optional<std::vector<fs::path>>>;
using SaveAnswer = base::Result<std::optional<fs::path>>;

// Calls `on_response` once with the dialog's response, then destroys the
// dialog. A dialog destroyed without answering (the application going
// away) answers GTK_RESPONSE_NONE.
struct Modal {
  // Guarded by `answered`, so the reply runs once even though both the response handler and the
  // data's destroy notify call answer.
  std::function<void(GtkWidget*, int)> on_response;
  bool answered = false;
  void answer(GtkWidget* dialog, int response) {
    if (answered) return;
    answered = true;
    on_response(dialog, response);
  }
};

// The Modal is owned by the dialog's object data and is deleted when that data is dropped. If it
// has not answered by then, it answers GTK_RESPONSE_NONE with a null dialog.
void run_modal(GtkWidget* dialog, std::function<void(GtkWidget*, int)> on_response) {
  auto* modal = new Modal{std::move(on_response)};
  g_object_set_data_full(G_OBJECT(dialog), "brevimark-modal", modal, [](gpointer data) {
    auto* m = static_cast<Modal*>(data);
    m->answer(nullptr, GTK_RESPONSE_NONE);
    delete m;
  });
  // The unary + turns the captureless lambda into the plain function pointer G_CALLBACK needs. It
  // answers first and then destroys the dialog, so the later destroy notify finds the Modal
  // already answered.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     static_cast<Modal*>(data)->answer(GTK_WIDGET(d), response);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   modal);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // A panel goes with the window it belongs to, answering "cancelled".
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Presenting returns at once; no nested loop runs, and the answer arrives later through the
  // callbacks.
  gtk_window_present(GTK_WINDOW(dialog));
}

// "*.pdf" matching any letter case; nothing for an extension that holds
// pattern characters.
std::optional<std::string> extension_pattern(std::string extension) {
  // Traces: "PDF" becomes "*.[pP][dD][fF]", "mp3" becomes "*.[mM][pP]3", ".txt" loses its dot
  // first, "" and "*" give "*", and "ta*r" gives nothing.
  if (extension.starts_with('.')) extension.erase(0, 1);
  if (extension.empty() || extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    if (std::string_view("*?[]\\/").find(c) != std::string_view::npos) return std::nullopt;
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions)
      if (auto pattern = extension_pattern(extension)) gtk_file_filter_add_pattern(gtk_filter, pattern->c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

GtkWidget* chooser(const std::string& title, const std::string& parent, GtkFileChooserAction action,
                   const char* accept) {
  // An empty title is passed as nullptr rather than as an empty string.
  return gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), toplevel_window(parent), action,
                                     "_Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  // Any error, such as a missing path or no permission, counts as not a folder.
  return fs::is_directory(path, error);
}

void show_open(const OpenOptions& options, std::function<void(OpenAnswer)> reply) {
  GtkWidget* dialog = chooser(options.title, options.parent,
                              options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                              options.directory ? "_Select" : "_Open");
  GtkFileChooser* files = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(files, TRUE);
  gtk_file_chooser_set_select_multiple(files, options.multiple);
  gtk_file_chooser_set_create_folders(files, options.can_create_directories);
  add_filters(files, options.filters);
  // A relative default path is ignored. A folder becomes the current folder, except when folders
  // are being chosen, where it is selected by name instead.
  if (options.default_path && options.default_path->is_absolute()) {
    if (is_folder(*options.default_path) && !options.directory)
      gtk_file_chooser_set_current_folder(files, options.default_path->c_str());
    else
      gtk_file_chooser_set_filename(files, options.default_path->c_str());
  }
  run_modal(dialog, [reply = std::move(reply)](GtkWidget* d, int response) {
    // A null dialog means it was destroyed without answering; that is treated like Cancel.
    if (response != GTK_RESPONSE_ACCEPT || !d) return reply(std::nullopt);
    std::vector<fs::path> picked;
    // The list and each string in it belong to the caller, so both are freed here after being
    // copied into paths.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
    for (GSList* item = names; item; item = item->next) {
      picked.emplace_back(static_cast<char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(names);
    if (picked.empty()) return reply(std::nullopt);
    reply(std::move(picked));
  });
}

// The accepted name with `extension` added when the name has none.
std::optional<fs::path> with_extension(const fs::path& picked, const std::string& extension) {
  std::string name = picked.filename().string();
  // A name counts as having an extension when it has a '.' after its first character. So "notes"
  // with "md" becomes "notes.md", "notes.txt" stays as it is, and ".profile" becomes
  // ".profile.md".
  if (extension.empty() || name.empty() || name.find('.', 1) != std::string::npos) return std::nullopt;
  return picked.parent_path() / (name + "." + extension);
}

// What a save panel finally chose, when it is not the typed name, and the
// last existing name GTK's own question was about.
struct SaveChoice {
  // Taken from options.default_extension; empty means names are never completed.
  std::string extension;
  // Set when the final name differs from the typed one, or when that name needed our own question;
  // reset on each response.
  std::optional<fs::path> chosen;
  // The file GTK's own overwrite question was last about, recorded by the confirm-overwrite
  // handler.
  std::optional<fs::path> confirmed;
};

// Asks, over the panel, before the completed name replaces a file; Replace
// answers the panel, Cancel leaves it open for another name.
void confirm_replace(GtkWidget* chooser, const fs::path& path) {
  GtkWidget* question = gtk_message_dialog_new(GTK_WINDOW(chooser), GTK_DIALOG_DESTROY_WITH_PARENT,
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                               "A file named \u201c%s\u201d already exists. Do you want to replace it?",
                                               path.filename().c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question),
                                           "The file already exists in \u201c%s\u201d. Replacing it will "
                                           "overwrite its contents.",
                                           path.parent_path().filename().c_str());
  gtk_dialog_add_button(GTK_DIALOG(question), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(question), "_Replace", GTK_RESPONSE_ACCEPT);
  // Cancel is the default, so pressing Enter does not replace the file.
  gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
  gtk_window_set_modal(GTK_WINDOW(question), TRUE);
  // Destroyed with the panel, so the panel is alive whenever this answers.
  g_signal_connect(question, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* panel = static_cast<GtkWidget*>(data);
                     // The question is destroyed first. On Replace, the panel's Modal is answered
                     // directly, which skips the response handlers and so skips the check that led
                     // here. Then the panel goes.
                     gtk_widget_destroy(GTK_WIDGET(d));
                     if (response != GTK_RESPONSE_ACCEPT) return;
                     if (auto* modal = static_cast<Modal*>(g_object_get_data(G_OBJECT(panel), "brevimark-modal")))
                       modal->answer(panel, GTK_RESPONSE_ACCEPT);
                     gtk_widget_destroy(panel);
                   }),
                   chooser);
  gtk_window_present(GTK_WINDOW(question));
}

void show_save(const SaveOptions& options, std::function<void(SaveAnswer)> reply) {
  GtkWidget* dialog = chooser(options.title, options.parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
  GtkFileChooser* files = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(files, TRUE);
  // GTK asks by itself about an existing typed name; the handler below records which name that
  // was.
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  gtk_file_chooser_set_create_folders(files, options.can_create_directories);
  add_filters(files, options.filters);
  if (const auto& path = options.default_path) {
    // A folder opens as the current folder. Otherwise the parent, if it is a folder, opens, and
    // the last component becomes the proposed name.
    if (path->is_absolute() && is_folder(*path)) {
      gtk_file_chooser_set_current_folder(files, path->c_str());
    } else {
      if (path->is_absolute() && is_folder(path->parent_path()))
        gtk_file_chooser_set_current_folder(files, path->parent_path().c_str());
      gtk_file_chooser_set_current_name(files, path->filename().c_str());
    }
  }
  // An explicit current_name replaces any name taken from default_path.
  if (options.current_name) gtk_file_chooser_set_current_name(files, options.current_name->c_str());

  // GTK adds no extension from the filter to a typed name: this handler,
  // entered before the answering one, completes the name. Whatever name is
  // finally chosen, an existing one that GTK did not ask about itself (a
  // completed name, or one the entry completed after GTK's check) stops the
  // answer to ask first.
  auto* choice = new SaveChoice{options.default_extension, std::nullopt, std::nullopt};
  g_object_set_data_full(G_OBJECT(dialog), "brevimark-save-choice", choice,
                         [](gpointer data) { delete static_cast<SaveChoice*>(data); });
  g_signal_connect(dialog, "confirm-overwrite",
                   G_CALLBACK(+[](GtkFileChooser* files, gpointer data) -> GtkFileChooserConfirmation {
                     auto* choice = static_cast<SaveChoice*>(data);
                     // Records the name GTK is asking about, then lets GTK show its usual
                     // question.
                     gchar* name = gtk_file_chooser_get_filename(files);
                     if (name) choice->confirmed = fs::path(name);
                     else choice->confirmed.reset();
                     g_free(name);
                     return GTK_FILE_CHOOSER_CONFIRMATION_CONFIRM;
                   }),
                   choice);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* choice = static_cast<SaveChoice*>(data);
                     // Cleared each time, so a name from an earlier, stopped attempt does not
                     // carry over.
                     choice->chosen.reset();
                     if (response != GTK_RESPONSE_ACCEPT) return;
                     gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                     if (!name) return;
                     fs::path typed(name);
                     g_free(name);
                     fs::path final = with_extension(typed, choice->extension).value_or(typed);
                     if (final != typed) choice->chosen = final;
                     std::error_code error;
                     // symlink_status counts a dangling link as existing. Example: typed "/d/a",
                     // extension "txt", and "/d/a.txt" exists while GTK asked about nothing.
                     // chosen becomes "/d/a.txt", the answer is stopped, and the question is
                     // shown.
                     if (!fs::exists(fs::symlink_status(final, error)) || choice->confirmed == final) return;
                     choice->chosen = final;
                     // Stopping the emission keeps run_modal's later handler from answering and
                     // destroying the panel.
                     g_signal_stop_emission_by_name(d, "response");
                     confirm_replace(GTK_WIDGET(d), final);
                   }),
                   choice);
  run_modal(dialog, [reply = std::move(reply)](GtkWidget* d, int response) {
    if (response != GTK_RESPONSE_ACCEPT || !d) return reply(std::nullopt);
    auto* choice = static_cast<SaveChoice*>(g_object_get_data(G_OBJECT(d), "brevimark-save-choice"));
    // A completed or questioned name takes precedence over what the chooser reports now.
    if (choice && choice->chosen) return reply(std::optional<fs::path>(*choice->chosen));
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
    if (!name) return reply(std::nullopt);
    fs::path picked(name);
    g_free(name);
    reply(std::optional<fs::path>(std::move(picked)));
  });
}

// The views are copied into strings to get NUL-terminated text. "%s" keeps '%' in the text from
// being read as a format.
GtkWidget* message_box(GtkWindow* parent, GtkMessageType type, std::string_view title, std::string_view message) {
  std::string heading(title), text(message);
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                                             type, GTK_BUTTONS_OK, "%s", heading.c_str());
  if (!text.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), heading.c_str());
  return dialog;
}

// Runs `show` on the UI thread and waits here for the answer it hands to
// its reply.
template <class T>
T ask(std::function<void(std::function<void(T)>)> show) {
  // Waiting here would block the loop that has to show the dialog, so the call fails instead.
  if (ui::is_ui_thread()) return base::fail("A dialog cannot be awaited on the UI thread; call it from a worker.");
  auto [sender, receiver] = base::oneshot<T>();
  // The sender goes into a shared_ptr because std::function needs a copyable callable.
  auto shared = std::make_shared<base::OneshotSender<T>>(std::move(sender));
  ui::post([show = std::move(show), shared]() mutable {
    auto reply = [shared](T value) { shared->send(std::move(value)); };
    // From here the sender's lifetime follows the reply's copies, which the dialog's Modal holds.
    shared.reset();  // only the reply keeps the sender now
    show(std::move(reply));
  });
  auto answer = receiver.wait();
  if (!answer) return base::fail("The dialog closed without an answer.");
  return std::move(*answer);
}

class GtkDialogs final : public Dialogs {
 public:
  OpenAnswer open(const OpenOptions& options) override {
    return ask<OpenAnswer>([options](std::function<void(OpenAnswer)> reply) { show_open(options, std::move(reply)); });
  }
  SaveAnswer save(const SaveOptions& options) override {
    return ask<SaveAnswer>([options](std::function<void(SaveAnswer)> reply) { show_save(options, std::move(reply)); });
  }
  base::Status message(const MessageOptions& options) override {
    return ask<base::Status>([options](std::function<void(base::Status)> reply) {
      // Any kind other than error or warning shows as information.
      GtkMessageType type = options.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                            : options.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                   : GTK_MESSAGE_INFO;
      GtkWidget* dialog = message_box(toplevel_window(options.parent), type, options.title, options.message);
      // Every response, including destruction without one, answers success.
      run_modal(dialog, [reply = std::move(reply)](GtkWidget*, int) { reply({}); });
    });
  }
};

std::optional<unsigned> auto_dismiss_ms() {
  // Unset or empty means no automatic dismissal.
  const char* text = std::getenv(alert_auto_dismiss_variable);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  // The value must be all digits up to the end, not start with '-' (strtoull would negate it), and
  // be at most 86,400,000 ms (one day). So "1500" gives 1500, while "12ab" and "-5" give nothing.
  if (*end || text[0] == '-' || value > 24ull * 3600 * 1000) return std::nullopt;
  return static_cast<unsigned>(value);
}

}  // namespace

base::Result<std::optional<fs::path>> pick_folder(Dialogs& dialogs, std::string_view title) {
  OpenOptions options;
  options.title = std::string(title);
  options.directory = true;
  auto picked = dialogs.open(options);
  if (!picked) return std::unexpected(picked.error());
  // A cancelled or empty pick gives nothing; a failure is passed on; otherwise the first path is
  // returned.
  if (!*picked || (*picked)->empty()) return std::nullopt;
  return (*picked)->front();
}

std::shared_ptr<Dialogs> make_gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

base::Status show_alert(std::string_view title, std::string_view message) {
  // Written to stderr first, so the message is seen even when no display is available.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  if (!start_gtk()) return base::fail("There is no display to show the alert on.");
  GtkWidget* dialog = message_box(nullptr, GTK_MESSAGE_INFO, title, message);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  struct Dismiss {
    GtkWidget* dialog;
    guint timer = 0;
  } dismiss{dialog};
  if (auto delay = auto_dismiss_ms()) {
    // The timer points at the stack Dismiss, which outlives it because gtk_dialog_run blocks until
    // a response. The callback zeroes `timer` so it is not removed a second time.
    dismiss.timer = g_timeout_add(*delay, [](gpointer data) -> gboolean {
      auto* d = static_cast<Dismiss*>(data);
      d->timer = 0;
      gtk_dialog_response(GTK_DIALOG(d->dialog), GTK_RESPONSE_OK);
      return G_SOURCE_REMOVE;
    }, &dismiss);
  }
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Removes a timer that is still pending when the user answered first.
  if (dismiss.timer) g_source_remove(dismiss.timer);
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return {};
}

}  // namespace framework
