// Internal to the framework: the display's monitors as pages see them.
// Positions and sizes are physical pixels (logical × scale factor).
#pragma once

#include <gtk/gtk.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "framework/invocation.hpp"

namespace framework::monitors {

// {name, position: {x, y}, size: {width, height}, workArea: {position, size},
//  scaleFactor}; name is the monitor's model, or null when it has none.
Json describe(GdkMonitor* monitor);
// Every monitor of the default display, in the display's order.
Json all();
// The primary monitor, or the first when the display names none; null
// when there is no monitor.
Json primary();
// The monitor at a point of the desktop (logical pixels), or null.
Json at_point(int x, int y);
// The monitor showing most of `window`, or null when it is not on screen.
Json of_window(GtkWindow* window);

// The index of the monitor that `wanted` names: its index, its name, or a
// monitor object as describe() gives (matched by position, then by name).
std::optional<int> find(const nlohmann::json& wanted);

}  // namespace framework::monitors
