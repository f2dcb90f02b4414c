/*
 * Drives the display's pointer through XTest on one connection kept for the process, and plays the
 * source side of an XDND drop from a window on a second connection. The drop sends Enter and
 * Position, then answers Status with Drop or Leave and serves the target's request for
 * text/uri-list, while `turn` lets the target in this process run, until Finished, refusal or
 * twenty seconds pass.
 */
#include "support/x11_drag.hpp"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>

namespace test_support {
namespace {

// One connection for the pointer: XTest events go to the server at once.
Display* pointer_display() {
  // Opened on first use and kept open for every later pointer call.
  static Display* display = XOpenDisplay(nullptr);
  return display;
}

// The child of the root that holds `window` (itself without a window
// manager).
Window top_level_of(Display* display, Window window) {
  Window root = DefaultRootWindow(display);
  for (;;) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    // A failed query yields None, which matches no window found at a point.
    if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return None;
    if (children) XFree(children);
    // Climbs parents until the next one up is the root, so the result is a direct child of the
    // root.
    if (parent == root || parent == None) return window;
    window = parent;
  }
}

Window top_level_at(Display* display, RootPoint at) {
  Window root = DefaultRootWindow(display);
  Window child = None;
  int x = 0, y = 0;
  // Translating root to root leaves in `child` the root's child under the point, that is the
  // top-level window there, or None.
  XTranslateCoordinates(display, root, root, at.x, at.y, &x, &y, &child);
  return child;
}

void send_client_message(Display* display, Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = display;
  event.xclient.window = to;
  event.xclient.message_type = type;
  // Format 32 makes data.l five longs, the layout XDND messages use.
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(display, to, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace

unsigned long x11_id(GdkWindow* window) { return gdk_x11_window_get_xid(window); }

bool x11_on_top_at(unsigned long window, RootPoint at) {
  Display* display = pointer_display();
  if (!display) return false;
  Window top = top_level_of(display, window);
  if (top_level_at(display, at) == top) return true;
  // Raised once only; the XSync makes the second look see the new stacking.
  XRaiseWindow(display, top);
  XSync(display, False);
  return top_level_at(display, at) == top;
}

void x11_pointer_move(RootPoint to) {
  Display* display = pointer_display();
  // Screen -1 means the pointer's current screen.
  XTestFakeMotionEvent(display, -1, to.x, to.y, CurrentTime);
  XFlush(display);
}

void x11_pointer_button(bool down) {
  Display* display = pointer_display();
  XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
  XFlush(display);
}

bool x11_foreign_drop(unsigned long window, RootPoint at, const std::string& uri_list,
                      const std::function<void()>& turn) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  auto atom = [&](const char* name) { return XInternAtom(display, name, False); };
  Atom selection = atom("XdndSelection"), enter = atom("XdndEnter"), position = atom("XdndPosition"),
       status = atom("XdndStatus"), drop = atom("XdndDrop"), finished = atom("XdndFinished"),
       leave = atom("XdndLeave"), copy = atom("XdndActionCopy"), uris = atom("text/uri-list");
  Window target = top_level_of(display, window);
  Window source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  // Owning XdndSelection sends the target's conversion request to our source window.
  XSetSelectionOwner(display, selection, source, CurrentTime);
  constexpr long version = 5;
  // The protocol version sits in the top byte of l[1]; l[2] names the first offered type.
  send_client_message(display, target, enter, static_cast<long>(source), version << 24, static_cast<long>(uris), 0, 0);
  // Position packs x into the high 16 bits and y into the low: (100, 50) gives 100 << 16 | 50 =
  // 6553650.
  send_client_message(display, target, position, static_cast<long>(source), 0, (long{at.x} << 16) | at.y, CurrentTime,
                      static_cast<long>(copy));

  enum class State { offered, dropped, done, refused } state = State::offered;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((state == State::offered || state == State::dropped) && std::chrono::steady_clock::now() < deadline) {
    // The target runs in this process, so its messages are handled only while the caller's loop
    // turns.
    turn();
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ClientMessage && event.xclient.message_type == status && state == State::offered) {
        // Bit 0 of a Status's l[1] says the target will accept the drop.
        if (event.xclient.data.l[1] & 1) {
          send_client_message(display, target, drop, static_cast<long>(source), 0, CurrentTime, 0, 0);
          state = State::dropped;
        } else {
          send_client_message(display, target, leave, static_cast<long>(source), 0, 0, 0, 0);
          state = State::refused;
        }
      } else if (event.type == ClientMessage && event.xclient.message_type == finished) {
        state = State::done;
      } else if (event.type == SelectionRequest) {
        XSelectionRequestEvent& request = event.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        // Any other target, or a requestor giving no property, gets a None reply, which refuses
        // the conversion.
        if (request.target == uris && request.property != None) {
          XChangeProperty(display, request.requestor, request.property, uris, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uri_list.data()), static_cast<int>(uri_list.size()));
          reply.xselection.property = request.property;
        }
        XSendEvent(display, request.requestor, False, NoEventMask, &reply);
        XFlush(display);
      }
    }
  }
  XDestroyWindow(display, source);
  XCloseDisplay(display);
  // A refusal, or a timeout in either waiting state, returns false.
  return state == State::done;
}

}  // namespace test_support
