/*
 * Shows a modal GTK message dialog after echoing the title and message to stderr, returning at
 * once when GTK cannot initialise; an environment variable can post a timer that answers the
 * dialog.
 */
#include "framework/alert.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace framework {

void show_alert(std::string_view title, std::string_view message) {
  std::cerr << title << ": " << message << std::endl;
  if (!gtk_init_check(nullptr, nullptr)) return;
  std::string text(message);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  if (const char* delay = std::getenv("BREVIMARK_ALERT_AUTO_DISMISS_MS")) {
    int ms = std::atoi(delay);
    // atoi gives 0 for non-numeric text, so any non-positive or unreadable value dismisses after 1
    // ms.
    g_timeout_add(ms > 0 ? static_cast<guint>(ms) : 1, [](gpointer d) -> gboolean {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
      return G_SOURCE_REMOVE;
    }, dialog);
  }
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace framework
