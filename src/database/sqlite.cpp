/*
 * Wraps SQLite's C interface in owning connections, statements and transactions, and turns its
 * failures into DbError values. Connection::prepare hands out a Statement, normally over a cached
 * handle; its user binds a full set of values, steps, and reads columns through the decoders while
 * the row is current, and destroying the statement frees the handle for the next prepare.
 * Statements and transactions hold bare pointers to their connection, so they must end before it
 * does. SQLite keeps its error state per connection, so last_error has to be read straight after
 * the call that failed.
 */
#include "database/sqlite.h"

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/unicode.h"

namespace quorvel::database {

// The one kind that carries an SQLite code; the makers below set it to 0.
DbError DbError::database(int code, std::string message) {
  return DbError{Kind::Database, code, std::move(message)};
}
DbError DbError::io(std::string message) { return DbError{Kind::Io, 0, std::move(message)}; }
DbError DbError::row_not_found() { return DbError{Kind::RowNotFound, 0, {}}; }
DbError DbError::pool_timed_out() { return DbError{Kind::PoolTimedOut, 0, {}}; }
DbError DbError::pool_closed() { return DbError{Kind::PoolClosed, 0, {}}; }
DbError DbError::migrate(std::string message) { return DbError{Kind::Migrate, 0, std::move(message)}; }
DbError DbError::column_not_found(std::string_view column) {
  return DbError{Kind::ColumnNotFound, 0, std::string(column)};
}
DbError DbError::column_decode(std::string_view column, std::string_view reason) {
  return DbError{Kind::ColumnDecode, 0,
                 quorvel::format("error occurred while decoding column \"{}\": {}", column, reason)};
}
DbError DbError::invalid_data(std::string message) {
  return DbError{Kind::InvalidData, 0, std::move(message)};
}

DbError DbError::other(std::string message) { return DbError{Kind::Other, 0, std::move(message)}; }

std::string DbError::text() const {
  switch (kind) {
    case Kind::Database: return quorvel::format("error returned from database: (code: {}) {}", code, message);
    case Kind::Io: return "error communicating with database: " + message;
    case Kind::RowNotFound: return "no rows returned by a query that expected to return at least one row";
    case Kind::PoolTimedOut: return "pool timed out while waiting for an open connection";
    case Kind::PoolClosed: return "attempted to acquire a connection on a closed pool";
    case Kind::Migrate: return message;
    case Kind::ColumnNotFound: return "no column found for name: " + message;
    case Kind::ColumnDecode: return message;
    case Kind::InvalidData: return "encountered unexpected or invalid data: " + message;
    case Kind::Other: return message;
  }
  return message;
}

// ---- rows -------------------------------------------------------------------

DbResult<int> Row::index(std::string_view column) const {
  // Names are compared exactly, case included, and the first match wins: when a join yields two
  // columns both named "id", this answers the left one.
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return static_cast<int>(i);
  }
  return DbErr(DbError::column_not_found(column));
}

std::string_view storage_class_name(int storage_class) {
  switch (storage_class) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

DbError type_mismatch(const Row& row, int index, std::string_view expected) {
  return DbError::column_decode(row.column_name(index),
                                quorvel::format("mismatched types; expected {}, found {}", expected,
                                                storage_class_name(row.storage_class(index))));
}

namespace {

// The text is fetched before its length because sqlite3_column_text may convert the value, and the
// byte count must describe the converted form. The view points into SQLite's memory and ends with
// the next step, reset or finalize of the statement.
std::string_view column_text(const Row& row, int index) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row.handle(), index));
  const int n = sqlite3_column_bytes(row.handle(), index);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

}  // namespace

DbResult<std::string_view> ColumnDecoder<std::string_view>::decode(const Row& row, int index) {
  switch (row.storage_class(index)) {
    // A NULL reads as an empty value, not as an error. The decoders below keep the same rule with
    // 0, 0.0, false and an empty blob.
    case SQLITE_NULL: return std::string_view();
    case SQLITE_TEXT: {
      auto text = column_text(row, index);
      // SQLite stores text bytes without checking them, so invalid UTF-8 is caught here before it
      // reaches code that relies on it.
      if (!unicode::is_valid_utf8(text)) return DbErr(DbError::column_decode(row.column_name(index), "invalid UTF-8 text"));
      return text;
    }
    default: return DbErr(type_mismatch(row, index, "TEXT"));
  }
}

DbResult<std::string> ColumnDecoder<std::string>::decode(const Row& row, int index) {
  // Copies the checked view, so the string outlives the row.
  return std::string(TRY(ColumnDecoder<std::string_view>::decode(row, index)));
}

DbResult<int64_t> ColumnDecoder<int64_t>::decode(const Row& row, int index) {
  switch (row.storage_class(index)) {
    case SQLITE_NULL: return int64_t{0};
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(row.handle(), index));
    default: return DbErr(type_mismatch(row, index, "INTEGER"));
  }
}

DbResult<double> ColumnDecoder<double>::decode(const Row& row, int index) {
  switch (row.storage_class(index)) {
    case SQLITE_NULL: return 0.0;
    // No numeric conversion takes place: a 3 stored as INTEGER is reported as a type mismatch, not
    // read as 3.0.
    case SQLITE_FLOAT: return sqlite3_column_double(row.handle(), index);
    default: return DbErr(type_mismatch(row, index, "REAL"));
  }
}

DbResult<bool> ColumnDecoder<bool>::decode(const Row& row, int index) {
  switch (row.storage_class(index)) {
    case SQLITE_NULL: return false;
    case SQLITE_INTEGER: return sqlite3_column_int64(row.handle(), index) != 0;
    default: return DbErr(type_mismatch(row, index, "INTEGER"));
  }
}

DbResult<Blob> ColumnDecoder<Blob>::decode(const Row& row, int index) {
  switch (row.storage_class(index)) {
    case SQLITE_NULL: return Blob{};
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(row.handle(), index));
      const int n = sqlite3_column_bytes(row.handle(), index);
      // SQLite answers a null pointer for a zero-length blob; n is then 0 and the range is empty.
      return Blob{std::vector<unsigned char>(p, p + n)};
    }
    default: return DbErr(type_mismatch(row, index, "BLOB"));
  }
}

// ---- parameters ---------------------------------------------------------------
// Text and blobs are bound without a copy: every caller keeps its arguments
// alive until the statement has run, and a statement is rebound in full before
// each run.

int bind_value(sqlite3_stmt* stmt, int index, std::nullptr_t) { return sqlite3_bind_null(stmt, index); }
int bind_value(sqlite3_stmt* stmt, int index, std::nullopt_t) { return sqlite3_bind_null(stmt, index); }
int bind_value(sqlite3_stmt* stmt, int index, int64_t value) { return sqlite3_bind_int64(stmt, index, value); }
int bind_value(sqlite3_stmt* stmt, int index, int value) { return sqlite3_bind_int64(stmt, index, value); }
int bind_value(sqlite3_stmt* stmt, int index, bool value) { return sqlite3_bind_int64(stmt, index, value ? 1 : 0); }
int bind_value(sqlite3_stmt* stmt, int index, double value) { return sqlite3_bind_double(stmt, index, value); }
// SQLite binds a null data pointer as NULL, so a default-constructed view stores NULL while a view
// of "" stores an empty text.
int bind_value(sqlite3_stmt* stmt, int index, std::string_view value) {
  return sqlite3_bind_text64(stmt, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
}
int bind_value(sqlite3_stmt* stmt, int index, const std::string& value) {
  return bind_value(stmt, index, std::string_view(value));
}
int bind_value(sqlite3_stmt* stmt, int index, const char* value) {
  // A string_view must not be built from a null pointer, so this case is taken out first.
  if (!value) return sqlite3_bind_null(stmt, index);
  return bind_value(stmt, index, std::string_view(value));
}
int bind_value(sqlite3_stmt* stmt, int index, const Blob& value) {
  return sqlite3_bind_blob64(stmt, index, value.bytes.data(), value.bytes.size(), SQLITE_STATIC);
}

// ---- statements ---------------------------------------------------------------

Statement::~Statement() {
  if (!stmt_) return;
  // Without an in_use_ flag the handle is the private copy prepare makes for a nested query. No
  // cache entry owns it, so it is finalized here.
  if (!in_use_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // The reset ends a run that was not stepped to its end, which would otherwise keep its read
  // lock. Clearing the bindings drops pointers to arguments that were bound without a copy and may
  // soon be gone. Only after both is the cache entry marked free.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *in_use_ = false;
}

DbResult<void> Statement::check_parameter_count(int given) {
  // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset comes
  // before any binding.
  reset();
  // This is the highest parameter number, so ?1 used twice counts once. Without the check, a
  // missing value would leave its parameter NULL or at its previous value, and the statement would
  // run all the same.
  const int expected = sqlite3_bind_parameter_count(stmt_);
  if (expected != given) {
    return DbErr(DbError::invalid_data(
        quorvel::format("the statement takes {} parameter(s) but {} were given", expected, given)));
  }
  return {};
}

DbResult<void> Statement::bind_failed() { return DbErr(conn_->last_error()); }

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    // Names are read at the first row after a reset, not at prepare time, because SQLite may
    // recompile a statement inside step after a schema change, and a SELECT * can then have other
    // columns.
    if (!names_fresh_) {
      const int columns = sqlite3_column_count(stmt_);
      names_->clear();
      for (int i = 0; i < columns; ++i) names_->emplace_back(sqlite3_column_name(stmt_, i));
      names_fresh_ = true;
    }
    return true;
  }
  if (rc == SQLITE_DONE) return false;
  // Taken before the reset, since later calls on the connection may replace the stored error.
  DbError error = conn_->last_error();
  sqlite3_reset(stmt_);
  return DbErr(std::move(error));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  names_fresh_ = false;
}

// ---- connections --------------------------------------------------------------

DbResult<std::unique_ptr<Connection>> Connection::open(const std::string& path, const ConnectOptions& options) {
  // Each connection is used by one thread at a time (the pool hands it out
  // whole), so SQLite's per-connection mutex is not needed.
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // SQLite accepts the create flag only together with read-write access, so read_only overrides
  // create_if_missing.
  if (options.create_if_missing && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(options.uri ? options.uri->c_str() : path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the detailed message and must be
    // closed; it is null only when SQLite could not allocate one. Closing null does nothing.
    DbError error = db ? DbError::database(sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                       : DbError::database(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return DbErr(std::move(error));
  }
  // Result codes now name the exact cause: a UNIQUE violation is 2067 (19 + 8 * 256), not the
  // general constraint code 19.
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> conn(new Connection(db));
  conn->busy_timeout_ = std::chrono::milliseconds(options.busy_timeout_ms);
  sqlite3_busy_handler(db, &Connection::on_busy, conn.get());
  auto set_up = [&]() -> DbResult<void> {
    // Foreign key enforcement is a setting of the connection, not of the file, so it has to be set
    // at each open.
    TRY(conn->execute_batch(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF"));
    if (options.journal_mode) {
      TRY(conn->execute_batch(quorvel::format("PRAGMA journal_mode = {}", *options.journal_mode)));
    }
    if (options.cache_size_kib > 0) {
      // A negative cache_size counts KiB and a positive one counts pages: 2000 becomes -2000,
      // about 2000 KiB whatever the page size. Zero or less keeps SQLite's default.
      TRY(conn->execute_batch(quorvel::format("PRAGMA cache_size = -{}", options.cache_size_kib)));
    }
    // Reading the header now makes a file that is no database, or cannot be
    // read, fail at connect time rather than at first use.
    return conn->execute_batch("PRAGMA schema_version");
  }();
  if (!set_up) {
    conn->abandon();
    return DbErr(std::move(set_up).error());
  }
  if (options.on_wal_commit) {
    // Replaces SQLite's own hook, the one that checkpoints on the committing
    // connection.
    conn->on_wal_commit_ = options.on_wal_commit;
    sqlite3_wal_hook(
        db,
        [](void* self, sqlite3* handle, const char*, int pages) {
          // The commit is already done when the hook runs. A result other than SQLITE_OK would
          // still surface as an error of the committing statement, so the callback's outcome is
          // not passed on.
          static_cast<Connection*>(self)->on_wal_commit_(handle, pages);
          return SQLITE_OK;
        },
        conn.get());
  }
  return conn;
}

// SQLite's own handler (sqlite3_busy_timeout) waits ever longer between tries,
// up to 100 ms, so while writers follow each other closely a waiter keeps
// losing the lock to writers that came after it, and fails after the whole
// timeout. Trying again every millisecond gives each waiter the same chance
// whenever the lock is given back.
int Connection::on_busy(void* self, int count) {
  auto* conn = static_cast<Connection*>(self);
  const auto now = std::chrono::steady_clock::now();
  // A count of 0 marks the first call for a new lock wait and starts its clock. With a timeout of
  // 50 ms the lock is tried about once a millisecond until 50 ms have passed; returning 0 then
  // makes SQLite give up with a busy error. A timeout of 0 gives up on the first call.
  if (count == 0) conn->busy_since_ = now;
  if (now - conn->busy_since_ >= conn->busy_timeout_) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

Connection::~Connection() {
  // Cached statements go first: sqlite3_close_v2 keeps the database open behind the scenes while a
  // statement is left unfinalized.
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  sqlite3_close_v2(db_);
}

void Connection::clear_cache() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    // A running Statement holds the handle and pointers into this entry, so erasing it would leave
    // them dangling.
    if (it->second.in_use) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->second.stmt);
    it = cache_.erase(it);
  }
}

// Closing the last connection to a WAL database normally checkpoints it. This turns that off, so a
// connection given up on does not write to the database file as it closes.
void Connection::abandon() { sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); }

DbError Connection::last_error() const {
  return DbError::database(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

// Runs the statements one after another and stops at the first failure. What earlier statements
// did stays in effect unless the caller has opened a transaction around the batch.
DbResult<void> Connection::execute_batch(std::string_view sql) {
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &stmt, &tail);
    if (rc != SQLITE_OK) return DbErr(last_error());
    // The tail points just past the statement compiled, so the next round starts there.
    rest = tail;
    if (!stmt) continue;  // white space or a comment
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      DbError error = last_error();
      sqlite3_finalize(stmt);
      return DbErr(std::move(error));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

DbResult<sqlite3_stmt*> Connection::prepare_one(std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) return DbErr(last_error());
  // Empty text or a lone comment compiles without error but gives no handle, which later calls
  // could not use.
  if (!stmt) return DbErr(DbError::invalid_data("the statement text holds no statement"));
  return stmt;
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && it->second.in_use) {
    // The same text is running already (a nested query): use a second copy.
    return Statement(this, TRY(prepare_one(sql, 0)));
  }
  if (it == cache_.end()) {
    // Bounded: a program has a fixed set of statement texts, so a full cache
    // means texts built at run time; start over rather than grow. Entries in
    // use are kept, their handles still point at them.
    constexpr size_t kCacheLimit = 256;
    if (cache_.size() >= kCacheLimit) clear_cache();
    // The persistent flag tells SQLite that the handle will be kept for long, so it draws less on
    // the small memory pool meant for short-lived objects. The nested copy above goes without it.
    sqlite3_stmt* stmt = TRY(prepare_one(sql, SQLITE_PREPARE_PERSISTENT));
    it = cache_.emplace(std::string(sql), CachedStatement{stmt, {}, false}).first;
  }
  // Set before the handle leaves, so that a nested prepare of the same text takes a copy and
  // clear_cache passes this entry over.
  it->second.in_use = true;
  return Statement(this, it->second.stmt, &it->second.names, &it->second.in_use);
}

DbResult<Transaction> Connection::begin() {
  // Takes the write lock at the start, where the busy handler can wait for it. A plain BEGIN that
  // reads first and writes later can fail as busy at once, when another connection has written in
  // between.
  TRY(execute_batch("BEGIN IMMEDIATE"));
  return Transaction(this);
}

DbResult<Transaction> Connection::begin_read() {
  // Takes no lock by itself; in WAL mode the view of the data is fixed by the first read, not by
  // this statement.
  TRY(execute_batch("BEGIN"));
  return Transaction(this);
}

Transaction::~Transaction() {
  // Runs when neither commit nor rollback was called, for instance on an early return through TRY.
  // The check is needed because SQLite ends the transaction itself after some errors, such as a
  // full disk, and a ROLLBACK would then fail.
  if (conn_ && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
}

DbResult<void> Transaction::commit() {
  // Letting go of the connection first keeps the destructor from rolling back again. It also means
  // that a transaction can be ended only once: after commit or rollback there is no connection
  // left to use.
  Connection* conn = std::exchange(conn_, nullptr);
  auto committed = conn->execute_batch("COMMIT");
  // A failed COMMIT (a busy database) leaves the transaction open.
  if (!committed && conn->in_transaction()) (void)conn->execute_batch("ROLLBACK");
  return committed;
}

DbResult<void> Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  return conn->execute_batch("ROLLBACK");
}

}  // namespace quorvel::database
