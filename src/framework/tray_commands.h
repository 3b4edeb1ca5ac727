// The tray plugin's commands. A page's own icon (plugin:tray|new) is one
// more tray icon of the application, shown on the desktop as its own
// StatusNotifierItem; the page changes it by resource id and may remove it.
// The program's own icon can be looked up and given a tooltip, but its menu
// and its existence stay the program's.
//
// Icons come as RGBA pixels ({"rgba": [...], "width": w, "height": h}), as
// the bytes of a PNG or ICO file, or as the path of one; a file icon is
// written into the icon's folder for files (set_temp_dir_path; by default
// a folder of the application under the user's runtime folder), which the
// desktop reads.
#pragma once

#include "framework/plugin_commands.h"

namespace quorvel::framework {

PluginCommands tray_commands();

}  // namespace quorvel::framework
