// The built-in "app" group: who the application is. Listeners for
// application-level events (a mobile notion) are not supported here.
#include "framework/gtk_internal.hpp"
#include "framework/plugin_args.hpp"

namespace framework {
namespace {

class AppPlugin final : public Plugin {
 public:
  std::string name() const override { return "app"; }

  base::Status initialize(PluginRegistrar& r) override {
    const AppConfig& config = r.app().config();
    auto fixed = [&r](const char* command, Json value) {
      r.command(command, [value = std::move(value)](Invocation call) { call.responder.resolve(value); });
    };
    fixed("name", config.product_name);
    fixed("version", config.version);
    fixed("identifier", config.identifier);
    fixed("framework_version", std::string(framework_version));
    // Not from a package format this host recognises.
    fixed("bundle_type", nullptr);
    fixed("supports_multiple_windows", true);
    r.unsupported("register_listener");
    r.unsupported("remove_listener");
    return {};
  }
};

// A group whose commands this platform does not serve at all.
class UnsupportedGroup final : public Plugin {
 public:
  UnsupportedGroup(std::string group, std::vector<const char*> commands)
      : group_(std::move(group)), commands_(std::move(commands)) {}
  std::string name() const override { return group_; }
  base::Status initialize(PluginRegistrar& r) override {
    for (const char* command : commands_) r.unsupported(command);
    return {};
  }

 private:
  std::string group_;
  std::vector<const char*> commands_;
};

}  // namespace

std::unique_ptr<Plugin> make_app_plugin() { return std::make_unique<AppPlugin>(); }

// Images, menus built by pages, tray icons and the resource table behind
// them: the pages do not use them, and this host does not offer them.
std::vector<std::unique_ptr<Plugin>> make_unsupported_plugins() {
  std::vector<std::unique_ptr<Plugin>> groups;
  groups.push_back(std::make_unique<UnsupportedGroup>(
      "image", std::vector<const char*>{"from_bytes", "from_path", "new", "rgba", "size"}));
  groups.push_back(std::make_unique<UnsupportedGroup>(
      "menu", std::vector<const char*>{"append", "create_default", "get", "insert", "is_checked", "is_enabled",
                                       "items", "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                                       "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                                       "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                                       "set_text", "text"}));
  groups.push_back(std::make_unique<UnsupportedGroup>(
      "tray", std::vector<const char*>{"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                       "set_icon_templated", "set_icon_with_as_template", "set_menu",
                                       "set_native_icon", "set_show_menu_on_left_click",
                                       "set_show_menu_on_right_click", "set_temp_dir_path", "set_title",
                                       "set_tooltip", "set_visible", "show_menu"}));
  groups.push_back(std::make_unique<UnsupportedGroup>("resources", std::vector<const char*>{"close"}));
  return groups;
}

}  // namespace framework
