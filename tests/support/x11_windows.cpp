/*
 * Lists window titles on the X display and asks windows with a given title to close, for tests
 * that drive a real GUI. Each call opens its own Connection, which also installs a do-nothing
 * error handler for as long as it lives. for_each_window walks the whole window tree below the
 * root, depth first. title_of reads each window's UTF-8 _NET_WM_NAME, and an empty string stands
 * for no title.
 */
#include "support/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <functional>

namespace test_support {
namespace {

// Other programs' windows come and go while they are walked: a window gone
// between listing and asking is skipped, not a reason for Xlib's default
// handler to end the test program.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// Members initialize in declaration order, so the display is opened before the handler is swapped.
// The destructor closes the display before putting the previous process-wide handler back.
struct Connection {
  Display* display = XOpenDisplay(nullptr);
  XErrorHandler previous = XSetErrorHandler(ignore_error);
  ~Connection() {
    if (display) XCloseDisplay(display);
    XSetErrorHandler(previous);
  }
};

std::string title_of(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  // Asks for at most 1024 32-bit units (4096 bytes) of UTF8_STRING. A missing property, or one of
  // another type, gives an empty title.
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

void for_each_window(Display* display, Window root, const std::function<void(Window)>& visit) {
  Window parent, root_return;
  Window* children = nullptr;
  unsigned int count = 0;
  // A window destroyed mid-walk makes XQueryTree fail, and its subtree is then skipped.
  if (!XQueryTree(display, root, &root_return, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    // Each child is visited before its own children, so titles come out in pre-order.
    visit(children[i]);
    for_each_window(display, children[i], visit);
  }
  if (children) XFree(children);
}

}  // namespace

std::vector<std::string> x11_window_titles() {
  std::vector<std::string> titles;
  Connection x;
  if (!x.display) return titles;
  for_each_window(x.display, DefaultRootWindow(x.display), [&](Window w) {
    auto title = title_of(x.display, w);
    if (!title.empty()) titles.push_back(title);
  });
  return titles;
}

bool x11_close_window(const std::string& title) {
  Connection x;
  Display* display = x.display;
  if (!display) return false;
  bool found = false;
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  for_each_window(display, DefaultRootWindow(display), [&](Window w) {
    if (title_of(display, w) != title) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. The 32-bit
    // data carries the WM_DELETE_WINDOW atom and a timestamp.
    XSendEvent(display, w, False, NoEventMask, &event);
    found = true;
  });
  XSync(display, False);  // errors for vanished windows arrive while ignored
  return found;
}

}  // namespace test_support
