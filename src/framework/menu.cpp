/*
 * Builds menu descriptions as plain values: each factory fills only the fields its kind uses and
 * leaves the rest at their defaults (kind item, enabled, no action, no children), and default_menu
 * nests those values into the framework's standard bar.
 */
#include "framework/menu.hpp"

namespace framework {

MenuItem MenuItem::own(std::string id, std::string text, bool enabled, std::string accelerator) {
  MenuItem item;
  item.id = std::move(id);
  item.text = std::move(text);
  item.enabled = enabled;
  item.accelerator = std::move(accelerator);
  return item;
}

// A standard item keeps an empty id and stays enabled; its action alone decides what choosing it
// does.
MenuItem MenuItem::standard(StandardAction action, std::string text, std::string accelerator) {
  MenuItem item;
  item.action = action;
  item.text = std::move(text);
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = Kind::submenu;
  item.text = std::move(text);
  item.items = std::move(items);
  return item;
}

// Text, id and children stay empty.
MenuItem MenuItem::separator() {
  MenuItem item;
  item.kind = Kind::separator;
  return item;
}

// The product name is copied once because it goes into three labels; "View" and "Help" are empty
// submenus, and only quit and close window get accelerators.
Menu default_menu(std::string_view product_name) {
  using A = StandardAction;
  const std::string name(product_name);
  return Menu{{
      MenuItem::submenu(name, {MenuItem::standard(A::about, "About " + name), MenuItem::separator(),
                               MenuItem::standard(A::hide, "Hide " + name), MenuItem::separator(),
                               MenuItem::standard(A::quit, "Quit " + name, "<Control>q")}),
      MenuItem::submenu("File", {MenuItem::standard(A::close_window, "Close Window", "<Control>w")}),
      MenuItem::submenu("Edit", {MenuItem::standard(A::undo, "Undo"), MenuItem::standard(A::redo, "Redo"),
                                 MenuItem::separator(), MenuItem::standard(A::cut, "Cut"),
                                 MenuItem::standard(A::copy, "Copy"), MenuItem::standard(A::paste, "Paste"),
                                 MenuItem::standard(A::select_all, "Select All")}),
      MenuItem::submenu("View", {}),
      MenuItem::submenu("Window", {MenuItem::standard(A::minimize, "Minimize")}),
      MenuItem::submenu("Help", {}),
  }};
}

}  // namespace framework
