#include "framework/clipboard.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace framework::clipboard {

bool set_png(std::string png) {
  GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!board) return false;
  static GtkTargetEntry target{const_cast<gchar*>("image/png"), 0, 0};
  auto* bytes = new std::string(std::move(png));
  // Once taken, GTK owns `bytes` and calls the clear function when the
  // content is replaced; a refusal leaves them with us.
  gboolean taken = gtk_clipboard_set_with_data(
      board, &target, 1,
      [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
        const auto& png = *static_cast<std::string*>(data);
        gtk_selection_data_set(selection, gdk_atom_intern_static_string("image/png"), 8,
                               reinterpret_cast<const guchar*>(png.data()), static_cast<gint>(png.size()));
      },
      [](GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }, bytes);
  if (!taken) delete bytes;
  return taken == TRUE;
}

}  // namespace framework::clipboard
