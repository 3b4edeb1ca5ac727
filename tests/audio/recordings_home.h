// An application with the store plugin over the known folders of a temporary
// home: Music, Documents and the application data folder under one root.
#pragma once

#include <filesystem>
#include <memory>

#include "config/recording_preferences.h"
#include "framework/plugins/store.h"
#include "platform/paths.h"
#include "shell/dispatch_harness.h"
#include "support/temp_dir.h"

namespace quorvel::audio::testing {

struct RecordingsHome {
  quorvel::testing::TempDir root{"recordings-home"};
  std::shared_ptr<platform::FixedPaths> paths =
      std::make_shared<platform::FixedPaths>(platform::FixedPaths::under(root.path()));
  shell::testing::DispatchHarness harness{{framework::plugins::store_plugin(paths)}};

  std::filesystem::path store_file() const { return *paths->app_data / "recording_preferences.json"; }
  std::filesystem::path music_folder() const { return *paths->music / "brannoc-recordings"; }
  config::RecordingPreferences load() const { return config::load_recording_preferences(harness.handle(), *paths); }
};

}  // namespace quorvel::audio::testing
