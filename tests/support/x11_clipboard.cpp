/*
 * Reads the clipboard as another X client would, over a connection of its own with a 1x1 window as
 * requestor: it asks the CLIPBOARD owner to convert to the wanted target into a property of that
 * window, then waits through pump_until for the SelectionNotify.
 */
#include "support/x11_clipboard.hpp"

#include "support/gui_harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace test_support {

std::optional<std::string> x11_clipboard(const std::string& type) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  ::Window requestor = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  Atom wanted = XInternAtom(display, type.c_str(), False);
  Atom property = XInternAtom(display, "BREVIMARK_TEST_PASTE", False);
  XConvertSelection(display, clipboard, wanted, property, requestor, CurrentTime);
  XFlush(display);
  std::optional<std::string> result;
  bool answered = false;
  pump_until([&] {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != SelectionNotify) continue;
      answered = true;
      // A None property is the owner's refusal; the wait still ends, with no result.
      if (event.xselection.property == None) return true;
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      // Deleting the property on read; only 8-bit data of exactly the asked type counts as the
      // contents.
      if (XGetWindowProperty(display, requestor, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                             &after, &data) == Success &&
          type == wanted && format == 8 && data) {
        result = std::string(reinterpret_cast<char*>(data), count);
      }
      if (data) XFree(data);
    }
    return answered;
  });
  XDestroyWindow(display, requestor);
  XCloseDisplay(display);
  return result;
}

}  // namespace test_support
