/*
 * Builds each window: a GTK toplevel holding one WebKit view that shares the application's web
 * context. The bridge script is injected only into interface pages. The window's label is stored
 * as object data on both the view and the toplevel, so `window_label_of` and `toplevel_window` can
 * find it again. Signal handlers get the raw `Window*` and forward GTK and WebKit events to
 * `app->raise`. `close` and `destroy` post to the UI thread and look the window up again by id, so
 * they stay harmless once the window or the app is gone.
 */
#include "framework/window.hpp"

#include <algorithm>
#include <cstring>

#include "framework/app_origin.hpp"
#include "framework/bridge_script.hpp"
#include "framework/gtk_internal.hpp"
#include "framework/ui_thread.hpp"

namespace framework {
namespace {

constexpr const char* label_key = "brevimark-window-label";

Window* self_of(gpointer data) { return static_cast<Window*>(data); }
// The URL of the page a view last committed: a caller is judged by the page
// that runs, not by one it is navigating to.
constexpr const char* committed_key = "brevimark-committed-url";
// A navigation the host itself asked for, allowed wherever it goes.
constexpr const char* host_navigation_key = "brevimark-host-navigation";

bool schemes_staying_inside(std::string_view uri) {
  return uri.starts_with("about:") || uri.starts_with("data:") || uri.starts_with("blob:");
}

bool for_the_desktop_browser(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

// Pages never leave the interface: a link to the web opens in the desktop's
// browser, anything else outside the interface origin is ignored. WebKit
// itself keeps pages from opening data: documents at the top.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Response decisions go to WebKit's default handling; only navigations and new-window requests
  // are judged here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = target ? target : "";
  auto* asked = static_cast<const char*>(g_object_get_data(G_OBJECT(view), host_navigation_key));
  // New-window actions skip both allow checks below, so they are always ignored here; a web link
  // among them still goes to the desktop browser.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // The host's mark is cleared on its first match, so it lets exactly one navigation through. A
    // later page navigation to the same URI is judged like any other.
    if (asked && uri == asked) {
      g_object_set_data(G_OBJECT(view), host_navigation_key, nullptr);
      return FALSE;
    }
    if (app_origin::trusted(uri) || schemes_staying_inside(uri)) return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  if (for_the_desktop_browser(uri)) {
    auto& w = self_of(data)->impl();
    // `open_external` may be unset; the navigation is then simply dropped.
    if (w.app->config.open_external) w.app->config.open_external(uri);
  }
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  Window& window = *self_of(data);
  WindowEvent event{WindowEvent::Kind::close_requested};
  window.impl().app->raise(window, event);
  // The event's listeners decide: a prevented close keeps the window, otherwise GTK goes on to
  // destroy it and `on_destroy` tells the app.
  return event.close_prevented() ? TRUE : FALSE;  // FALSE: GTK destroys it
}

void on_destroy(GtkWidget*, gpointer data) {
  Window& window = *self_of(data);
  window.impl().app->window_destroyed(window);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  Window& window = *self_of(data);
  window.impl().focused = true;
  WindowEvent event{WindowEvent::Kind::focused};
  window.impl().app->raise(window, event);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  Window& window = *self_of(data);
  window.impl().focused = false;
  WindowEvent event{WindowEvent::Kind::unfocused};
  window.impl().app->raise(window, event);
  return FALSE;
}

// The cached position and size let only real changes raise events. For example, a move from
// (10,10) to (40,10) at an unchanged size raises `moved` alone.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  Window& window = *self_of(data);
  auto& w = window.impl();
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  if (x != w.x || y != w.y) {
    w.x = x, w.y = y;
    WindowEvent event{WindowEvent::Kind::moved};
    event.x = x, event.y = y;
    w.app->raise(window, event);
  }
  if (width != w.width || height != w.height) {
    w.width = width, w.height = height;
    WindowEvent event{WindowEvent::Kind::resized};
    event.width = width, event.height = height;
    w.app->raise(window, event);
  }
  return FALSE;
}

// Only records the flags for `is_fullscreen` and the minimized state; no event is raised.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& w = self_of(data)->impl();
  w.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  w.minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // A new document has no listeners until its script asks again.
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    // Stored on the view so `committed_url_of` judges a caller by this page even while a later
    // navigation is pending.
    g_object_set_data_full(G_OBJECT(view), committed_key, g_strdup(uri ? uri : ""), g_free);
    auto& w = self_of(data)->impl();
    w.app->listeners.forget_window(w.label);
  }
}

// A crashed web process takes its page's listeners with it, so they are dropped just as for a new
// document.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto& w = self_of(data)->impl();
  w.app->listeners.forget_window(w.label);
}

// Native file drops (file_drop on): the host takes files dropped from
// another program and the page never sees that drop. A drag that started
// inside the program goes on to the web view as a page's own drag.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!takes_file_drop(gtk_drag_get_source_widget(context))) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!takes_file_drop(gtk_drag_get_source_widget(context))) return FALSE;
  // Asks for the dropped files as a URI list; the answer arrives in `on_drag_data_received`.
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  if (!takes_file_drop(gtk_drag_get_source_widget(context))) return;
  // Stopping emission here keeps the web view's own handler from seeing this external drop.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  Window& window = *self_of(data);
  WindowEvent event{WindowEvent::Kind::files_dropped};
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri; ++uri) {
      // URIs that are not local files are skipped: `g_filename_from_uri` gives no path for an
      // `https:` URI.
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        event.paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  // The drop counts as a success only when at least one path came through, and only then is
  // `files_dropped` raised.
  gtk_drag_finish(context, !event.paths.empty(), FALSE, time);
  if (!event.paths.empty()) window.impl().app->raise(window, event);
}

void show_window(Window::Impl& w) {
  if (!w.window) return;
  gtk_widget_show_all(w.window);
  // Without the focus option the window appears but is not raised over others.
  if (w.options.focus) gtk_window_present(GTK_WINDOW(w.window));
}

}  // namespace

// GTK reports no source widget for a drag that started in another program, so only those are taken
// as file drops.
bool takes_file_drop(const GtkWidget* drag_source) { return drag_source == nullptr; }

std::unique_ptr<Window> make_window(Application::Impl& app, std::uint64_t id, WindowOptions options) {
  auto impl = std::make_unique<Window::Impl>();
  impl->app = &app;
  impl->id = id;
  impl->label = options.label;
  impl->options = std::move(options);
  auto window = std::make_unique<Window>(std::move(impl));
  auto& w = window->impl();
  const auto& o = w.options;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Without a media server the bridge gets an empty base.
  std::string bridge = bridge_script(w.label, app.media ? app.media->base() : std::string());
  // Only documents of the interface get the bridge (and the media server's
  // token in it).
  const gchar* interface_pages[] = {"brevimark://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, interface_pages,
                                                    nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context, "user-content-manager",
                                        content, nullptr));
  g_object_unref(content);
  // The view's copy serves `window_label_of`; the toplevel's copy serves `toplevel_window`.
  g_object_set_data_full(G_OBJECT(w.view), label_key, g_strdup(w.label.c_str()), g_free);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_set_data_full(G_OBJECT(w.window), label_key, g_strdup(w.label.c_str()), g_free);
  GtkWindow* gtk_window = GTK_WINDOW(w.window);
  gtk_window_set_title(gtk_window, o.title.c_str());
  gtk_window_set_default_size(gtk_window, o.width, o.height);
  gtk_window_set_resizable(gtk_window, o.resizable);
  gtk_window_set_decorated(gtk_window, o.decorations);
  gtk_window_set_keep_above(gtk_window, o.always_on_top);
  gtk_window_set_focus_on_map(gtk_window, o.focus);
  if (o.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  // `window_options` only lets both coordinates through together, and both are checked again here
  // before moving.
  if (o.x && o.y) gtk_window_move(gtk_window, *o.x, *o.y);
  if (o.maximized) gtk_window_maximize(gtk_window);
  if (o.fullscreen) gtk_window_fullscreen(gtk_window);
  attach_content(app, w);

  // Every handler gets this raw pointer. The destructor disconnects all handlers keyed by it
  // before the widget goes, so none runs on a freed `Window`.
  Window* self = window.get();
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), self);
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), self);
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus_in), self);
  g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus_out), self);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), self);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), self);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), self);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), self);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), self);
  // Each view gets the message transport, so calls from any window reach `on_user_message`.
  attach_transport(app, w.view);
  if (o.file_drop) {
    g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), self);
    g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), self);
    g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data_received), self);
  }

  // This first load sets no host mark, so it passes `on_decide_policy` only as an interface page
  // or an about:, data: or blob: URI.
  webkit_web_view_load_uri(w.view, window_page_url(o.url).c_str());
  gtk_widget_show(GTK_WIDGET(w.view));
  if (o.visible) show_window(w);
  return window;
}

// The label of the window whose web view made a request; empty for a view
// that is not one of ours.
std::string window_label_of(WebKitWebView* view) {
  // A null view or a view without the label key gives an empty string.
  auto* label = static_cast<const char*>(view ? g_object_get_data(G_OBJECT(view), label_key) : nullptr);
  return label ? label : "";
}

std::string committed_url_of(WebKitWebView* view) {
  auto* url = static_cast<const char*>(view ? g_object_get_data(G_OBJECT(view), committed_key) : nullptr);
  return url ? url : "";
}

GtkWindow* toplevel_window(std::string_view label) {
  // An empty label matches nothing, so unlabeled toplevels are never returned.
  if (label.empty()) return nullptr;
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item && !found; item = item->next) {
    auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(item->data), label_key));
    if (own && label == own) found = GTK_WINDOW(item->data);
  }
  // Only the list is freed; the windows in it were not given extra references.
  g_list_free(toplevels);
  return found;
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Window::~Window() {
  // Setting `destroyed` and clearing `window` first means the later methods see the window as
  // gone. Disconnecting before `gtk_widget_destroy` keeps `on_destroy` from reporting a `Window`
  // that is already being torn down.
  if (impl_ && !impl_->destroyed && impl_->window) {
    impl_->destroyed = true;
    GtkWidget* widget = std::exchange(impl_->window, nullptr);
    g_signal_handlers_disconnect_by_data(widget, this);
    if (impl_->view) g_signal_handlers_disconnect_by_data(impl_->view, this);
    gtk_widget_destroy(widget);
  }
}

const std::string& Window::label() const { return impl_->label; }

std::string Window::url() const {
  const char* uri = impl_->view ? webkit_web_view_get_uri(impl_->view) : nullptr;
  return uri ? uri : "";
}

void Window::show() { show_window(*impl_); }

void Window::hide() {
  if (impl_->window) gtk_widget_hide(impl_->window);
}

void Window::focus() {
  if (!impl_->window) return;
  if (!gtk_widget_get_visible(impl_->window)) gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void Window::close() {
  // Looked up by id through a weak app pointer, so a window or app that is gone by the time the
  // task runs makes this a no-op.
  ui::post([weak = impl_->app->weak_from_this(), id = impl_->id] {
    auto app = weak.lock();
    Window* window = app ? app->find(id) : nullptr;
    if (!window || !window->impl_->window) return;
    WindowEvent event{WindowEvent::Kind::close_requested};
    app->raise(*window, event);
    // The window is checked again because a listener of `close_requested` may already have
    // destroyed it.
    if (!event.close_prevented() && window->impl_->window) gtk_widget_destroy(window->impl_->window);
  });
}

void Window::destroy() {
  // Unlike `close`, no `close_requested` is raised, so no listener can prevent this.
  ui::post([weak = impl_->app->weak_from_this(), id = impl_->id] {
    auto app = weak.lock();
    Window* window = app ? app->find(id) : nullptr;
    if (window && window->impl_->window) gtk_widget_destroy(window->impl_->window);
  });
}

bool Window::is_visible() const { return impl_->window && gtk_widget_get_visible(impl_->window); }

bool Window::is_focused() const {
  // Asks GTK for the active state rather than reading the `focused` field that the focus handlers
  // keep.
  return impl_->window && gtk_window_is_active(GTK_WINDOW(impl_->window));
}

bool Window::is_fullscreen() const { return impl_->fullscreen; }

void Window::set_title(const std::string& title) {
  if (impl_->window) gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
}

void Window::set_fullscreen(bool on) {
  if (!impl_->window) return;
  if (on) gtk_window_fullscreen(GTK_WINDOW(impl_->window));
  else gtk_window_unfullscreen(GTK_WINDOW(impl_->window));
}

void Window::set_decorations(bool on) {
  if (impl_->window) gtk_window_set_decorated(GTK_WINDOW(impl_->window), on);
}

void Window::set_size(int width, int height) {
  if (impl_->window) gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

void Window::set_position(int x, int y) {
  if (impl_->window) gtk_window_move(GTK_WINDOW(impl_->window), x, y);
}

void Window::load_url(const std::string& url) {
  if (!impl_->view) return;
  std::string target = window_page_url(url);
  // The mark is set before the load so that `on_decide_policy` lets this exact target through
  // once, wherever it points.
  g_object_set_data_full(G_OBJECT(impl_->view), host_navigation_key, g_strdup(target.c_str()), g_free);
  webkit_web_view_load_uri(impl_->view, target.c_str());
}

void Window::evaluate_script(const std::string& script, std::function<void(base::Result<std::string>)> done) {
  if (!impl_->view) {
    if (done) done(base::fail("the window is gone"));
    return;
  }
  // Heap-allocated so it outlives this call; the async callback takes ownership through a
  // `unique_ptr`. It is null when no `done` was given, and the result is then just released.
  auto* callback = done ? new std::function<void(base::Result<std::string>)>(std::move(done)) : nullptr;
  webkit_web_view_evaluate_javascript(
      impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(base::Result<std::string>)>> callback(
            static_cast<std::function<void(base::Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!callback) {
          if (error) g_error_free(error);
          if (value) g_object_unref(value);
          return;
        }
        if (error) {
          std::string message = error->message;
          g_error_free(error);
          (*callback)(base::fail(message));
          return;
        }
        // An undefined result, or one that `jsc_value_to_json` cannot render, reaches the caller
        // as `"null"`. For example, evaluating `1+1` gives `"2"`.
        std::string json = "null";
        if (value && !jsc_value_is_undefined(value)) {
          if (gchar* text = jsc_value_to_json(value, 0)) {
            json = text;
            g_free(text);
          }
        }
        if (value) g_object_unref(value);
        (*callback)(std::move(json));
      },
      callback);
}

void Window::snapshot(std::function<void(SnapshotResult)> done) {
  if (!impl_->view) {
    done(std::unexpected(SnapshotFailure::no_image));
    return;
  }
  using Done = std::function<void(SnapshotResult)>;
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Owns the `done` handed over below, so it is freed on every path out of this callback.
        std::unique_ptr<Done> callback(static_cast<Done*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // The error's text is not used; whether a surface came back decides the outcome.
        if (error) g_error_free(error);
        if (!surface) {
          (*callback)(std::unexpected(SnapshotFailure::no_image));
          return;
        }
        std::string png;
        // Cairo writes the PNG in chunks; each chunk is appended to `png`, and every append
        // reports success.
        auto status = cairo_surface_write_to_png_stream(
            surface,
            [](void* closure, const unsigned char* bytes, unsigned int length) {
              static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
              return CAIRO_STATUS_SUCCESS;
            },
            &png);
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) (*callback)(std::unexpected(SnapshotFailure::not_encoded));
        else (*callback)(std::move(png));
      },
      new Done(std::move(done)));
}

PixelSize Window::inner_size_physical() const {
  if (!impl_->view) return {};
  GtkWidget* widget = GTK_WIDGET(impl_->view);
  // A scale below 1 is treated as 1 and negative allocations as 0. For example, an 800×600 view at
  // scale 2 gives 1600×1200.
  auto scale = static_cast<std::uint64_t>(std::max(1, gtk_widget_get_scale_factor(widget)));
  auto width = std::max(0, gtk_widget_get_allocated_width(widget));
  auto height = std::max(0, gtk_widget_get_allocated_height(widget));
  return {static_cast<std::uint64_t>(width) * scale, static_cast<std::uint64_t>(height) * scale};
}

bool Window::lower() {
  if (!impl_->window || impl_->destroyed) return false;
  GdkWindow* native = gtk_widget_get_window(impl_->window);
  // A window that was never realized has no GDK window to lower, so the call reports false.
  if (!native) return false;
  gdk_window_lower(native);
  return true;
}

}  // namespace framework
