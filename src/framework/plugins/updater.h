// The updater plugin: carries where release manifests are looked up and the
// public key that packages must be signed with. Checking for and installing
// updates is not offered on this platform.
#pragma once

#include <optional>

#include "framework/app.h"

namespace quorvel::framework::plugins {

inline constexpr const char* kUpdaterPluginName = "updater";

// Takes its settings from the application's configuration.
Plugin updater_plugin();

// The settings the plugin was set up with; none when it is not registered.
std::optional<UpdaterConfig> updater_config(const AppHandle& app);

}  // namespace quorvel::framework::plugins
