#include "database/manager.h"

#include <fstream>
#include <system_error>

#include "base/debug_quote.h"
#include "base/log.h"
#include "database/migrations.h"
#include "platform/paths.h"

namespace quorvel::database {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::database::manager";

// Paths go to SQLite as the file system's own bytes; logs and errors show
// them as text, invalid sequences replaced.
std::string shown(const fs::path& path) { return platform::path_text_lossy(path); }

DbError io_error(const std::error_code& ec) { return DbError::io(ec.message()); }

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

DbResult<void> create_folder(const fs::path& folder, bool private_to_user) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  fs::create_directories(folder, ec);
  if (ec) return DbErr(io_error(ec));
  if (private_to_user) {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return DbErr(io_error(ec));
  }
  return {};
}

// A new, empty file readable by the user only. SQLite gives the "-wal" and
// "-shm" files it creates beside it the same permissions.
DbResult<void> create_private_file(const fs::path& path) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::out);
    if (!file) return DbErr(DbError::io(std::make_error_code(std::errc::io_error).message() + ": " + shown(path)));
  }
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return DbErr(io_error(ec));
  return {};
}

// Removes a file this code created and that holds nothing else.
void remove_created(const fs::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(fs::path(path.native() + suffix), ec);
}

DbResult<void> create_database(const fs::path& path) {
  TRY(create_private_file(path));
  ConnectOptions options;
  options.create_if_missing = true;
  options.journal_mode = "WAL";
  auto conn = Connection::open(path.native(), options);
  if (!conn) {
    remove_created(path);
    return DbErr(std::move(conn).error());
  }
  return {};
}

// Takes a consistent snapshot of the legacy database with SQLite's online
// backup, so committed data still in the legacy file's write-ahead log comes
// along. The source is opened read-only and checked first: a file that is no
// database is refused before anything is written.
DbResult<void> copy_legacy_database(const fs::path& legacy, const fs::path& target) {
  ConnectOptions source_options;
  source_options.read_only = true;
  source_options.foreign_keys = false;
  auto source = TRY(Connection::open(legacy.native(), source_options));

  TRY(create_private_file(target));
  auto copied = [&]() -> DbResult<void> {
    ConnectOptions target_options;
    target_options.foreign_keys = false;
    auto dest = TRY(Connection::open(target.native(), target_options));
    sqlite3_backup* backup = sqlite3_backup_init(dest->handle(), "main", source->handle(), "main");
    if (!backup) return DbErr(dest->last_error());
    const int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
      const DbError error = dest->last_error();
      return DbErr(error.code != 0 ? error : DbError::database(rc, sqlite3_errstr(rc)));
    }
    return {};
  }();
  if (!copied) remove_created(target);
  return copied;
}

// Keeps a damaged log instead of deleting it: it may hold committed data.
void move_aside(const fs::path& path, std::string_view kind) {
  if (!file_exists(path)) return;
  fs::path target(path.native() + kRecoverySuffix);
  for (int n = 2; file_exists(target); ++n) {
    target = fs::path(path.native() + "." + std::to_string(n) + kRecoverySuffix);
  }
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) {
    log::warn(kTarget, "Failed to move {} file aside: {}", kind, ec.message());
  } else {
    log::info(kTarget, "Moved orphaned {} file {} to {}", kind, debug_quote(shown(path)), debug_quote(shown(target)));
  }
}

bool looks_corrupted(std::string_view text) {
  return text.find("malformed") != std::string_view::npos || text.find("corrupt") != std::string_view::npos;
}

// Speed indexes of our own, made after the migrations at every open and never
// as a migration, so each file's migration history stays as it was. Reading,
// paging, counting and deleting a meeting's segments then cost the same with
// one meeting stored or a thousand. Results do not change with them.
constexpr std::string_view kSpeedIndexes =
    "CREATE INDEX IF NOT EXISTS quorvel_transcripts_meeting_start ON transcripts (meeting_id, audio_start_time)";

// Only speed depends on the index, so a file it cannot be made in still opens.
void create_speed_indexes(const Pool& pool) {
  auto made = [&]() -> DbResult<void> {
    auto conn = TRY(pool.acquire());
    return conn->execute_batch(kSpeedIndexes);
  }();
  if (!made) log::warn(kTarget, "Failed to create speed indexes: {}", made.error().text());
}

struct CheckpointResult {
  int64_t busy;
  int64_t log;
  int64_t checkpointed;
  static DbResult<CheckpointResult> from_row(const Row& row) {
    return CheckpointResult{TRY(row.get_at<int64_t>(0)), TRY(row.get_at<int64_t>(1)), TRY(row.get_at<int64_t>(2))};
  }
};

}  // namespace

DbResult<Pool> connect_and_migrate(const std::string& database_path, const std::string& legacy_path,
                                   const DatabaseSettings& settings) {
  const fs::path database(database_path);
  const fs::path legacy(legacy_path);
  if (database.has_parent_path()) TRY(create_folder(database.parent_path(), false));
  if (!file_exists(database)) {
    if (file_exists(legacy)) {
      log::info(kTarget, "Copying database from {} to {}", shown(legacy), shown(database));
      TRY(copy_legacy_database(legacy, database));
    } else {
      log::info(kTarget, "Creating database at {}", shown(database));
      TRY(create_database(database));
    }
  }
  auto pool = TRY(Pool::open(database_path, settings.pool));
  if (auto migrated = run_migrations(pool); !migrated) {
    pool.abandon();
    return DbErr(std::move(migrated).error());
  }
  create_speed_indexes(pool);
  return pool;
}

bool is_first_launch(const fs::path& app_data_dir) { return !file_exists(app_data_dir / kDatabaseFileName); }

DbResult<bool> is_first_launch(const framework::AppHandle& app) {
  return is_first_launch(TRY(app_data_dir(app)));
}

DbResult<fs::path> app_data_dir(const framework::AppHandle& app) {
  const fs::path& folder = app.config().app_data_dir;
  if (folder.empty()) return DbErr(DbError::other("failed to get app data dir"));
  return folder;
}

DbResult<DatabaseManager> open_app_database(const framework::AppHandle& app, const DatabaseSettings& settings) {
  return DatabaseManager::open(TRY(app_data_dir(app)), settings);
}

DbResult<DatabaseManager> DatabaseManager::open(const fs::path& app_data_dir, const DatabaseSettings& settings) {
  TRY(create_folder(app_data_dir, true));
  const fs::path database = app_data_dir / kDatabaseFileName;
  const fs::path legacy = app_data_dir / kLegacyFileName;
  const fs::path wal = app_data_dir / kWalFileName;
  const fs::path shm = app_data_dir / kShmFileName;
  log::info(kTarget, "Database path: {}", shown(database));
  log::info(kTarget, "Legacy backend DB path: {}", shown(legacy));

  auto pool = connect_and_migrate(database.native(), legacy.native(), settings);
  if (pool) {
    log::info(kTarget, "Database opened successfully");
    return DatabaseManager(std::move(*pool));
  }
  const std::string text = pool.error().text();
  if (!looks_corrupted(text)) {
    log::error(kTarget, "Database connection failed: {}", text);
    return DbErr(std::move(pool).error());
  }

  log::warn(kTarget, "Database appears corrupted, likely due to orphaned WAL file. Attempting recovery...");
  log::warn(kTarget, "Error details: {}", text);
  move_aside(wal, "WAL");
  move_aside(shm, "SHM");
  log::info(kTarget, "Retrying database connection after WAL cleanup...");
  auto retried = connect_and_migrate(database.native(), legacy.native(), settings);
  if (!retried) {
    log::error(kTarget, "Database connection failed even after WAL cleanup: {}", retried.error().text());
    return DbErr(std::move(retried).error());
  }
  log::info(kTarget, "Database opened successfully after WAL recovery");
  return DatabaseManager(std::move(*retried));
}

void DatabaseManager::checkpoint_and_close() const {
  log::info(kTarget, "Starting database cleanup...");
  {
    auto checkpoint = [&]() -> DbResult<CheckpointResult> {
      auto conn = TRY(pool_.acquire());
      return conn->query_one<CheckpointResult>("PRAGMA wal_checkpoint(TRUNCATE)");
    }();
    if (!checkpoint) {
      log::warn(kTarget, "WAL checkpoint failed (non-fatal): {}", checkpoint.error().text());
    } else if (checkpoint->busy != 0) {
      // SQLite answers busy instead of failing when readers or writers kept
      // it from folding the whole log in.
      log::warn(kTarget, "WAL checkpoint failed (non-fatal): {}",
                fmt::format("the database is busy; {} of {} log frames checkpointed", checkpoint->checkpointed,
                            checkpoint->log));
    } else {
      log::info(kTarget, "WAL checkpoint completed successfully");
    }
  }
  if (!pool_.close()) {
    log::warn(kTarget, "Connections still in use after {} ms; they are closed when given back",
              pool_.close_timeout().count());
  }
  log::info(kTarget, "Database connection pool closed");
}

}  // namespace quorvel::database
