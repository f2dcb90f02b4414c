// The titles of the top-level windows on the test's X display, and closing
// one as a window manager would (WM_DELETE_WINDOW).
#pragma once

#include <string>
#include <vector>

namespace test_support {

std::vector<std::string> x11_window_titles();
// Sends WM_DELETE_WINDOW to every top-level window with this title; false
// when none was found.
bool x11_close_window(const std::string& title);

}  // namespace test_support
