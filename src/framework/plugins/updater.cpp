#include "framework/plugins/updater.h"

namespace quorvel::framework::plugins {
namespace {

struct UpdaterPluginState {
  UpdaterConfig config;
};

}  // namespace

Plugin updater_plugin() {
  Plugin plugin;
  plugin.name = kUpdaterPluginName;
  plugin.setup = [](AppHandle app) -> Status {
    app.manage(UpdaterPluginState{app.config().updater});
    return Ok();
  };
  return plugin;
}

std::optional<UpdaterConfig> updater_config(const AppHandle& app) {
  auto state = app.try_state<UpdaterPluginState>();
  if (!state) return std::nullopt;
  return state->config;
}

}  // namespace quorvel::framework::plugins
