// The application menu: a bar of submenus whose items are either the
// application's own (chosen → a menu event with the item's id) or standard
// actions the framework performs itself (quit, close window, editing,
// minimise, about). On Linux the bar belongs to the control window `main`
// and stays out of sight: pressing Alt or F10 shows it above the page, and
// it hides again when the menu closes, so a full-screen undecorated window
// keeps all of its surface for the page.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace framework {

class Application;

enum class StandardAction { none, about, hide, quit, close_window, undo, redo, cut, copy, paste, select_all, minimize };

struct MenuItem {
  enum class Kind { item, submenu, separator };
  Kind kind = Kind::item;
  std::string id;    // items of the application's own
  std::string text;  // items and submenus
  bool enabled = true;
  std::string accelerator;  // GTK accelerator text, e.g. "<Control>q"; empty: none
  StandardAction action = StandardAction::none;
  std::vector<MenuItem> items;  // submenus

  static MenuItem own(std::string id, std::string text, bool enabled = true, std::string accelerator = {});
  static MenuItem standard(StandardAction action, std::string text, std::string accelerator = {});
  static MenuItem submenu(std::string text, std::vector<MenuItem> items);
  static MenuItem separator();
};

struct Menu {
  std::vector<MenuItem> items;  // the top-level submenus, in order
};

// The framework's default menu: the application submenu (named after the
// product), "File", "Edit", "View", "Window" and "Help".
Menu default_menu(std::string_view product_name);

// Given the application once while it is built; an error fails the build.
using MenuBuilder = std::function<base::Result<Menu>(Application&)>;
// Called on the UI thread with the id of an own item the user chose.
using MenuEventHandler = std::function<void(Application&, std::string_view id)>;

// The window that holds the menu bar.
inline constexpr std::string_view menu_window_label = "main";

}  // namespace framework
