/*
 * Reads the default GDK display's monitors and turns them into JSON for pages, scaling GDK's
 * logical rectangles by each monitor's scale factor. describe builds every monitor object; the
 * other queries only choose which monitor to describe, and find maps a page's reference back to an
 * index. With no display the queries answer null, an empty list or nothing.
 */
#include "framework/monitors.hpp"

namespace framework::monitors {
namespace {

GdkDisplay* display() { return gdk_display_get_default(); }

// A monitor at logical (1920, 0) sized 1280×720 with scale 2 gives position (3840, 0) and size
// 2560×1440.
Json rectangle(const GdkRectangle& r, int scale) {
  return Json{{"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
              {"size", {{"width", r.width * scale}, {"height", r.height * scale}}}};
}

}  // namespace

Json describe(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  // A monitor without a model is still described, with a JSON null name.
  Json out{{"name", model ? Json(model) : Json(nullptr)}};
  // The full geometry is split into top-level position and size, while the work area keeps its
  // nested form.
  Json place = rectangle(geometry, scale);
  out["position"] = place["position"];
  out["size"] = place["size"];
  out["workArea"] = rectangle(work, scale);
  out["scaleFactor"] = scale;
  return out;
}

Json all() {
  Json list = Json::array();
  GdkDisplay* d = display();
  for (int i = 0, n = d ? gdk_display_get_n_monitors(d) : 0; i < n; ++i)
    list.push_back(describe(gdk_display_get_monitor(d, i)));
  return list;
}

Json primary() {
  GdkDisplay* d = display();
  if (!d) return nullptr;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(d);
  // A display naming no primary monitor falls back to index 0; with no monitors at all describe
  // gets null and answers null.
  if (!monitor && gdk_display_get_n_monitors(d) > 0) monitor = gdk_display_get_monitor(d, 0);
  return describe(monitor);
}

Json at_point(int x, int y) {
  GdkDisplay* d = display();
  if (!d) return nullptr;
  // The nearest monitor is answered for a point off every monitor; only a
  // point inside one counts.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(d, x, y);
  if (!monitor) return nullptr;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  // The bounds are half-open: x equal to geometry.x + width already counts as outside.
  if (x < geometry.x || y < geometry.y || x >= geometry.x + geometry.width || y >= geometry.y + geometry.height)
    return nullptr;
  return describe(monitor);
}

Json of_window(GtkWindow* window) {
  GdkDisplay* d = display();
  GdkWindow* native = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  // A window not yet realised has no GdkWindow and answers null.
  if (!d || !native) return nullptr;
  return describe(gdk_display_get_monitor_at_window(d, native));
}

std::optional<int> find(const nlohmann::json& wanted) {
  GdkDisplay* d = display();
  int count = d ? gdk_display_get_n_monitors(d) : 0;
  // A number with a fraction is not taken as an index; it passes the string and object checks and
  // gets nothing.
  if (wanted.is_number_integer()) {
    auto i = wanted.get<long long>();
    if (i >= 0 && i < count) return static_cast<int>(i);
    return std::nullopt;
  }
  auto by_name = [&](const std::string& name) -> std::optional<int> {
    for (int i = 0; i < count; ++i) {
      const char* model = gdk_monitor_get_model(gdk_display_get_monitor(d, i));
      // Names are compared exactly; with duplicate model names the lowest index wins.
      if (model && name == model) return i;
    }
    return std::nullopt;
  };
  if (wanted.is_string()) return by_name(wanted.get<std::string>());
  if (!wanted.is_object()) return std::nullopt;
  if (auto p = wanted.find("position"); p != wanted.end() && p->is_object() && p->contains("x") && p->contains("y") &&
                                      (*p)["x"].is_number() && (*p)["y"].is_number()) {
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(d, i);
      GdkRectangle geometry{};
      gdk_monitor_get_geometry(monitor, &geometry);
      int scale = gdk_monitor_get_scale_factor(monitor);
      // Positions are compared in physical pixels, as describe reports them, so an object from
      // describe matches its own monitor; a position matching none falls through to the name.
      if ((*p)["x"].get<double>() == geometry.x * scale && (*p)["y"].get<double>() == geometry.y * scale) return i;
    }
  }
  if (auto n = wanted.find("name"); n != wanted.end() && n->is_string()) return by_name(n->get<std::string>());
  return std::nullopt;
}

}  // namespace framework::monitors
