// The update plug-in: registered with its settings, and nothing more. This
// edition is updated through its own installer, so the plug-in offers the
// page no command and never fetches anything.
#include "framework/platform_plugins.hpp"

namespace framework {
namespace {

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(nlohmann::json settings) : settings_(std::move(settings)) {}
  std::string name() const override { return "updater"; }

  base::Status initialize(PluginRegistrar&) override {
    if (!settings_.is_object()) return base::fail("the updater settings must be a JSON object");
    if (auto key = settings_.find("pubkey"); key != settings_.end() && !key->is_string())
      return base::fail("the updater's public key must be a string");
    if (auto endpoints = settings_.find("endpoints"); endpoints != settings_.end() && !endpoints->is_array())
      return base::fail("the updater's endpoints must be a list");
    return {};
  }

 private:
  nlohmann::json settings_;
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin(nlohmann::json settings) {
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}

}  // namespace framework
