#include "framework/plugins/store.h"

namespace quorvel::framework::plugins {
namespace {

struct StorePluginState {
  std::shared_ptr<const platform::Paths> paths;  // kept alive for the registry
  std::shared_ptr<platform::StoreRegistry> registry;
};

}  // namespace

Plugin store_plugin(std::shared_ptr<const platform::Paths> paths) {
  Plugin plugin;
  plugin.name = kStorePluginName;
  plugin.setup = [paths](AppHandle app) -> Status {
    std::shared_ptr<const platform::Paths> resolver = paths;
    if (!resolver && !app.config().app_data_dir.empty()) {
      auto fixed = std::make_shared<platform::FixedPaths>();
      fixed->app_data = app.config().app_data_dir;
      resolver = fixed;
    }
    if (!resolver) {
      resolver = std::shared_ptr<const platform::Paths>(&platform::system_paths(),
                                                        [](const platform::Paths*) {});
    }
    app.manage(StorePluginState{resolver, std::make_shared<platform::StoreRegistry>(*resolver)});
    return Ok();
  };
  return plugin;
}

Result<std::shared_ptr<platform::Store>> open_store(const AppHandle& app, std::string_view name) {
  auto state = app.try_state<StorePluginState>();
  if (!state) return Err("the store plugin is not registered");
  return state->registry->open_store(name);
}

}  // namespace quorvel::framework::plugins
