#include "database/commands.h"

#include <mutex>
#include <system_error>

#include "base/format.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "database/manager.h"
#include "database/repositories/setting.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/regular_file.h"

namespace quorvel::database {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommandsTarget = "app_lib::database::commands";
constexpr std::string_view kInitializedEvent = "database-initialized";

// The two initialising commands run one at a time, so that a second call
// finds the AppState of the first instead of opening the file again.
std::mutex& first_launch_lock() {
  static std::mutex lock;
  return lock;
}

std::string text_of(const fs::path& path) { return platform::path_text_lossy(path); }

bool is_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec)) && !ec;
}

DbResult<void> ensure_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(fs::status(folder, ec))) return {};
  if (auto made = platform::create_private_folder(folder); !made) return DbErr(DbError::io(made.error()));
  return {};
}

// Keys an older file holds in the clear go to the credential store.
void move_secrets(const Pool& pool) {
  if (auto moved = move_plaintext_secrets(pool); !moved) {
    log::warn(kCommandsTarget, "Could not move stored API keys into the credential store: {}", moved.error().text());
  }
}

// A legacy file that is no sound database is moved aside (never deleted:
// it may be all the user has), so that starting fresh does not stumble on
// it again and again. What is not a regular file is not touched: making
// the database refuses it by name.
void set_aside_broken_legacy(const fs::path& legacy) {
  std::error_code ec;
  if (!fs::is_regular_file(legacy, ec)) return;
  auto checked = check_sqlite_file(legacy);
  if (checked) return;
  fs::path target(legacy.native() + ".broken");
  for (int n = 2; fs::exists(fs::symlink_status(target)); ++n) target = legacy.native() + "." + std::to_string(n) + ".broken";
  fs::rename(legacy, target, ec);
  if (ec) {
    log::warn(kCommandsTarget, "Failed to move the unusable legacy database {} aside: {}", text_of(legacy),
              ec.message());
    return;
  }
  log::warn(kCommandsTarget, "Moved the unusable legacy database {} to {}: {}", text_of(legacy), text_of(target),
            checked.error().text());
}

Status emit_initialized(const framework::AppHandle& app) {
  if (auto sent = app.emit(kInitializedEvent, "null"); !sent) {
    return Errf("Failed to emit database-initialized event: {}", sent.error());
  }
  return Ok();
}

// Defaults go only into rows that do not exist yet. Each failure is logged;
// the first is answered.
DbResult<void> write_default_settings(const Pool& pool) {
  DbResult<void> outcome;
  if (auto written = save_default_model_config(pool, "vorlis", "vorlis", "large-v3"); !written) {
    log::error(kCommandsTarget, "Failed to set default summary model config: {}", written.error().text());
    outcome = std::move(written);
  }
  if (auto written = save_default_transcript_config(pool, "parakeet", "parakeet-tdt-0.6b-v3-int8"); !written) {
    log::error(kCommandsTarget, "Failed to set default transcription model config: {}", written.error().text());
    if (outcome) outcome = std::move(written);
  }
  return outcome;
}

// What a database made by a first-launch command holds before it gets its
// real name: no key in the clear, and for a fresh start the default rows.
DatabaseSettings first_launch_settings(bool with_defaults) {
  DatabaseSettings settings;
  settings.prepare_new_file = [with_defaults](const Pool& pool) -> DbResult<void> {
    if (with_defaults) TRY(write_default_settings(pool));
    move_secrets(pool);
    return {};
  };
  return settings;
}

// Opens the database of the folder, making it when missing; then the legacy
// copy it was made from keeps no key in the clear.
DbResult<DatabaseManager> open_first_launch_database(const framework::AppHandle& app, bool with_defaults) {
  const fs::path folder = TRY(app_data_dir(app));
  const bool made = is_first_launch(folder);
  auto manager = TRY(open_app_database(app, first_launch_settings(with_defaults)));
  if (made) clear_legacy_copy_secrets(folder);
  return manager;
}

}  // namespace

// Once the database was made from the legacy copy in the folder, its keys
// are in the store (or, when the store refused them, in the database), so
// the copy need not keep them in the clear.
void clear_legacy_copy_secrets(const fs::path& app_data_dir) {
  const fs::path legacy = app_data_dir / kLegacyFileName;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(legacy, ec))) return;
  if (auto cleared = clear_plaintext_secrets(legacy); !cleared) {
    log::warn(kCommandsTarget, "Could not clear the API keys of {}: {}", text_of(legacy), cleared.error().text());
  }
}

// ---- first launch ----

Result<bool> check_first_launch(framework::AppHandle app) {
  auto first = is_first_launch(app);
  if (!first) return Errf("Failed to get app data dir: {}", first.error().text());
  return *first;
}

Status initialize_fresh_database(framework::AppHandle app) {
  std::lock_guard lock(first_launch_lock());
  log::info(kCommandsTarget, "Initializing fresh database");
  auto state = app.try_state<AppState>();
  if (!state) {
    auto manager = [&]() -> DbResult<DatabaseManager> {
      const fs::path folder = TRY(app_data_dir(app));
      if (is_first_launch(folder)) set_aside_broken_legacy(folder / kLegacyFileName);
      return open_first_launch_database(app, true);
    }();
    if (!manager) {
      log::error(kCommandsTarget, "Failed to initialize fresh database: {}", manager.error().text());
      return Errf("Failed to initialize database: {}", manager.error().text());
    }
    move_secrets(manager->pool());
    app.manage(AppState{std::move(*manager)});
    state = app.try_state<AppState>();
  }
  // Also after an earlier call: a row that call could not write is written now.
  if (auto written = write_default_settings(state->db_manager.pool()); !written) {
    return Errf("Failed to initialize database: {}", written.error().text());
  }
  log::info(kCommandsTarget, "Fresh database initialized successfully with default models");
  return emit_initialized(app);
}

DbResult<void> check_sqlite_file(const fs::path& path) {
  // Only a regular file is read, and SQLite opens nothing else: a named pipe
  // would hold the open for ever.
  if (auto problem = platform::regular_file_problem(path)) return DbErr(DbError::io(*problem));
  auto header = platform::read_regular_file_prefix(path, 16);
  if (!header) return DbErr(DbError::io(header.error()));
  if (*header != std::string_view("SQLite format 3\0", 16)) {
    return DbErr(DbError::invalid_data("the file is not an SQLite database"));
  }

  auto conn = TRY(open_for_reading(path));
  auto verdict = TRY(conn->query_all<std::string>("PRAGMA quick_check"));
  if (verdict.size() != 1 || verdict[0] != "ok") {
    return DbErr(DbError::invalid_data(
        quorvel::format("the database failed its integrity check: {}", verdict.empty() ? "no answer" : verdict[0])));
  }
  return {};
}

DbResult<DatabaseManager> import_legacy_database(const framework::AppHandle& app, const fs::path& source) {
  const fs::path folder = TRY(app_data_dir(app));
  TRY(ensure_folder(folder));
  const fs::path target = folder / kLegacyFileName;
  log::info(kManagerTarget, "Copying legacy database from {} to {}", text_of(source), text_of(target));
  TRY(check_sqlite_file(source));
  // Another program's file is refused before it is copied, with the text the
  // database itself would get.
  TRY(check_database_is_ours(source));

  std::error_code ec;
  const bool same = fs::equivalent(source, target, ec) && !ec;
  if (!same) TRY(copy_database(source, target));
  return open_first_launch_database(app, false);
}

Status import_and_initialize_database(framework::AppHandle app, std::string legacy_db_path) {
  std::lock_guard lock(first_launch_lock());
  log::info(kCommandsTarget, "Starting import of legacy database from: {}", legacy_db_path);
  auto imported = [&]() -> Result<DatabaseManager> {
    TRY(platform::check_path_argument(legacy_db_path));
    const fs::path folder = TRY(app_data_dir(app));
    // Once a database exists the legacy data would not enter it: the import
    // says so rather than answer success for what it did not do.
    if (app.try_state<AppState>() || !is_first_launch(folder)) {
      return Errf("a database exists already ({}), so nothing was imported from {}",
                  text_of(folder / kDatabaseFileName), legacy_db_path);
    }
    return TRY(import_legacy_database(app, fs::path(legacy_db_path)));
  }();
  if (!imported) {
    log::error(kCommandsTarget, "Failed to import legacy database: {}", imported.error());
    return Errf("Failed to import database: {}", imported.error());
  }
  move_secrets(imported->pool());
  app.manage(AppState{std::move(*imported)});
  log::info(kCommandsTarget, "Legacy database imported and initialized successfully");
  return emit_initialized(app);
}

// ---- legacy database detection ----

std::optional<api::LegacyDatabaseCheck> check_homebrew_database(std::string path) {
  log::info(kCommandsTarget, "Checking for Homebrew database at: {}", path);
  if (auto checked = platform::check_path_argument(path); !checked) {
    log::warn(kCommandsTarget, "Refused the Homebrew location: {}", checked.error());
    return std::nullopt;
  }
  if (!is_file(path)) {
    log::info(kCommandsTarget, "No database found at Homebrew location");
    return std::nullopt;
  }
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    log::error(kCommandsTarget, "Failed to read database metadata: {}", ec.message());
    return std::nullopt;
  }
  log::info(kCommandsTarget, "Found Homebrew database: {} ({} bytes)", path, size);
  if (size == 0) {
    log::info(kCommandsTarget, "Database file exists but is empty");
    return std::nullopt;
  }
  return api::LegacyDatabaseCheck{true, static_cast<uint64_t>(size)};
}

Result<std::optional<std::string>> check_default_legacy_database(framework::AppHandle app) {
  auto folder = app_data_dir(app);
  if (!folder) return Errf("Failed to get app data dir: {}", folder.error().text());
  const fs::path candidate = *folder / kLegacyFileName;
  log::info(kCommandsTarget, "Checking for default legacy database at: {}", text_of(candidate));
  if (is_file(candidate)) {
    log::info(kCommandsTarget, "Found default legacy database: {}", text_of(candidate));
    return std::optional<std::string>(text_of(candidate));
  }
  log::info(kCommandsTarget, "No default legacy database found");
  return std::optional<std::string>{};
}

std::optional<std::string> detect_legacy_database(std::string selected_path) {
  log::info(kCommandsTarget, "Detecting legacy database from path: {}", selected_path);
  if (auto checked = platform::check_path_argument(selected_path); !checked) {
    log::warn(kCommandsTarget, "Refused the selected path: {}", checked.error());
    return std::nullopt;
  }
  const fs::path selected(selected_path);
  if (is_file(selected) && selected.extension() == ".db") {
    log::info(kCommandsTarget, "Direct .db file selected: {}", selected_path);
    return selected_path;
  }
  if (is_folder(selected)) {
    const fs::path direct = selected / kLegacyFileName;
    if (is_file(direct)) {
      log::info(kCommandsTarget, "Found database in selected directory: {}", text_of(direct));
      return text_of(direct);
    }
    const fs::path backend = selected / "backend" / kLegacyFileName;
    if (is_file(backend)) {
      log::info(kCommandsTarget, "Found database in backend subdirectory: {}", text_of(backend));
      return text_of(backend);
    }
  }
  log::info(kCommandsTarget, "No legacy database found at path: {}", selected_path);
  return std::nullopt;
}

std::optional<std::string> select_legacy_database_path(framework::AppHandle) {
  return select_legacy_database_path_with(platform::system_dialogs());
}

std::optional<std::string> select_legacy_database_path_with(platform::Dialogs& dialogs) {
  log::info(kCommandsTarget, "Opening dialog to select legacy database location");
  auto picked = dialogs.pick_file({platform::FileFilter{"Database Files", {"db"}}});
  if (!picked) {
    // Nothing was chosen: the front end sees the same as a cancel.
    log::warn(kCommandsTarget, "File dialog failed: {}", picked.error());
    return std::nullopt;
  }
  if (!*picked) {
    log::info(kCommandsTarget, "User cancelled file selection");
    return std::nullopt;
  }
  const std::string text = text_of(**picked);
  log::info(kCommandsTarget, "User selected path: {}", text);
  return text;
}

// ---- database folder and microphone settings ----

Result<std::string> get_database_directory(framework::AppHandle app) {
  auto folder = app_data_dir(app);
  if (!folder) return Errf("Failed to get app data dir: {}", folder.error().text());
  return text_of(*folder);
}

Status open_database_folder(framework::AppHandle app) { return open_database_folder_with(app, platform::system_opener()); }

Status open_database_folder_with(const framework::AppHandle& app, platform::Opener& opener) {
  auto folder = app_data_dir(app);
  if (!folder) return Errf("Failed to get app data dir: {}", folder.error().text());
  if (auto made = ensure_folder(*folder); !made) return Errf("Failed to create directory: {}", made.error().message);
  if (auto opened = opener.open_path(*folder); !opened) return Errf("Failed to open folder: {}", opened.error());
  log::info(kCommandsTarget, "Opened database folder: {}", text_of(*folder));
  return Ok();
}

const std::vector<SoundSettingsProgram>& sound_settings_programs() {
  // Never destroyed, like every table a task may read while the process exits.
  static const NoDestructor<std::vector<SoundSettingsProgram>> programs(std::vector<SoundSettingsProgram>{
      {"gnome-control-center", {"sound"}},
      {"systemsettings", {"kcm_pulseaudio"}},
      {"pavucontrol", {"--tab=4"}},  // the input devices tab
  });
  return *programs;
}

Status open_audio_privacy_settings() { return open_audio_privacy_settings_with(sound_settings_programs()); }

Status open_audio_privacy_settings_with(const std::vector<SoundSettingsProgram>& programs) {
  for (const auto& candidate : programs) {
    auto found = platform::find_program(candidate.program);
    if (!found) continue;
    platform::ProcessOptions options{.program = found->string(), .args = candidate.args};
    // The child is not waited for; dropping it leaves it running.
    auto child = platform::Child::spawn(options);
    if (!child) return Errf("Failed to open microphone settings: {}", child.error());
    log::info(kCommandsTarget, "Opened OS microphone-privacy settings");
    return Ok();
  }
  return Err("Failed to open microphone settings: this desktop has no sound settings program");
}

}  // namespace quorvel::database
