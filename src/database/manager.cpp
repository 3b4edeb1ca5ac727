#include "database/manager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include "base/debug_quote.h"
#include "base/format.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "database/migrations.h"
#include "platform/file_writer.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

namespace quorvel::database {

namespace fs = std::filesystem;

namespace {

// Paths go to SQLite as the file system's own bytes; logs and errors show
// them as text, invalid sequences replaced.
std::string shown(const fs::path& path) { return platform::path_text_lossy(path); }

DbError io_error(const std::error_code& ec) { return DbError::io(ec.message()); }

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

fs::path beside(const fs::path& path, const char* suffix) { return fs::path(path.native() + suffix); }

// A file of no bytes with no log holding any: nothing was ever stored in it.
bool is_empty_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status) || fs::file_size(path, ec) != 0 || ec) return false;
  const fs::path log = beside(path, "-wal");
  return !file_exists(log) || (fs::file_size(log, ec) == 0 && !ec);
}

// Whether a database lies at the name. A zero-length file counts as none
// (it is replaced by a made one); a link that leads nowhere is refused by
// name, since nothing can be made or opened through it.
DbResult<bool> database_present(const fs::path& database) {
  std::error_code ec;
  const auto status = fs::symlink_status(database, ec);
  if (ec || status.type() == fs::file_type::not_found) return false;
  if (fs::is_symlink(status) && !file_exists(database)) {
    const fs::path target = fs::read_symlink(database, ec);
    return DbErr(DbError::other(quorvel::format("The database file {} is a link to {}, which does not exist",
                                                debug_quote(shown(database)), debug_quote(shown(target)))));
  }
  return !is_empty_file(database);
}

DbResult<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  fs::create_directories(folder, ec);
  if (ec) return DbErr(io_error(ec));
  return {};
}

std::mutex& step_hook_lock() {
  static std::mutex lock;
  return lock;
}
// Never destroyed: the steps run on tasks that may outlive the exit handlers.
std::function<void(std::string_view)>& step_hook() {
  static NoDestructor<std::function<void(std::string_view)>> hook;
  return *hook;
}
void step(std::string_view name) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(step_hook_lock());
    hook = step_hook();
  }
  if (hook) hook(name);
}

// A new, empty file readable by the user only, made so from the start.
// SQLite gives the "-wal" and "-shm" files it creates beside it the same
// permissions.
DbResult<void> create_private_file(const fs::path& path) {
  if (auto made = platform::create_new_file(path, 0600); !made) {
    return DbErr(DbError::io(quorvel::format("{}: {}", made.error(), shown(path))));
  }
  return {};
}

// Removes a file this code created and that holds nothing else.
void remove_created(const fs::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(fs::path(path.native() + suffix), ec);
}

fs::path temporary_beside(const fs::path& path, const char* kind) {
  std::random_device random;
  return fs::path(quorvel::format("{}{}{:08x}", path.native(), kind, random()));
}

// The rename is durable only once the folder itself is flushed; the file is
// in place either way, so a failure is only told.
void flush_folder_of(const fs::path& file) {
  if (auto flushed = platform::flush_folder(file.parent_path()); !flushed) {
    log::warn(kManagerTarget, "Could not flush the folder of {} to disk: {}", shown(file), flushed.error());
  }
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

// SQLite's online backup from the source into a new private file.
DbResult<void> backup_into(const fs::path& source, const fs::path& target) {
  auto from = TRY(open_for_reading(source));
  TRY(create_private_file(target));
  auto copied = [&]() -> DbResult<void> {
    ConnectOptions target_options;
    target_options.foreign_keys = false;
    auto dest = TRY(Connection::open(target.native(), target_options));
    sqlite3_backup* backup = sqlite3_backup_init(dest->handle(), "main", from->handle(), "main");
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

// Makes the database file under a temporary name (a copy of the legacy file
// when there is one, else an empty file in WAL mode), migrates and prepares
// it, and renames it only then: a failure or a crash leaves no half-made
// file under the real name.
DbResult<void> make_database_file(const fs::path& database, const fs::path& legacy,
                                  const DatabaseSettings& settings) {
  const fs::path temp = temporary_beside(database, kInitSuffix);
  auto made = [&]() -> DbResult<void> {
    if (file_exists(legacy)) {
      // The legacy copy is judged as the database is: another program's
      // file is refused, left as it is, and nothing is made from it.
      TRY(check_database_is_ours(legacy));
      log::info(kManagerTarget, "Copying database from {} to {}", shown(legacy), shown(database));
      TRY(backup_into(legacy, temp));
    } else {
      log::info(kManagerTarget, "Creating database at {}", shown(database));
      TRY(create_database(temp));
    }
    auto pool = TRY(Pool::open(temp.native(), settings.pool));
    auto finished = [&]() -> DbResult<void> {
      TRY(run_migrations(pool));
      if (settings.prepare_new_file) TRY(settings.prepare_new_file(pool));
      auto conn = TRY(pool.acquire());
      TRY(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
      return {};
    }();
    if (!finished) {
      pool.abandon();
      return finished;
    }
    pool.close();
    for (const char* suffix : {"-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(fs::path(temp.native() + suffix), ec);
    }
    step("database-made");
    // link() fails when the name exists: a file made meanwhile is kept,
    // an empty one is replaced.
    if (::link(temp.c_str(), database.c_str()) != 0) {
      if (errno != EEXIST) return DbErr(DbError::io(platform::last_os_error_text()));
      if (is_empty_file(database)) {
        std::error_code ec;
        fs::rename(temp, database, ec);
        if (ec) return DbErr(io_error(ec));
      }
    }
    flush_folder_of(database);
    step("database-renamed");
    return {};
  }();
  remove_created(temp);
  return made;
}

// Percent-encodes what a URI path may not hold as is.
std::string uri_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      out += quorvel::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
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
    log::warn(kManagerTarget, "Failed to move {} file aside: {}", kind, ec.message());
  } else {
    log::info(kManagerTarget, "Moved orphaned {} file {} to {}", kind, debug_quote(shown(path)),
              debug_quote(shown(target)));
  }
}

// Removes a log that holds nothing, and its index: what a failed open left
// (a log found before the open is set aside first, never removed).
void remove_empty_log(const fs::path& wal, const fs::path& shm) {
  std::error_code ec;
  if (file_exists(wal) && (fs::file_size(wal, ec) != 0 || ec)) return;
  fs::remove(wal, ec);
  fs::remove(shm, ec);
}

bool looks_corrupted(std::string_view text) {
  return text.find("malformed") != std::string_view::npos || text.find("corrupt") != std::string_view::npos;
}

// Speed indexes of our own, made after the migrations at every open and never
// as a migration, so each file's migration history stays as it was. Reading,
// paging, counting and deleting a meeting's segments then cost the same with
// one meeting stored or a thousand. Results do not change with them.
constexpr std::string_view kSpeedIndexes =
    "CREATE INDEX IF NOT EXISTS quorvel_transcripts_meeting_start ON transcripts (meeting_id, audio_start_time);"
    // The sync drain pass takes the oldest due pushes.
    "CREATE INDEX IF NOT EXISTS quorvel_vorlis_sync_queue_created ON vorlis_sync_queue (created_at)";

// Only speed depends on the index, so a file it cannot be made in still opens.
void create_speed_indexes(const Pool& pool) {
  auto made = [&]() -> DbResult<void> {
    auto conn = TRY(pool.acquire());
    return conn->execute_batch(kSpeedIndexes);
  }();
  if (!made) log::warn(kManagerTarget, "Failed to create speed indexes: {}", made.error().text());
}

constexpr const char* kLegacyMeetingColumns[] = {"id", "title", "created_at"};

struct CheckpointResult {
  int64_t busy;
  int64_t log;
  int64_t checkpointed;
  static DbResult<CheckpointResult> from_row(const Row& row) {
    return CheckpointResult{TRY(row.get_at<int64_t>(0)), TRY(row.get_at<int64_t>(1)), TRY(row.get_at<int64_t>(2))};
  }
};

bool holds_table(const std::vector<std::string>& tables, std::string_view name) {
  return std::find(tables.begin(), tables.end(), name) != tables.end();
}

// The legacy back end's meetings table, which the migrations take over, is
// known by its columns: a "meetings" of other columns is another program's.
bool holds_legacy_meetings(Connection& conn) {
  auto columns = conn.query_all<std::string>("SELECT name FROM pragma_table_info('meetings')");
  if (!columns) return false;
  return std::all_of(std::begin(kLegacyMeetingColumns), std::end(kLegacyMeetingColumns),
                     [&](const char* column) { return holds_table(*columns, column); });
}

}  // namespace

DbResult<void> check_database_is_ours(const fs::path& database) {
  const auto refuse = [&](std::string_view why) {
    return DbErr(DbError::other(quorvel::format(
        "{} is not a database of this program ({}); it was left as it is. Move it away to start afresh",
        debug_quote(shown(database)), why)));
  };
  std::error_code ec;
  if (!fs::exists(fs::status(database, ec)) || ec) return {};  // the open names what is wrong
  // Not opened by SQLite unless it is a file: a named pipe would hold the
  // open for ever, a device would be read without end.
  if (auto problem = platform::regular_file_problem(database)) return refuse(*problem);
  {
    auto header = platform::read_regular_file_prefix(database, 16);
    if (!header) return {};  // the open names what is wrong
    if (*header != std::string_view("SQLite format 3\0", 16)) return refuse("it is no SQLite file");
  }
  // Read without a trace beside it where there is no log to read with it.
  auto conn = file_exists(beside(database, "-wal")) ? open_for_reading(database) : open_immutable(database);
  // A file that cannot be read is the open's and the recovery's to judge.
  if (!conn) return {};
  auto tables = (*conn)->query_all<std::string>(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  // The migration history makes a file ours.
  if (!tables || tables->empty() || holds_table(*tables, kMigrationsTable)) return {};
  if (!holds_table(*tables, "meetings")) return refuse("it holds tables of another program");
  if (!holds_legacy_meetings(**conn)) return refuse("its meetings table is another program's");
  return {};
}

void set_step_hook(std::function<void(std::string_view step)> hook) {
  std::lock_guard lock(step_hook_lock());
  step_hook() = std::move(hook);
}

DbResult<std::unique_ptr<Connection>> open_for_reading(const fs::path& path) {
  ConnectOptions options;
  options.read_only = true;
  options.foreign_keys = false;
  auto conn = Connection::open(path.native(), options);
  // A write-ahead-log file with no log beside it, in a folder we cannot
  // write: SQLite cannot create the log's index there. With no log there is
  // nothing but the main file to read, so it is read as it stands.
  const int primary = conn ? SQLITE_OK : conn.error().code & 0xff;
  if ((primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY) && file_exists(path) &&
      !file_exists(fs::path(path.native() + "-wal"))) {
    return open_immutable(path);
  }
  if (!conn) return DbErr(std::move(conn).error());
  // Nothing in the file's schema may run functions while it is read.
  TRY((*conn)->execute_batch("PRAGMA trusted_schema = OFF"));
  return std::move(*conn);
}

DbResult<std::unique_ptr<Connection>> open_immutable(const fs::path& path) {
  ConnectOptions options;
  options.read_only = true;
  options.foreign_keys = false;
  options.uri = "file:" + uri_path(fs::absolute(path).native()) + "?immutable=1";
  auto conn = TRY(Connection::open(path.native(), options));
  TRY(conn->execute_batch("PRAGMA trusted_schema = OFF"));
  return conn;
}

DbResult<void> copy_database(const fs::path& source, const fs::path& target) {
  const fs::path temp = temporary_beside(target, kImportSuffix);
  auto copied = [&]() -> DbResult<void> {
    TRY(backup_into(source, temp));
    step("legacy-copied");
    // A log left beside the old file would be replayed onto the new one.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      std::error_code ec;
      fs::remove(fs::path(target.native() + suffix), ec);
      if (ec) return DbErr(io_error(ec));
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) return DbErr(io_error(ec));
    flush_folder_of(target);
    return {};
  }();
  if (!copied) remove_created(temp);
  return copied;
}

void remove_unfinished_files(const fs::path& app_data_dir) {
  std::error_code ec;
  fs::directory_iterator it(app_data_dir, ec), end;
  std::vector<fs::path> leftovers;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    for (const char* base : {kDatabaseFileName, kLegacyFileName}) {
      for (const char* kind : {kInitSuffix, kImportSuffix}) {
        if (name.starts_with(std::string(base) + kind)) leftovers.push_back(it->path());
      }
    }
  }
  for (const auto& path : leftovers) {
    std::error_code removed;
    if (fs::is_directory(fs::symlink_status(path, removed))) continue;
    fs::remove(path, removed);
    if (removed) {
      log::warn(kManagerTarget, "Failed to remove unfinished file {}: {}", debug_quote(shown(path)), removed.message());
    } else {
      log::info(kManagerTarget, "Removed unfinished file {}", debug_quote(shown(path)));
    }
  }
}

DbResult<Pool> connect_and_migrate(const std::string& database_path, const std::string& legacy_path,
                                   const DatabaseSettings& settings) {
  const fs::path database(database_path);
  const fs::path legacy(legacy_path);
  if (database.has_parent_path()) TRY(create_folder(database.parent_path()));
  if (TRY(database_present(database))) {
    TRY(check_database_is_ours(database));
  } else {
    TRY(make_database_file(database, legacy, settings));
  }
  auto pool = TRY(Pool::open(database_path, settings.pool));
  if (auto migrated = run_migrations(pool); !migrated) {
    pool.abandon();
    return DbErr(std::move(migrated).error());
  }
  create_speed_indexes(pool);
  return pool;
}

bool is_first_launch(const fs::path& app_data_dir) {
  // A link that leads nowhere holds no database either; making one refuses it.
  const auto present = database_present(app_data_dir / kDatabaseFileName);
  return !present || !*present;
}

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
  if (auto made = platform::create_private_folder(app_data_dir); !made) return DbErr(DbError::io(made.error()));
  const fs::path database = app_data_dir / kDatabaseFileName;
  const fs::path legacy = app_data_dir / kLegacyFileName;
  const fs::path wal = app_data_dir / kWalFileName;
  const fs::path shm = app_data_dir / kShmFileName;
  log::info(kManagerTarget, "Database path: {}", shown(database));
  log::info(kManagerTarget, "Legacy backend DB path: {}", shown(legacy));

  // What the open finds beside the file; what it makes there itself is no
  // orphan of an earlier run.
  const bool had_wal = file_exists(wal), had_shm = file_exists(shm);
  auto pool = connect_and_migrate(database.native(), legacy.native(), settings);
  if (pool) {
    log::info(kManagerTarget, "Database opened successfully");
    return DatabaseManager(std::move(*pool));
  }
  const std::string text = pool.error().text();
  if (!looks_corrupted(text)) {
    log::error(kManagerTarget, "Database connection failed: {}", text);
    return DbErr(std::move(pool).error());
  }

  log::warn(kManagerTarget, "Database appears corrupted, likely due to orphaned WAL file. Attempting recovery...");
  log::warn(kManagerTarget, "Error details: {}", text);
  if (had_wal) move_aside(wal, "WAL");
  if (had_shm) move_aside(shm, "SHM");
  remove_empty_log(wal, shm);
  log::info(kManagerTarget, "Retrying database connection after WAL cleanup...");
  auto retried = connect_and_migrate(database.native(), legacy.native(), settings);
  if (!retried) {
    log::error(kManagerTarget, "Database connection failed even after WAL cleanup: {}", retried.error().text());
    // Left in place, they would be set aside as orphans at every start.
    remove_empty_log(wal, shm);
    return DbErr(std::move(retried).error());
  }
  log::info(kManagerTarget, "Database opened successfully after WAL recovery");
  return DatabaseManager(std::move(*retried));
}

void DatabaseManager::checkpoint_and_close() const {
  log::info(kManagerTarget, "Starting database cleanup...");
  pool_.stop_checkpoints();
  {
    auto checkpoint = [&]() -> DbResult<CheckpointResult> {
      auto conn = TRY(pool_.acquire());
      return conn->query_one<CheckpointResult>("PRAGMA wal_checkpoint(TRUNCATE)");
    }();
    if (!checkpoint) {
      log::warn(kManagerTarget, "WAL checkpoint failed (non-fatal): {}", checkpoint.error().text());
    } else if (checkpoint->busy != 0) {
      // SQLite answers busy instead of failing when readers or writers kept
      // it from folding the whole log in.
      log::warn(kManagerTarget, "WAL checkpoint failed (non-fatal): {}",
                quorvel::format("the database is busy; {} of {} log frames checkpointed", checkpoint->checkpointed,
                                checkpoint->log));
    } else {
      log::info(kManagerTarget, "WAL checkpoint completed successfully");
    }
  }
  if (!pool_.close()) {
    log::warn(kManagerTarget, "Connections still in use after {} ms; they are closed when given back",
              pool_.close_timeout().count());
  }
  log::info(kManagerTarget, "Database connection pool closed");
}

}  // namespace quorvel::database
