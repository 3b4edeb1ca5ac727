// The plugins that come with the framework itself (application, events,
// images, menus, paths, resources, tray, web views, windows). They count as
// registered; of their commands the window's title pair is served, and any
// other answers "not found".
#pragma once

#include <string_view>

#include "framework/app.h"

namespace quorvel::framework {

bool is_builtin_plugin(std::string_view name);

// Handles the command of a built-in plugin (invoke.command is the part after
// '|'); false when the plugin has no such command.
bool invoke_builtin_plugin(const AppHandle& app, std::string_view plugin, Invoke& invoke);

}  // namespace quorvel::framework
