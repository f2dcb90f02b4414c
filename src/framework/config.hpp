// What the framework needs to know before the first window exists: the
// application's identity, its configured windows, the pages' content
// security policy and where the interface origin's files come from.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/asset_source.hpp"

namespace framework {

// Scheme and host of the interface origin, and the command and asset
// schemes.
inline constexpr std::string_view interface_scheme = "brevimark";
inline constexpr std::string_view command_scheme = "ipc";
inline constexpr std::string_view asset_scheme = "asset";

struct WindowOptions {
  std::string label;                 // letters, digits, "-", "/", ":", "_"
  std::string url = "index.html";    // a page of the interface origin, or an absolute URL
  std::string title;
  int width = 800, height = 600;     // inner size, logical pixels
  std::optional<int> x, y;           // position; none: the system places it
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  bool focus = true;                 // focused when shown
  bool always_on_top = false;
  // On: files dropped on the window from another program are taken by the
  // host (a files_dropped window event) and the page sees no drop; a drag
  // from inside the program stays the page's. Off: the page receives the
  // browser's own drag-and-drop events.
  bool file_drop = true;
};

struct AppConfig {
  std::string identifier;            // e.g. "com.brevimark.desktop"
  std::string product_name;
  std::string version;
  std::vector<WindowOptions> windows;  // created when the event loop is ready
  std::optional<std::string> content_security_policy;
  std::shared_ptr<const AssetSource> assets;  // the interface origin's files
  // Where a page's link to the web goes instead of the window (the desktop's
  // browser when left empty).
  std::function<void(const std::string& url)> open_external;
  // The folder of our web process extension; empty: "../Resources/WebExtensions"
  // beside the executable. Without the extension pages call through ipc://.
  std::string web_extensions_folder;
};

// A valid window label: non-empty, of letters, digits, "-", "/", ":", "_".
bool valid_window_label(std::string_view label);

// The URL a window loads for `url` of its options: an absolute URL as it
// is, anything else as a page of the interface origin
// ("index.html?output=1" → "brevimark://localhost/index.html?output=1").
std::string window_page_url(std::string_view url);

}  // namespace framework
