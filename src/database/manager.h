// The owner of the meeting database: finds the file in the application data
// folder, creates it or takes over the legacy file when it is missing, opens
// the pool, migrates, repairs a damaged write-ahead log once, and at exit
// folds the log back into the file and closes the pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "database/pool.h"
#include "framework/app.h"

namespace quorvel::database {

inline constexpr const char* kDatabaseFileName = "meeting_minutes.sqlite";
inline constexpr const char* kWalFileName = "meeting_minutes.sqlite-wal";
inline constexpr const char* kShmFileName = "meeting_minutes.sqlite-shm";
inline constexpr const char* kLegacyFileName = "meeting_minutes.db";
inline constexpr const char* kRecoverySuffix = ".pre-recovery";

struct DatabaseSettings {
  // Every connection: foreign keys on, busy timeout 5 s, the file's own
  // journal mode, no creation (creating is a step of its own).
  PoolOptions pool;
};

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

// True when the database file of the folder cannot be found; opens nothing.
bool is_first_launch(const std::filesystem::path& app_data_dir);
DbResult<bool> is_first_launch(const framework::AppHandle& app);

}  // namespace quorvel::database
