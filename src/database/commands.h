// The IPC command bodies of the database's first launch (create a fresh
// database or import a legacy one), of finding a legacy database, and of the
// database folder and the microphone settings. Each takes what it needs; the
// dispatcher's table supplies the application handle and the arguments.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "database/manager.h"
#include "framework/app.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "records/meeting_data_records.h"

namespace quorvel::database {

// ---- first launch ----

// True while the database file is missing.
Result<bool> check_first_launch(framework::AppHandle app);

// Creates and migrates the database, registers AppState, writes the default
// models into rows that do not exist yet and emits "database-initialized".
// The two initialising commands run one at a time; once AppState is
// registered they open nothing again.
Status initialize_fresh_database(framework::AppHandle app);

// Copies a checked legacy database file to meeting_minutes.db, makes the
// database from it, registers AppState and emits "database-initialized".
// Another program's file is refused untouched; so is every import once a
// database exists, as its data would not enter it.
Status import_and_initialize_database(framework::AppHandle app, std::string legacy_db_path);

// Clears the clear-text keys of the legacy copy in the folder, when there is
// one (a plain file, not a link): once the database exists its keys are in
// the credential store or the database. Cheap when nothing is left to clear;
// a failure is logged.
void clear_legacy_copy_secrets(const std::filesystem::path& app_data_dir);

// The import's database work alone: check, copy, open.
DbResult<DatabaseManager> import_legacy_database(const framework::AppHandle& app,
                                                 const std::filesystem::path& source);

// A file is taken as a database only with the SQLite header and a passing
// quick_check, read with trusted_schema off.
DbResult<void> check_sqlite_file(const std::filesystem::path& path);

// ---- legacy database detection ----

std::optional<api::LegacyDatabaseCheck> check_homebrew_database(std::string path);
Result<std::optional<std::string>> check_default_legacy_database(framework::AppHandle app);
std::optional<std::string> detect_legacy_database(std::string selected_path);
std::optional<std::string> select_legacy_database_path(framework::AppHandle app);
std::optional<std::string> select_legacy_database_path_with(platform::Dialogs& dialogs);

// ---- database folder and microphone settings ----

Result<std::string> get_database_directory(framework::AppHandle app);
Status open_database_folder(framework::AppHandle app);
Status open_database_folder_with(const framework::AppHandle& app, platform::Opener& opener);

// One way of opening the desktop's sound input settings.
struct SoundSettingsProgram {
  std::string program;
  std::vector<std::string> args;
};
// The desktops' sound settings, in the order they are tried.
const std::vector<SoundSettingsProgram>& sound_settings_programs();

Status open_audio_privacy_settings();
// Starts the first program of the list found on PATH, without waiting.
Status open_audio_privacy_settings_with(const std::vector<SoundSettingsProgram>& programs);

}  // namespace quorvel::database
