// Drags on the test's X display, as a person or another program makes
// them: the pointer and its first button driven through XTest, and a drop
// offered by a window of our own on another X connection, speaking XDND.
//
// The pointer is the display's only one, shared with every other test on
// the display: put the window where others do not reach and check that it
// is on top before pressing.
#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <string>

namespace test_support {

struct RootPoint {
  int x = 0, y = 0;
};

// The X window id of a GDK window of this process.
unsigned long x11_id(GdkWindow* window);

// Whether `window` (an X window id) is the top-level window seen at
// `at`; raises it once when it is not.
bool x11_on_top_at(unsigned long window, RootPoint at);
void x11_pointer_move(RootPoint to);
void x11_pointer_button(bool down);

// Drops `uri_list` (text/uri-list lines) on `window` at `at` from a window
// of another X client, and answers the target's request for the data.
// `turn` runs one iteration of the caller's main loop. True when the
// target took the drop and said it finished; false when it refused the
// drag or did not finish within a generous deadline.
bool x11_foreign_drop(unsigned long window, RootPoint at, const std::string& uri_list,
                      const std::function<void()>& turn);

}  // namespace test_support
