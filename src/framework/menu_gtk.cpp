// The menu bar of `main` on GTK: hidden until Alt or F10, then shown above
// the page until the menu closes.
#include <gdk/gdkkeysyms.h>

#include "framework/gtk_internal.hpp"
#include "framework/menu.hpp"

namespace framework {
namespace {

// Allocated once for the menu window and freed by the destroy notifier of its key-release handler;
// bar is the hidden menu bar that reveal shows.
struct MenuContext {
  Application::Impl* app;
  GtkWidget* bar;
};

// The first focused window met in the application's window map wins; with none focused, the window
// labelled "main" is looked up, and that may also give null.
Window* focused_or_main(Application::Impl& app) {
  for (auto& [label, window] : app.windows)
    if (window->is_focused()) return window.get();
  return app.app->window(menu_window_label);
}

// Close, minimise and the editing commands do nothing without a target window (or its web view);
// about then opens without a parent.
void perform(Application::Impl& app, StandardAction action) {
  Window* target = focused_or_main(app);
  WebKitWebView* view = target ? target->impl().view : nullptr;
  auto edit = [&](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  switch (action) {
    case StandardAction::quit:
      // The same road as any exit request: the application decides.
      app.app->exit(0);
      break;
    case StandardAction::close_window:
      if (target) target->close();
      break;
    case StandardAction::minimize:
      if (target && target->impl().window) gtk_window_iconify(GTK_WINDOW(target->impl().window));
      break;
    // Hide iconifies every window that has a GTK window, not just the target.
    case StandardAction::hide:
      for (auto& [label, window] : app.windows)
        if (window->impl().window) gtk_window_iconify(GTK_WINDOW(window->impl().window));
      break;
    case StandardAction::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardAction::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardAction::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardAction::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardAction::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardAction::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardAction::about: {
      GtkWindow* parent = target && target->impl().window ? GTK_WINDOW(target->impl().window) : nullptr;
      gtk_show_about_dialog(parent, "program-name", app.config.product_name.c_str(), "version",
                            app.config.version.c_str(), nullptr);
      break;
    }
    case StandardAction::none:
      break;
  }
}

// One per activatable widget, owned by its "activate" connection and deleted when that connection
// goes, as it does when the widget is destroyed.
struct ItemData {
  Application::Impl* app;
  std::string id;
  StandardAction action;
};

// A standard action takes precedence; an own item with no handler set does nothing.
void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (item->action != StandardAction::none) {
    perform(*item->app, item->action);
  } else if (item->app->menu_handler) {
    item->app->menu_handler(*item->app->app, item->id);
  }
}

// Turns one description into a widget, recursing into submenus; all of them share the window's
// accelerator group, and sensitivity is applied to submenus too, so a disabled submenu cannot be
// opened.
GtkWidget* build_item(Application::Impl& app, const MenuItem& item, GtkAccelGroup* accelerators) {
  if (item.kind == MenuItem::Kind::separator) return gtk_separator_menu_item_new();
  GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  if (item.kind == MenuItem::Kind::submenu) {
    GtkWidget* submenu = gtk_menu_new();
    // Giving each submenu the group lets the accelerators of its items be shown and run through
    // the window.
    gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators);
    for (const auto& child : item.items) gtk_menu_shell_append(GTK_MENU_SHELL(submenu), build_item(app, child, accelerators));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    return widget;
  }
  // A copy of the id rides on the widget and is freed together with it.
  g_object_set_data_full(G_OBJECT(widget), "brevimark-menu-id", g_strdup(item.id.c_str()), g_free);
  auto* data = new ItemData{&app, item.id, item.action};
  g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), data,
                        [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags(0));
  if (!item.accelerator.empty()) {
    guint key = 0;
    GdkModifierType modifiers{};
    // Text GTK cannot parse leaves key at 0, and the item is then kept without an accelerator
    // rather than failing.
    gtk_accelerator_parse(item.accelerator.c_str(), &key, &modifiers);
    if (key) gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
  }
  return widget;
}

void reveal(GtkWidget* bar) {
  // The bar is marked no-show-all in attach_content, so only an explicit show_all on it like this
  // one makes it and its items visible.
  gtk_widget_show_all(bar);
  // TRUE makes the search skip insensitive items, so the first enabled submenu is selected for
  // keyboard use.
  gtk_menu_shell_select_first(GTK_MENU_SHELL(bar), TRUE);
}

gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* context = static_cast<MenuContext*>(data);
  // Alt alone (pressed and released with nothing else) or F10.
  bool alt = (event->keyval == GDK_KEY_Alt_L || event->keyval == GDK_KEY_Alt_R) &&
             !(event->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK));
  if (alt || event->keyval == GDK_KEY_F10) {
    reveal(context->bar);
    // Consuming the release keeps it from reaching the page.
    return TRUE;
  }
  return FALSE;
}

// Runs when the menu closes and returns the bar to hidden, giving the page its space back.
void on_deactivate(GtkMenuShell* shell, gpointer) { gtk_widget_hide(GTK_WIDGET(shell)); }

}  // namespace

void attach_content(Application::Impl& app, Window::Impl& w) {
  // Only the window labelled "main" gets the bar, and only when a menu was configured; every other
  // window holds its web view directly.
  if (!app.menu || w.label != menu_window_label) {
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    return;
  }
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w.window), accelerators);
  GtkWidget* bar = gtk_menu_bar_new();
  gtk_widget_set_name(bar, "brevimark-menu-bar");
  for (const auto& item : app.menu->items) gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_item(app, item, accelerators));
  // The window and each submenu hold their own references to the group, so this one can be
  // dropped.
  g_object_unref(accelerators);
  // Without this, a later show_all on the window would reveal the bar as well.
  gtk_widget_set_no_show_all(bar, TRUE);
  g_signal_connect(bar, "deactivate", G_CALLBACK(on_deactivate), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The bar takes only its natural height and the view expands into the rest, so while the bar is
  // hidden the view covers the whole window.
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w.window), box);
  // Only the box is shown here; the bar stays hidden until reveal.
  gtk_widget_show(box);

  // Freed by the destroy notifier when the window's handler is disconnected.
  auto* context = new MenuContext{&app, bar};
  g_signal_connect_data(w.window, "key-release-event", G_CALLBACK(on_key_release), context,
                        [](gpointer d, GClosure*) { delete static_cast<MenuContext*>(d); }, GConnectFlags(0));
}

}  // namespace framework
