// The desktop clipboard, for images the page hands over whole. The bytes
// are served to other programs exactly as given, never decoded and
// re-encoded, so what a reader pastes is what the page sent.
#pragma once

#include <string>

namespace framework::clipboard {

// Replaces the clipboard's content with `png`, offered as "image/png"
// (UI thread). False when the clipboard refused to take ownership.
bool set_png(std::string png);

}  // namespace framework::clipboard
