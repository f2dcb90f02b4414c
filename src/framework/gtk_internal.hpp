// Internal to the framework: the GTK/WebKit side of Application and
// Window. Never included outside src/framework.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/application.hpp"
#include "framework/event_listeners.hpp"
#include "framework/media_server.hpp"

namespace framework {

struct Application::Impl : std::enable_shared_from_this<Application::Impl> {
  Application* app = nullptr;
  AppConfig config;
  CommandChannel channel;
  EventListeners listeners;
  std::shared_ptr<AssetScope> scope = std::make_shared<AssetScope>();  // shared with the media server's threads
  std::unique_ptr<MediaServer> media;  // after `scope`, which it reads
  std::optional<std::string> served_policy;  // the configured policy plus the media origin
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  WindowEventHandler window_handler;
  RunHandler run_handler;
  std::optional<Menu> menu;  // shown in `main`
  MenuEventHandler menu_handler;
  // Built-in listeners of every window event, after the application's
  // handler (e.g. the file-system plug-in taking dropped files).
  std::vector<std::function<void(Window&, const WindowEvent&)>> window_observers;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::uint64_t next_window_id = 1;
  bool started = false, ready = false, exited = false, tearing_down = false;
  int status = 0;
  std::vector<std::vector<std::string>> pending_opened;
  GMainLoop* loop = nullptr;

  ~Impl();
  Window* find(std::uint64_t id) const;
  void raise(Window& window, WindowEvent& event);
  // Tells the pages about a window event (window_events).
  void announce(Window& window, const WindowEvent& event);
  void raise(RunEvent& event);
  void request_exit(std::optional<int> status);
  // A window's native side is gone: tell the application, forget it.
  void window_destroyed(Window& window);
  // Evaluates one event's dispatch in a window whose page listens to it.
  void deliver(const std::string& label, const std::string& event, const Json& payload);
};

struct Window::Impl {
  Application::Impl* app = nullptr;
  std::uint64_t id = 0;
  std::string label;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool focused = false, fullscreen = false, minimized = false, destroyed = false;
  int x = INT_MIN, y = INT_MIN, width = -1, height = -1;
};

// Builds the native window and web view for `options` (UI thread).
std::unique_ptr<Window> make_window(Application::Impl& app, std::uint64_t id, WindowOptions options);

// The label of the window whose web view this is; empty for a view that is
// not one of ours.
std::string window_label_of(WebKitWebView* view);
// The URL of the page the view last committed; empty before the first.
std::string committed_url_of(WebKitWebView* view);

// Whether a drop on a window that takes dropped files names files for the
// host: only a drag from another program, for which GTK knows no source
// widget. A drag this process started (a page dragging its own element)
// can carry any file list the page made up, the whole disk included.
bool takes_file_drop(const GtkWidget* drag_source);

// Puts the web view into its window, below the menu bar in `main`.
void attach_content(Application::Impl& app, Window::Impl& window);
// The native window of the application window labelled `label`; nothing
// for an empty or unknown label.
GtkWindow* toplevel_window(std::string_view label);

// The body of an extension message from its descriptor: at most `limit`
// bytes, read once into memory the web process cannot reach.
base::Result<BodyBytes> read_transport_body(int fd, std::string_view command, std::size_t limit);

// The end of a call's road (either transport): decodes the body where it
// was read (a worker, or the UI thread for a short inline text) and posts
// the call's dispatch to the UI thread.
void decode_and_dispatch(std::weak_ptr<Application::Impl> weak, Caller caller, std::string command,
                         base::Result<BodyBytes> body, std::map<std::string, std::string> headers,
                         std::shared_ptr<CallFinisher> finisher);

// Registers the interface origin, the command channel and the asset scheme
// on the application's web context.
void register_schemes(Application::Impl& app);

// Loads our web process extension (when its folder holds it) into the web
// processes of the application's context: the second transport of the
// command channel. Without it pages call through ipc:// only.
void register_transport(Application::Impl& app);
// Answers the transport's calls from `view`'s pages.
void attach_transport(Application::Impl& app, WebKitWebView* view);
// "../Resources/WebExtensions" beside the running executable.
std::string default_web_extensions_folder();

// The built-in plug-ins: "event" (listen, unlisten, emit, emit_to),
// "window", "webview", "path" and "app", and the groups this platform does
// not serve ("image", "menu", "tray", "resources"), in this order.
std::unique_ptr<Plugin> make_event_plugin();
std::unique_ptr<Plugin> make_window_plugin();
std::unique_ptr<Plugin> make_webview_plugin();
std::unique_ptr<Plugin> make_path_plugin();
std::unique_ptr<Plugin> make_app_plugin();
std::vector<std::unique_ptr<Plugin>> make_unsupported_plugins();

// A window's scale factor (1 for a window that is gone).
int scale_factor_of(Window& window);

// An input stream of `length` bytes of `fd` from `offset`; owns `fd`.
GInputStream* bounded_file_stream_new(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace framework
