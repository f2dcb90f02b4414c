// The built-in "window" group: the page drives and asks about windows by
// label ({label} names the window; without it, the calling window). What
// GTK can do is done; the rest answers "not supported on this platform".
//
// Positions and sizes go both ways in physical pixels; a value sent may
// also be logical: {type: "Logical"|"Physical", x, y} (or width, height),
// {Logical: {...}}, {Physical: {...}}, or a bare {x, y} read as logical.
#include <cmath>

#include "framework/gtk_internal.hpp"
#include "framework/monitors.hpp"
#include "framework/plugin_args.hpp"

namespace framework {
namespace {

using nlohmann::json;

// The window a call names, or nothing after answering why.
Window* target(Application& app, Invocation& call, const json& a) {
  // The outer optional is empty when a label is given but unusable, and nothing is rejected here
  // for that case; an inner empty value means no label was sent, so the calling window's label is
  // used.
  auto label = args::optional_text(call, a, "label");
  if (!label) return nullptr;
  std::string name = label->value_or(call.caller.window);
  Window* window = app.window(name);
  // A window whose native widget is null counts as absent, so no handler below ever gets a null
  // GtkWidget; the name goes through JSON dump, so a label main is quoted as "main" in the
  // message.
  if (!window || !window->impl().window) {
    call.responder.reject("There is no window labelled " + json(name).dump() + ".");
    return nullptr;
  }
  return window;
}

// Assumes the native widget exists, which target has already checked.
GtkWindow* gtk(Window& w) { return GTK_WINDOW(w.impl().window); }

// A position or size from the page, in logical pixels.
std::optional<std::pair<int, int>> logical_pair(const json& value, const char* first, const char* second, int scale) {
  // Worked case at scale 2: {type: "Physical", x: 300, y: 151} gives (150, 76), since 75.5 rounds
  // away from zero; {Logical: {x: 10, y: 20}} and a bare {x: 10, y: 20} both give (10, 20). A
  // "type" string other than the two names gives nothing.
  const json* body = &value;
  bool physical = false;
  if (!value.is_object()) return std::nullopt;
  if (auto t = value.find("type"); t != value.end() && t->is_string()) {
    physical = *t == "Physical";
    if (!physical && *t != "Logical") return std::nullopt;
  } else if (value.contains("Physical")) {
    body = &value["Physical"];
    physical = true;
  } else if (value.contains("Logical")) {
    body = &value["Logical"];
  }
  if (!body->is_object()) return std::nullopt;
  auto a = body->find(first), b = body->find(second);
  if (a == body->end() || b == body->end() || !a->is_number() || !b->is_number()) return std::nullopt;
  // The scale is clamped to at least 1, so a zero scale never divides; logical values pass through
  // unchanged.
  double divisor = physical ? std::max(scale, 1) : 1;
  return std::pair{static_cast<int>(std::lround(a->get<double>() / divisor)),
                   static_cast<int>(std::lround(b->get<double>() / divisor))};
}

// Converts logical to physical pixels by multiplying: (100, 50) at scale 2 gives {x: 200, y: 100}.
Json physical_point(int x, int y, int scale) { return Json{{"x", x * scale}, {"y", y * scale}}; }
Json physical_size(int width, int height, int scale) {
  return Json{{"width", width * scale}, {"height", height * scale}};
}

// The frame (decorations included) in logical pixels, or the window's own
// idea of it when it is not on screen.
GdkRectangle outer_frame(Window& w) {
  // GDK has frame extents only for a mapped native window; otherwise the position and size GTK
  // keeps for the window are used, and the zero-initialised rectangle covers anything they leave
  // unset.
  GdkRectangle frame{};
  GdkWindow* native = gtk_widget_get_window(w.impl().window);
  if (native && gtk_widget_get_mapped(w.impl().window)) {
    gdk_window_get_frame_extents(native, &frame);
  } else {
    gtk_window_get_position(gtk(w), &frame.x, &frame.y);
    gtk_window_get_size(gtk(w), &frame.width, &frame.height);
  }
  return frame;
}

// Dark when the application prefers a dark theme, or when the theme name ends in "-dark"
// (case-sensitive), as with Adwaita-dark; the name string from g_object_get is a copy and may be
// null, hence the check and g_free.
std::string theme_of(Window& w) {
  GtkSettings* settings = gtk_widget_get_settings(w.impl().window);
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  bool is_dark = dark || (name && g_str_has_suffix(name, "-dark"));
  g_free(name);
  return is_dark ? "dark" : "light";
}

class WindowPlugin final : public Plugin {
 public:
  std::string name() const override { return "window"; }

  base::Status initialize(PluginRegistrar& r) override {
    Application& app = r.app();
    // A command on one window that answers a value.
    auto query = [&r, &app](const char* command, std::function<Json(Window&)> answer) {
      r.command(command, [&app, answer = std::move(answer)](Invocation call) {
        auto* a = args::object(call);
        if (!a) return;
        if (Window* w = target(app, call, *a)) call.responder.resolve(answer(*w));
      });
    };
    // A command on one window that changes it; `act` answers a refusal
    // itself and returns false.
    auto action = [&r, &app](const char* command, std::function<bool(Window&, Invocation&, const json&)> act) {
      r.command(command, [&app, act = std::move(act)](Invocation call) {
        auto* a = args::object(call);
        if (!a) return;
        Window* w = target(app, call, *a);
        if (w && act(*w, call, *a)) call.responder.resolve(nullptr);
      });
    };
    // Actions that cannot fail: they always resolve with null once the window is found.
    auto simple = [&action](const char* command, std::function<void(Window&)> act) {
      action(command, [act = std::move(act)](Window& w, Invocation&, const json&) {
        act(w);
        return true;
      });
    };
    // Reads the boolean "value"; when args::flag gives nothing, `act` is skipped and no resolve
    // follows.
    auto with_flag = [&action](const char* command, std::function<void(Window&, bool)> act) {
      action(command, [act = std::move(act)](Window& w, Invocation& call, const json& a) {
        auto on = args::flag(call, a, "value");
        if (on) act(w, *on);
        return on.has_value();
      });
    };

    simple("show", [](Window& w) { w.show(); });
    simple("hide", [](Window& w) { w.hide(); });
    simple("close", [](Window& w) { w.close(); });
    simple("destroy", [](Window& w) { w.destroy(); });
    simple("set_focus", [](Window& w) { w.focus(); });
    simple("minimize", [](Window& w) { gtk_window_iconify(gtk(w)); });
    simple("unminimize", [](Window& w) { gtk_window_deiconify(gtk(w)); });
    simple("maximize", [](Window& w) { gtk_window_maximize(gtk(w)); });
    simple("unmaximize", [](Window& w) { gtk_window_unmaximize(gtk(w)); });
    // A window that cannot be resized is left as it is, yet the call still resolves with null.
    simple("internal_toggle_maximize", [](Window& w) {
      if (!gtk_window_get_resizable(gtk(w))) return;
      if (gtk_window_is_maximized(gtk(w))) gtk_window_unmaximize(gtk(w));
      else gtk_window_maximize(gtk(w));
    });
    with_flag("set_fullscreen", [](Window& w, bool on) { w.set_fullscreen(on); });
    // No separate "simple" full screen here: the ordinary one.
    with_flag("set_simple_fullscreen", [](Window& w, bool on) { w.set_fullscreen(on); });
    with_flag("set_decorations", [](Window& w, bool on) { w.set_decorations(on); });
    action("set_fullscreen_on_monitor", [](Window& w, Invocation& call, const json& a) {
      // "value" wins over "monitor" when both are present.
      const json* wanted = args::member(a, "value");
      if (!wanted) wanted = args::member(a, "monitor");
      if (!wanted) {
        call.responder.reject(refusal::missing_argument(call.command, "value"));
        return false;
      }
      auto index = monitors::find(*wanted);
      if (!index) {
        call.responder.reject("No monitor matches " + wanted->dump() + ".");
        return false;
      }
      gtk_window_fullscreen_on_monitor(gtk(w), gtk_widget_get_screen(w.impl().window), *index);
      return true;
    });
    action("set_position", [](Window& w, Invocation& call, const json& a) {
      const json* value = args::member(a, "value");
      // Physical input is turned into logical pixels with the window's current scale before being
      // applied.
      auto point = value ? logical_pair(*value, "x", "y", scale_factor_of(w)) : std::nullopt;
      if (!point) {
        call.responder.reject(refusal::invalid_argument(call.command, "value", "expected a position {type, x, y}"));
        return false;
      }
      w.set_position(point->first, point->second);
      return true;
    });
    action("set_size", [](Window& w, Invocation& call, const json& a) {
      const json* value = args::member(a, "value");
      auto size = value ? logical_pair(*value, "width", "height", scale_factor_of(w)) : std::nullopt;
      // Checked after conversion, so rounding can reject: a physical width of 0.8 at scale 2
      // becomes lround(0.4) = 0 and is refused.
      if (!size || size->first <= 0 || size->second <= 0) {
        call.responder.reject(refusal::invalid_argument(call.command, "value", "expected a size {type, width, height}"));
        return false;
      }
      w.set_size(size->first, size->second);
      return true;
    });
    action("set_title", [](Window& w, Invocation& call, const json& a) {
      auto title = args::optional_text(call, a, "value");
      if (!title) return false;
      // A missing value sets an empty title.
      w.set_title(title->value_or(""));
      return true;
    });

    // Read from the window's stored state, not asked of GTK.
    query("is_minimized", [](Window& w) { return Json(w.impl().minimized); });
    query("is_maximized", [](Window& w) { return Json(static_cast<bool>(gtk_window_is_maximized(gtk(w)))); });
    query("is_fullscreen", [](Window& w) { return Json(w.is_fullscreen()); });
    query("is_visible", [](Window& w) { return Json(w.is_visible()); });
    query("is_focused", [](Window& w) { return Json(w.is_focused()); });
    query("is_decorated", [](Window& w) { return Json(static_cast<bool>(gtk_window_get_decorated(gtk(w)))); });
    query("is_resizable", [](Window& w) { return Json(static_cast<bool>(gtk_window_get_resizable(gtk(w)))); });
    // GTK has no separate maximise and minimise switches: a window that can
    // be resized can be maximised, and every window can be minimised.
    query("is_maximizable", [](Window& w) { return Json(static_cast<bool>(gtk_window_get_resizable(gtk(w)))); });
    query("is_minimizable", [](Window&) { return Json(true); });
    query("is_closable", [](Window& w) { return Json(static_cast<bool>(gtk_window_get_deletable(gtk(w)))); });
    query("is_enabled", [](Window& w) { return Json(static_cast<bool>(gtk_widget_get_sensitive(w.impl().window))); });
    // Taken from the window's options, not from GTK.
    query("is_always_on_top", [](Window& w) { return Json(w.impl().options.always_on_top); });
    query("title", [](Window& w) {
      const char* title = gtk_window_get_title(gtk(w));
      // GTK may return null for an untitled window; that answers "".
      return Json(title ? title : "");
    });
    query("theme", [](Window& w) { return Json(theme_of(w)); });
    query("scale_factor", [](Window& w) { return Json(scale_factor_of(w)); });
    // GTK's size is in logical pixels; it is scaled so the page always gets physical ones.
    query("inner_size", [](Window& w) {
      int width = 0, height = 0;
      gtk_window_get_size(gtk(w), &width, &height);
      return physical_size(width, height, scale_factor_of(w));
    });
    query("outer_size", [](Window& w) {
      GdkRectangle frame = outer_frame(w);
      return physical_size(frame.width, frame.height, scale_factor_of(w));
    });
    query("outer_position", [](Window& w) {
      GdkRectangle frame = outer_frame(w);
      return physical_point(frame.x, frame.y, scale_factor_of(w));
    });
    query("inner_position", [](Window& w) {
      int x = 0, y = 0;
      GdkWindow* native = gtk_widget_get_window(w.impl().window);
      // When mapped, the native window's origin is the top-left of the content area; otherwise the
      // window's own position stands in.
      if (native && gtk_widget_get_mapped(w.impl().window)) gdk_window_get_origin(native, &x, &y);
      else gtk_window_get_position(gtk(w), &x, &y);
      return physical_point(x, y, scale_factor_of(w));
    });
    query("current_monitor", [](Window& w) { return monitors::of_window(gtk(w)); });

    // Questions about the display, not one window.
    auto display_query = [&r](const char* command, std::function<void(Invocation&, const json&)> answer) {
      r.command(command, [answer = std::move(answer)](Invocation call) {
        if (auto* a = args::object(call)) answer(call, *a);
      });
    };
    display_query("available_monitors", [](Invocation& call, const json&) { call.responder.resolve(monitors::all()); });
    display_query("primary_monitor", [](Invocation& call, const json&) { call.responder.resolve(monitors::primary()); });
    display_query("monitor_from_point", [](Invocation& call, const json& a) {
      auto x = args::member(a, "x"), y = args::member(a, "y");
      if (!x || !y || !x->is_number() || !y->is_number())
        return call.responder.reject(refusal::invalid_argument(call.command, "x", "expected the numbers x and y"));
      // Coordinates are truncated toward zero, not rounded: 10.9 becomes 10.
      call.responder.resolve(monitors::at_point(static_cast<int>(x->get<double>()), static_cast<int>(y->get<double>())));
    });
    display_query("cursor_position", [](Invocation& call, const json&) {
      GdkDisplay* display = gdk_display_get_default();
      // Each link may be missing; any gap answers "unsupported" instead of a position.
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return call.responder.reject(refusal::unsupported(call.command));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
      // The pointer position is multiplied by the scale of the monitor under it, or by 1 when none
      // is found there.
      call.responder.resolve(physical_point(x, y, monitor ? gdk_monitor_get_scale_factor(monitor) : 1));
    });
    display_query("get_all_windows", [&app](Invocation& call, const json&) {
      Json labels = Json::array();
      // Labels come in the order the application lists them.
      for (const auto& label : app.window_labels()) labels.push_back(label);
      call.responder.resolve(std::move(labels));
    });

    // Mobile notions with no meaning on a desktop.
    r.unsupported("activity_name");
    r.unsupported("scene_identifier");
    return {};
  }
};

}  // namespace

int scale_factor_of(Window& window) {
  GtkWidget* widget = window.impl().window;
  // Never below 1, so callers can divide by it; a window without a widget counts as scale 1.
  return widget ? std::max(gtk_widget_get_scale_factor(widget), 1) : 1;
}

std::unique_ptr<Plugin> make_window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace framework
