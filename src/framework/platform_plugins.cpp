/*
 * Creates one file-system scope, shares it with the fs, dialog and scope-persistence plug-ins,
 * publishes it and the dialogs as managed states, then registers all four plug-ins in order.
 */
#include "framework/platform_plugins.hpp"

namespace framework {

void register_platform_plugins(Builder& builder, const std::filesystem::path& data_folder,
                               nlohmann::json updater_settings, std::shared_ptr<Dialogs> dialogs) {
  auto scope = std::make_shared<FsScope>();
  builder.manage<FsScope>(scope);
  builder.manage<Dialogs>(dialogs);
  builder.plugin(make_fs_plugin(scope))
      .plugin(make_dialog_plugin(dialogs, scope))
      .plugin(make_scope_persistence_plugin(scope, data_folder))
      .plugin(make_updater_plugin(std::move(updater_settings)));
}

}  // namespace framework
