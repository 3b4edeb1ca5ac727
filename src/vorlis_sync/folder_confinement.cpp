/*
 * Decides whether a folder may be removed recursively by comparing canonical paths; a relative
 * folder or one that cannot be resolved is refused.
 */
#include "vorlis_sync/folder_confinement.h"

#include <algorithm>

#include "config/recording_preferences.h"

namespace quorvel::vorlis_sync {

namespace fs = std::filesystem;

std::vector<fs::path> removable_folder_roots(const framework::AppHandle& app, const platform::Paths& paths) {
  std::vector<fs::path> roots = {config::default_recordings_folder(paths)};
  auto save_folder = config::load_recording_preferences(app, paths).save_folder;
  if (!save_folder.empty()) roots.push_back(std::move(save_folder));
  if (!app.config().app_data_dir.empty()) roots.push_back(app.config().app_data_dir);
  return roots;
}

bool folder_inside_roots(const fs::path& folder, const std::vector<fs::path>& roots) {
  std::error_code ec;
  if (!folder.is_absolute()) return false;
  // Tested before canonical, which would follow the link and hide it.
  if (fs::symlink_status(folder, ec).type() == fs::file_type::symlink || ec) return false;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return false;
  for (const auto& root : roots) {
    if (root.empty() || !root.is_absolute()) continue;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) continue;
    // Compares whole components, not characters: root /data/rec covers /data/rec/m1 but not
    // /data/rec2/m1, and /data/rec itself has nothing left over, so it is refused.
    auto [root_end, real_it] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    // Every component of the root matched and at least one more follows.
    if (root_end == real_root.end() && real_it != real.end() && !real_it->empty()) return true;
  }
  return false;
}

}  // namespace quorvel::vorlis_sync
