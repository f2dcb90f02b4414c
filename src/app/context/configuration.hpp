// What the program fixes when it is built: identity, the `main` window,
// the page policy, development and bundle settings, plug-in settings and
// package information, put together once into the application context.
// Nothing here is read from a file at run time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context/command_grants.hpp"
#include "app/context/interface_bundle.hpp"
#include "app/context/permission_catalogue.hpp"
#include "app/context/semantic_version.hpp"
#include "app/context/window_icon.hpp"
#include "base/error.hpp"
#include "base/url.hpp"
#include "framework/asset_source.hpp"

namespace app_context {

inline constexpr std::string_view product_name = "Brevimark";
inline constexpr std::string_view product_version = "0.6.103";
inline constexpr std::string_view app_identifier = "com.brevimark.desktop";
inline constexpr std::string_view main_window_label = "main";

// The two outside origins that pages may connect to: the product's web site
// and the hosted account service.
inline constexpr std::string_view product_web_origin = "https://brevimark.com";
inline constexpr std::string_view account_service_origin = "https://accounts.brevimark.com";

inline constexpr std::string_view development_url = "http://127.0.0.1:1420/";
inline constexpr std::string_view frontend_folder = "../dist-desktop";

// The update plug-in's settings: an empty public key and signed versions
// required; no endpoints, so it never fetches anything.
inline constexpr std::string_view updater_plugin = "updater";
inline constexpr std::string_view updater_public_key_key = "pubkey";
inline constexpr std::string_view updater_require_signed_key = "requireSignedVersions";

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> schema;                // absent
  std::optional<std::string> main_executable_name;  // absent: no override
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};

// One window as the configuration declares it. The member defaults are the
// framework's own; the configured window changes only what it must. The
// appearance theme, background colour, window effects, background
// throttling, new-window handling and the title-bar and scroll-bar styles
// have no setting here: the system's and the web view's standard behaviour
// applies.
struct WindowDescription {
  std::string label;
  std::string page;  // a page of the interface origin, not an outside address
  std::string title;
  LogicalSize inner_size{800, 600};
  bool fullscreen = false;
  bool decorations = true;       // title bar and frame
  bool native_file_drop = true;  // the native layer intercepts dropped files

  bool create_at_start = true;  // when the event loop becomes ready, before the setup hook
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focused = true;
  bool focusable = true;
  bool visible = true;
  bool shadow = true;
  bool link_previews = true;
  bool browser_accelerator_keys = true;
  bool form_autofill = true;

  bool centered = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool on_all_workspaces = false;
  bool content_protected = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool private_browsing = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool scripts_disabled = false;
  bool devtools = false;

  // None: the system places the window, with no size limits.
  std::optional<LogicalPosition> position;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  bool keep_inside_screen = false;

  // None: the web view's defaults.
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  std::optional<std::string> extra_browser_arguments;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> parent;
};

struct AssetProtocolSettings {
  bool enabled = false;  // the framework serves "asset:" regardless and does not read this
  std::vector<std::string> scope;  // allowed paths at start: none
};

struct SecuritySettings {
  std::string content_security_policy;
  std::optional<std::string> development_content_security_policy;  // absent: the same policy
  bool freeze_prototype = false;
  bool policy_locked = false;  // false: the page server may add sources to the policy
  AssetProtocolSettings asset_protocol;
  bool isolation_layer = false;
  std::vector<std::string> capabilities;  // none; window grants are compiled in elsewhere
  std::optional<std::map<std::string, std::string>> extra_headers;  // absent
};

struct AppFlags {
  bool tray_icon = false;
  bool private_window_system_interfaces = false;
  bool global_api_object = false;
  bool linux_app_identifier = false;
  bool data_folder_override = false;
};

struct BuildSettings {
  base::Url development_url;
  std::string frontend_folder;
};

struct BundleSettings {
  std::vector<std::string> icons;
};

struct Configuration {
  Identity identity;
  std::vector<WindowDescription> windows;
  SecuritySettings security;
  AppFlags app;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, nlohmann::json> plugins;  // plug-in name -> its settings object
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Who may call which command: the permission catalogue and the window
// grants resolved from it.
struct CommandAuthority {
  PermissionCatalogue catalogue;
  CommandGrantTable grants;
};

// The application context, read-only once built and shared with every
// thread that needs it.
struct Context {
  Configuration configuration;
  PackageInfo package;
  std::optional<RgbaImage> app_icon;   // absent
  std::optional<RgbaImage> tray_icon;  // absent
  RgbaImage default_window_icon;
  std::shared_ptr<const CommandAuthority> command_authority;
  std::shared_ptr<const framework::AssetSource> assets;
  std::optional<std::string> global_plugin_scripts;  // absent: pages bring their own client
};

// The policy sent with every page: eleven directives joined by "; ".
std::string content_security_policy();

// The one configured window, `main`.
WindowDescription main_window();

// {"pubkey": "", "requireSignedVersions": true}
nlohmann::json updater_settings();

// Puts the context together in its fixed order and takes the bundle as the
// asset source. Fails only if the development URL or the version does not
// parse.
base::Result<Context> build_context(InterfaceBundle bundle);

}  // namespace app_context
