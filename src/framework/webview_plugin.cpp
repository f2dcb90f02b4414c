// The built-in "webview" group. Each window here holds one web view with
// the window's own label.
//
//   plugin:webview|create_webview_window {options: {label, url?, title?, width?, height?,
//       x?, y?, center?, fullscreen?, maximized?, decorations?, resizable?, visible?,
//       focus?, alwaysOnTop?, dragDropEnabled?}} -> null
// `url` is a page of the interface origin ("index.html?output=1") or an
// absolute URL; sizes and positions are logical pixels. The page hears
// window_events::created once the window exists. A label in use is refused.
#include <cmath>

#include "framework/gtk_internal.hpp"
#include "framework/plugin_args.hpp"

namespace framework {
namespace {

using nlohmann::json;

// Reads the window description; false after a refusal.
bool window_options(Invocation& call, const json& o, WindowOptions& out) {
  auto label = args::text(call, o, "label");
  if (!label) return false;
  out.label = *label;
  auto url = args::optional_text(call, o, "url");
  if (!url) return false;
  if (*url && !(*url)->empty()) out.url = **url;
  auto title = args::optional_text(call, o, "title");
  if (!title) return false;
  out.title = title->value_or("");

  auto number = [&](const char* key, auto apply) {
    const json* value = args::member(o, key);
    if (!value) return true;
    if (!value->is_number() || !std::isfinite(value->get<double>())) {
      call.responder.reject(refusal::invalid_argument(call.command, std::string("options.") + key, "expected a number"));
      return false;
    }
    apply(static_cast<int>(std::lround(value->get<double>())));
    return true;
  };
  if (!number("width", [&](int v) { out.width = v; }) || !number("height", [&](int v) { out.height = v; }) ||
      !number("x", [&](int v) { out.x = v; }) || !number("y", [&](int v) { out.y = v; }))
    return false;
  if (out.width <= 0 || out.height <= 0) {
    call.responder.reject(refusal::invalid_argument(call.command, "options.width", "expected a positive size"));
    return false;
  }
  if (out.x.has_value() != out.y.has_value()) {
    call.responder.reject(refusal::invalid_argument(call.command, "options.x", "expected both x and y"));
    return false;
  }

  struct Flag {
    const char* key;
    bool* field;
  } flags[] = {{"center", &out.center},           {"fullscreen", &out.fullscreen}, {"maximized", &out.maximized},
               {"decorations", &out.decorations}, {"resizable", &out.resizable},   {"visible", &out.visible},
               {"focus", &out.focus},             {"alwaysOnTop", &out.always_on_top},
               {"dragDropEnabled", &out.file_drop}};
  for (const auto& flag : flags) {
    auto value = args::optional_flag(call, o, flag.key, *flag.field);
    if (!value) return false;
    *flag.field = *value;
  }
  return true;
}

class WebviewPlugin final : public Plugin {
 public:
  std::string name() const override { return "webview"; }

  base::Status initialize(PluginRegistrar& r) override {
    Application& app = r.app();
    r.command("create_webview_window", [&app](Invocation call) {
      auto* a = args::object(call);
      if (!a) return;
      const json* o = args::member(*a, "options");
      if (!o || !o->is_object())
        return call.responder.reject(refusal::invalid_argument(call.command, "options", "expected an object"));
      WindowOptions options;
      if (!window_options(call, *o, options)) return;
      if (app.window(options.label))
        return call.responder.reject("A window labelled " + json(options.label).dump() +
                                     " already exists; destroy it first or choose another label.");
      auto created = app.create_window(std::move(options));
      if (!created) return call.responder.reject("The window could not be created: " + created.error());
      call.responder.resolve(nullptr);
    });
    r.command("get_all_webviews", [&app](Invocation call) {
      Json list = Json::array();
      for (const auto& label : app.window_labels()) list.push_back({{"label", label}, {"windowLabel", label}});
      call.responder.resolve(std::move(list));
    });
    // Where the web view sits in its window, and its size (physical pixels).
    auto view_query = [&r, &app](const char* command, bool position) {
      r.command(command, [&app, position](Invocation call) {
        auto* a = args::object(call);
        if (!a) return;
        auto label = args::optional_text(call, *a, "label");
        if (!label) return;
        std::string name = label->value_or(call.caller.window);
        Window* w = app.window(name);
        if (!w || !w->impl().view)
          return call.responder.reject("There is no web view labelled " + json(name).dump() + ".");
        GtkAllocation box{};
        gtk_widget_get_allocation(GTK_WIDGET(w->impl().view), &box);
        int scale = scale_factor_of(*w);
        if (position) call.responder.resolve({{"x", box.x * scale}, {"y", box.y * scale}});
        else call.responder.resolve({{"width", box.width * scale}, {"height", box.height * scale}});
      });
    };
    view_query("webview_position", true);
    view_query("webview_size", false);
    // The web views offer no developer tools.
    r.unsupported("internal_toggle_devtools");
    return {};
  }
};

}  // namespace

std::unique_ptr<Plugin> make_webview_plugin() { return std::make_unique<WebviewPlugin>(); }

}  // namespace framework
