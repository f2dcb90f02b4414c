// Meeting integration: this edition has none. The commands answer fixed
// results that tell the user to share the presentation window instead.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace zoom {

inline constexpr std::string_view not_available =
    "Direct Zoom integration is not available in this Mac preview. Share the presentation window from Zoom.";

struct ZoomState {};

// {connected, meeting, sharing, busy, connecting, error} in that order.
nlohmann::ordered_json zoom_status();
base::Status zoom_connect();

}  // namespace zoom
