/*
 * Builds the macOS menu from the framework default for the product name, with every "View" submenu
 * reduced to a single fullscreen item. That item's menu event becomes a fullscreen event broadcast
 * to all windows.
 */
#include "app/macos_menu.hpp"

namespace macos_menu {

framework::Menu with_fullscreen_item(framework::Menu menu) {
  for (auto& item : menu.items) {
    if (item.kind != framework::MenuItem::Kind::submenu || item.text != "View") continue;
    item.items.clear();
    item.items.push_back(framework::MenuItem::own(std::string(fullscreen_id), std::string(fullscreen_text)));
  }
  return menu;
}

base::Result<framework::Menu> build(framework::Application& app) {
  return with_fullscreen_item(framework::default_menu(app.config().product_name));
}

void fullscreen(framework::Application& app) {
  // `main` is checked before `presentation`. The event goes out at most once, and not at all when
  // neither window is focused.
  for (const char* label : {"main", "presentation"}) {
    auto* window = app.window(label);
    if (window && window->is_focused()) {
      app.emit(std::string(fullscreen_event), nullptr);
      return;
    }
  }
}

void handle_menu_event(framework::Application& app, std::string_view id) {
  if (id == fullscreen_id) fullscreen(app);
}

}  // namespace macos_menu
