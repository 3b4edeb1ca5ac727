// The owner of the meeting database: finds the file in the application data
// folder, creates it or takes over the legacy file when it is missing, opens
// the pool, migrates, repairs a damaged write-ahead log once, and at exit
// folds the log back into the file and closes the pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "framework/app.h"

namespace quorvel::database {

// The log target of opening, migrating and copying the database file.
inline constexpr std::string_view kManagerTarget = "app_lib::database::manager";

inline constexpr const char* kDatabaseFileName = "meeting_minutes.sqlite";
inline constexpr const char* kWalFileName = "meeting_minutes.sqlite-wal";
inline constexpr const char* kShmFileName = "meeting_minutes.sqlite-shm";
inline constexpr const char* kLegacyFileName = "meeting_minutes.db";
inline constexpr const char* kRecoverySuffix = ".pre-recovery";

struct DatabaseSettings {
  // Every connection: foreign keys on, busy timeout 5 s, the file's own
  // journal mode, no creation (creating is a step of its own).
  PoolOptions pool;
  // Runs on a new database file, migrated, before it gets its real name:
  // what it does is in the file once the file is found (a crash cannot
  // leave the file without it).
  std::function<DbResult<void>(const Pool&)> prepare_new_file;
};

// Names of files being made: "<name>.init-XXXXXXXX" for the database and
// "<name>.import-XXXXXXXX" for the legacy copy. Either is renamed to its
// real name only once complete.
inline constexpr const char* kInitSuffix = ".init-";
inline constexpr const char* kImportSuffix = ".import-";

// Test hook: called at the named steps of making a file ("legacy-copied",
// "database-made", "database-renamed"), so a test can stop the process
// there. Empty in the program.
void set_step_hook(std::function<void(std::string_view step)> hook);

class DatabaseManager {
 public:
  // Opens, migrates and if needed repairs the database in the given
  // application data folder (created, private to the user, when missing).
  static DbResult<DatabaseManager> open(const std::filesystem::path& app_data_dir,
                                        const DatabaseSettings& settings = {});

  const Pool& pool() const { return pool_; }

  // Checkpoints the write-ahead log (truncating it) and closes the pool;
  // logs what fails and never fails itself.
  void checkpoint_and_close() const;

 private:
  explicit DatabaseManager(Pool pool) : pool_(std::move(pool)) {}
  Pool pool_;
};

// The shared state that hands the database to IPC commands.
struct AppState {
  DatabaseManager db_manager;
};

// The pool the commands of the shared state run on.
inline const Pool& pool_of(const std::shared_ptr<AppState>& state) { return state->db_manager.pool(); }

// The application data folder of the application, which holds the database.
// Fails with "failed to get app data dir" when the platform cannot name it.
DbResult<std::filesystem::path> app_data_dir(const framework::AppHandle& app);

// The manager of the application's database: DatabaseManager::open on its
// application data folder.
DbResult<DatabaseManager> open_app_database(const framework::AppHandle& app, const DatabaseSettings& settings = {});

// Creates the database file when missing (a copy of the legacy file when there
// is one, else an empty file in WAL mode), opens the pool and migrates.
DbResult<Pool> connect_and_migrate(const std::string& database_path, const std::string& legacy_path,
                                   const DatabaseSettings& settings = {});

// Opens a database chosen by the user to read it: read-only, and without
// writing beside it, so a file in a folder the user cannot write still
// opens. trusted_schema is off.
DbResult<std::unique_ptr<Connection>> open_for_reading(const std::filesystem::path& path);

// Opens a file to read it as it stands on disk, ignoring any log beside it
// and writing nothing beside it.
DbResult<std::unique_ptr<Connection>> open_immutable(const std::filesystem::path& path);

// Fails, naming the file, when the file at the database name is not one of
// ours: not a regular file (a named pipe, a device, a folder), no SQLite
// file, or one holding only tables of another program. An empty SQLite
// file, ours or the legacy back end's passes; so does one that cannot be
// read (the open judges it). The legacy copy is judged the same way before
// a database is made from it.
DbResult<void> check_database_is_ours(const std::filesystem::path& database);

// Copies a database with SQLite's online backup, so committed data still in
// its write-ahead log comes along, to `target` through a private (0600)
// temporary file beside it that is renamed once complete. A file at
// `target` is replaced, its log and index removed first.
DbResult<void> copy_database(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes what a stopped program left while making files in the folder
// (the temporary files above and their companions). Run before the
// database opens.
void remove_unfinished_files(const std::filesystem::path& app_data_dir);

// True when the database file of the folder cannot be found; opens nothing.
bool is_first_launch(const std::filesystem::path& app_data_dir);
DbResult<bool> is_first_launch(const framework::AppHandle& app);

}  // namespace quorvel::database
