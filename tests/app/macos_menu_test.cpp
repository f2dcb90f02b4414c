/*
 * Checks that rewriting the default menu leaves the View menu with one enabled full-screen toggle
 * that has no shortcut, while the number and order of top-level menus and the item counts of every
 * other menu stay as they were.
 */
#include "app/macos_menu.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Menu, ViewHoldsOnlyTheFullScreenItemAndTheRestIsUnchanged) {
  auto original = framework::default_menu("Brevimark");
  // A View menu with items of its own, to see them go.
  for (auto& item : original.items)
    if (item.text == "View") item.items.push_back(framework::MenuItem::own("zoom", "Zoom In"));
  auto menu = macos_menu::with_fullscreen_item(original);
  ASSERT_EQ(menu.items.size(), original.items.size());
  std::vector<std::string> titles;
  for (std::size_t i = 0; i < menu.items.size(); ++i) {
    titles.push_back(menu.items[i].text);
    if (menu.items[i].text != "View") {
      EXPECT_EQ(menu.items[i].items.size(), original.items[i].items.size()) << menu.items[i].text;
      continue;
    }
    // The Zoom In item pushed above must be gone, so exactly one entry is allowed here.
    ASSERT_EQ(menu.items[i].items.size(), 1u);
    const auto& item = menu.items[i].items[0];
    EXPECT_EQ(item.id, "brevimark-fullscreen");
    EXPECT_EQ(item.text, "Toggle Full Screen");
    EXPECT_TRUE(item.enabled);
    EXPECT_TRUE(item.accelerator.empty());
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Brevimark", "File", "Edit", "View", "Window", "Help"}));
}

}  // namespace
