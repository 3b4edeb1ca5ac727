#include "database/setup.h"

#include "base/log.h"
#include "base/runtime.h"
#include "database/commands.h"
#include "database/repositories/setting.h"

namespace quorvel::database {

namespace {
constexpr std::string_view kSetupTarget = "app_lib::database::setup";
}

Status initialize_database_on_startup(const framework::AppHandle& app, const StartupSettings& settings) {
  const auto folder = app_data_dir(app);
  if (!folder) return Err(folder.error().text());
  // Half-made files of a stopped first launch may hold a full copy of the
  // legacy file, keys included.
  remove_unfinished_files(*folder);
  if (!is_first_launch(*folder)) {
    auto manager = DatabaseManager::open(*folder, settings.database);
    // The manager has logged the details already.
    if (!manager) return Errf("Failed to initialize database manager: {}", manager.error().text());
    // Keys an older version left in the clear go to the credential store.
    if (auto moved = move_plaintext_secrets(manager->pool()); !moved) {
      log::warn(kSetupTarget, "Could not move stored API keys into the credential store: {}", moved.error().text());
    }
    // A first launch stopped right after the database got its name may have
    // left the copy it was made from with its keys.
    clear_legacy_copy_secrets(*folder);
    app.manage(AppState{std::move(*manager)});
    log::info(kSetupTarget, "Database initialized successfully");
    return Ok();
  }
  log::info(kSetupTarget, "First launch detected - will notify window when ready");
  // Detached: nothing waits for it. Without it the page never hears that it
  // must make the database, so a notice that cannot start fails the start-up.
  auto started =
      runtime::start_detached([app, delay = settings.first_launch_delay] { emit_first_launch_detected(app, delay); });
  if (!started) return Errf("Failed to start the first-launch notice: {}", started.error());
  return Ok();
}

void emit_first_launch_detected(framework::AppHandle app, std::chrono::milliseconds delay) {
  runtime::sleep_for(delay);
  if (auto sent = app.emit("first-launch-detected", "null"); !sent) {
    log::error(kSetupTarget, "Failed to emit first-launch-detected event: {}", sent.error());
    return;
  }
  log::info(kSetupTarget, "Emitted first-launch-detected after delay");
}

}  // namespace quorvel::database
