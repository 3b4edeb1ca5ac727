// Where a folder named by a stored row, the front end or the cloud may be
// removed recursively: only inside the recordings folder, the stored
// save_folder or the application data folder, after resolving links and
// "..", and never one of those roots itself.
#pragma once

#include <filesystem>
#include <vector>

#include "framework/app.h"
#include "platform/paths.h"

namespace quorvel::vorlis_sync {

// default_recordings_folder, the stored save_folder and the application data
// folder, as configured (not yet resolved).
std::vector<std::filesystem::path> removable_folder_roots(const framework::AppHandle& app,
                                                          const platform::Paths& paths);

// True when `folder` exists, is no symbolic link itself, and its canonical
// path lies strictly below the canonical path of one of the roots (roots
// that do not exist are skipped).
bool folder_inside_roots(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& roots);

}  // namespace quorvel::vorlis_sync
