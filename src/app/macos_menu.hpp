// The application menu: the framework's default menu with the "View"
// submenu holding only "Toggle Full Screen", which tells the pages to
// toggle full screen when one of the program's two windows has the focus.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "framework/application.hpp"
#include "framework/menu.hpp"

namespace macos_menu {

inline constexpr std::string_view fullscreen_id = "brevimark-fullscreen";
inline constexpr std::string_view fullscreen_text = "Toggle Full Screen";
inline constexpr std::string_view fullscreen_event = "brevimark:fullscreen";

// Every top-level submenu titled exactly "View" loses its items and gets
// the full-screen item; everything else stays as it is.
framework::Menu with_fullscreen_item(framework::Menu menu);

base::Result<framework::Menu> build(framework::Application& app);

// Emits the full-screen event (null payload, to every listener) when `main`
// or `presentation` has the focus; at most once per choice.
void fullscreen(framework::Application& app);

void handle_menu_event(framework::Application& app, std::string_view id);

}  // namespace macos_menu
