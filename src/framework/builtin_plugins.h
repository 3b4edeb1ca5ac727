// The plugins that come with the framework itself (application, events,
// images, menus, paths, resources, tray, web views, windows). They count as
// registered. Their commands are answered from the application's own state;
// those that need a visible desktop window (or a mobile platform) answer a
// clear "not supported" error.
#pragma once

#include <string_view>

#include "framework/app.h"

namespace quorvel::framework {

bool is_builtin_plugin(std::string_view name);

// Handles the command of a built-in plugin (invoke.command is the part after
// '|'); false when the plugin has no such command.
bool invoke_builtin_plugin(const AppHandle& app, std::string_view plugin, Invoke& invoke);

}  // namespace quorvel::framework
