// A thin layer over the SQLite C API: connections, prepared statements with
// positional parameters, rows read by column name, and transactions that roll
// back unless committed. Errors are DbError values whose text() is what logs
// and IPC replies show.
//
//   auto rows = TRY(conn.query_all<MeetingRow>("SELECT * FROM meetings WHERE id = ?", id));
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "base/result.h"

namespace quorvel::database {

struct DbError {
  enum class Kind {
    Database,        // SQLite's own failure: code and message
    Io,              // a file-system failure around the database
    RowNotFound,     // query_one found nothing
    PoolTimedOut,    // no connection became free in time
    PoolClosed,      // the pool was closed
    Migrate,         // the migration runner's message
    ColumnNotFound,  // a row lacks a column a record reads
    ColumnDecode,    // a column value of the wrong kind or form
    InvalidData,     // a repository's or the layer's own complaint
    Other,           // any other failure, shown by its message alone
  };

  Kind kind = Kind::Database;
  int code = 0;  // SQLite's extended result code, for Kind::Database
  std::string message;

  static DbError database(int code, std::string message);
  static DbError io(std::string message);
  static DbError row_not_found();
  static DbError pool_timed_out();
  static DbError pool_closed();
  static DbError migrate(std::string message);
  static DbError column_not_found(std::string_view column);
  static DbError column_decode(std::string_view column, std::string_view reason);
  static DbError invalid_data(std::string message);
  static DbError other(std::string message);

  std::string text() const;
  // Lets TRY pass a DbError on from a function that returns Result<T>.
  operator std::string() const { return text(); }
};

template <class T>
using DbResult = Result<T, DbError>;

inline tl::unexpected<DbError> DbErr(DbError error) {
  return tl::unexpected<DbError>(std::move(error));
}

// A BLOB parameter or column value.
struct Blob {
  std::vector<unsigned char> bytes;
};

// One result row, valid until its statement steps again. Columns are found by
// exact, case-sensitive name; position does not matter.
class Row {
 public:
  Row(sqlite3_stmt* stmt, const std::vector<std::string>* names) : stmt_(stmt), names_(names) {}

  // The index of a column, or a column-not-found error naming it.
  DbResult<int> index(std::string_view column) const;

  template <class T>
  DbResult<T> get(std::string_view column) const;
  template <class T>
  DbResult<T> get_at(int index) const;

  int column_count() const { return static_cast<int>(names_->size()); }
  std::string_view column_name(int index) const { return (*names_)[index]; }
  int storage_class(int index) const { return sqlite3_column_type(stmt_, index); }
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  const std::vector<std::string>* names_;
};

// The name of a storage class as errors show it ("TEXT", "BLOB", ...).
std::string_view storage_class_name(int storage_class);
// A column value that arrived in a storage class the field does not accept.
DbError type_mismatch(const Row& row, int index, std::string_view expected);

// How a field type reads a column value. Specialise for further types (the
// row records use this for DateTimeUtc).
template <class T>
struct ColumnDecoder;

template <>
struct ColumnDecoder<std::string> {
  static DbResult<std::string> decode(const Row& row, int index);
};
// The same checks as std::string, without the copy: the view lasts until the
// statement steps again or is reset.
template <>
struct ColumnDecoder<std::string_view> {
  static DbResult<std::string_view> decode(const Row& row, int index);
};
template <>
struct ColumnDecoder<int64_t> {
  static DbResult<int64_t> decode(const Row& row, int index);
};
template <>
struct ColumnDecoder<double> {
  static DbResult<double> decode(const Row& row, int index);
};
template <>
struct ColumnDecoder<bool> {
  static DbResult<bool> decode(const Row& row, int index);
};
template <>
struct ColumnDecoder<Blob> {
  static DbResult<Blob> decode(const Row& row, int index);
};
template <class T>
struct ColumnDecoder<std::optional<T>> {
  static DbResult<std::optional<T>> decode(const Row& row, int index) {
    if (row.storage_class(index) == SQLITE_NULL) return std::optional<T>{};
    return ColumnDecoder<T>::decode(row, index).map([](T v) { return std::optional<T>(std::move(v)); });
  }
};

template <class T>
DbResult<T> Row::get(std::string_view column) const {
  const int i = TRY(index(column));
  return ColumnDecoder<T>::decode(*this, i);
}

template <class T>
DbResult<T> Row::get_at(int i) const {
  return ColumnDecoder<T>::decode(*this, i);
}

// Named columns found once per run instead of once per row: positions are
// looked up at the first row read, and a missing name fails each read of it
// as Row::get would.
template <size_t N>
class NamedColumns {
 public:
  explicit NamedColumns(const std::array<std::string_view, N>& names) : names_(names) {}

  template <class T>
  DbResult<T> get(const Row& row, size_t k) {
    if (!resolved_) {
      for (size_t i = 0; i < N; ++i) {
        auto found = row.index(names_[i]);
        positions_[i] = found ? *found : -1;
      }
      resolved_ = true;
    }
    if (positions_[k] < 0) return DbErr(DbError::column_not_found(names_[k]));
    return ColumnDecoder<T>::decode(row, positions_[k]);
  }

 private:
  std::array<std::string_view, N> names_;
  std::array<int, N> positions_{};
  bool resolved_ = false;
};

// Positional parameters. Overload bind_value for further types in their own
// namespace (found by argument-dependent lookup).
int bind_value(sqlite3_stmt* stmt, int index, std::nullptr_t);
int bind_value(sqlite3_stmt* stmt, int index, std::nullopt_t);
int bind_value(sqlite3_stmt* stmt, int index, int64_t value);
int bind_value(sqlite3_stmt* stmt, int index, int value);
int bind_value(sqlite3_stmt* stmt, int index, bool value);
int bind_value(sqlite3_stmt* stmt, int index, double value);
int bind_value(sqlite3_stmt* stmt, int index, std::string_view value);
int bind_value(sqlite3_stmt* stmt, int index, const std::string& value);
int bind_value(sqlite3_stmt* stmt, int index, const char* value);
int bind_value(sqlite3_stmt* stmt, int index, const Blob& value);
template <class T>
int bind_value(sqlite3_stmt* stmt, int index, const std::optional<T>& value) {
  if (!value) return sqlite3_bind_null(stmt, index);
  return bind_value(stmt, index, *value);
}

// A record is read from a row by its static from_row(const Row&); any other
// type as the value of the row's first column.
template <class T>
concept RowRecord = requires(const Row& row) {
  { T::from_row(row) } -> std::same_as<DbResult<T>>;
};

template <class T>
DbResult<T> decode_row(const Row& row) {
  if constexpr (RowRecord<T>) {
    return T::from_row(row);
  } else {
    if (row.column_count() < 1) return DbErr(DbError::invalid_data("the query returned no columns"));
    return row.get_at<T>(0);
  }
}

class Connection;

// A prepared statement borrowed from its connection's cache. It is reset when
// the handle goes, so it never keeps a read open.
class Statement {
 public:
  // A statement of the cache (in_use marks it taken) ...
  Statement(Connection* conn, sqlite3_stmt* stmt, std::vector<std::string>* names, bool* in_use)
      : conn_(conn), stmt_(stmt), names_(names), in_use_(in_use) {}
  // ... or one of its own, finalized when the handle goes.
  Statement(Connection* conn, sqlite3_stmt* stmt)
      : conn_(conn), stmt_(stmt), owned_names_(std::make_unique<std::vector<std::string>>()) {
    names_ = owned_names_.get();
  }
  Statement(Statement&& other) noexcept
      : conn_(other.conn_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        names_(other.names_),
        in_use_(other.in_use_),
        owned_names_(std::move(other.owned_names_)),
        names_fresh_(other.names_fresh_) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds every parameter; the count must match the statement's.
  template <class... Args>
  DbResult<void> bind(const Args&... args);

  // Runs to the next row: true when a row is ready, false when done.
  DbResult<bool> step();
  Row row() const { return Row(stmt_, names_); }
  void reset();

  // Binds, runs to completion and answers the rows changed.
  template <class... Args>
  DbResult<uint64_t> execute(const Args&... args);

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  DbResult<void> check_parameter_count(int given);
  DbResult<void> bind_failed();

  Connection* conn_;
  sqlite3_stmt* stmt_;
  // Column names, read again at the first row of each run: SQLite prepares a
  // statement anew after a schema change, and "SELECT *" may then have more.
  std::vector<std::string>* names_ = nullptr;
  bool* in_use_ = nullptr;
  std::unique_ptr<std::vector<std::string>> owned_names_;
  bool names_fresh_ = false;
};

struct ConnectOptions {
  bool create_if_missing = false;
  bool read_only = false;
  bool foreign_keys = true;
  int busy_timeout_ms = 5000;
  // Only for creating a file: the journal mode to store in it ("WAL").
  std::optional<std::string> journal_mode;
  // When set, the file is opened through this "file:" URI (with its query
  // parameters) instead of the path.
  std::optional<std::string> uri;
  // The page cache's bound. It grows only as pages are used; 64 MiB holds
  // the pages a save or delete of a long meeting dirties in a large file
  // (SQLite's 2 MiB spills them into the log mid-transaction, and a page
  // changed again after its spill is logged twice).
  int cache_size_kib = 64 * 1024;
  // When set, called after each commit with the pages in the write-ahead
  // log, in place of SQLite's checkpoint on the committing connection.
  std::function<void(sqlite3* db, int log_pages)> on_wal_commit;
};

class Transaction;

class Connection {
 public:
  static DbResult<std::unique_ptr<Connection>> open(const std::string& path, const ConnectOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements separated by semicolons, in order.
  DbResult<void> execute_batch(std::string_view sql);

  // A statement from this connection's cache (prepared once per text).
  DbResult<Statement> prepare(std::string_view sql);

  template <class... Args>
  DbResult<uint64_t> execute(std::string_view sql, const Args&... args) {
    auto stmt = TRY(prepare(sql));
    return stmt.execute(args...);
  }

  template <class T, class... Args>
  DbResult<std::vector<T>> query_all(std::string_view sql, const Args&... args) {
    auto stmt = TRY(prepare(sql));
    TRY(stmt.bind(args...));
    std::vector<T> out;
    while (TRY(stmt.step())) out.push_back(TRY(decode_row<T>(stmt.row())));
    return out;
  }

  template <class T, class... Args>
  DbResult<std::optional<T>> query_optional(std::string_view sql, const Args&... args) {
    auto stmt = TRY(prepare(sql));
    TRY(stmt.bind(args...));
    if (!TRY(stmt.step())) return std::optional<T>{};
    return std::optional<T>(TRY(decode_row<T>(stmt.row())));
  }

  template <class T, class... Args>
  DbResult<T> query_one(std::string_view sql, const Args&... args) {
    auto row = TRY(query_optional<T>(sql, args...));
    if (!row) return DbErr(DbError::row_not_found());
    return std::move(*row);
  }

  // A transaction that may write: it takes the write lock as it begins
  // (BEGIN IMMEDIATE), so it waits the busy timeout for another writer. A
  // deferred transaction that reads and then writes fails at once instead
  // when another connection wrote meanwhile. Rolls back unless committed.
  DbResult<Transaction> begin();
  // A transaction that only reads (deferred BEGIN): one snapshot for several
  // queries, holding no write lock. Writing inside it is a mistake.
  DbResult<Transaction> begin_read();

  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // Closing then leaves the write-ahead log as it is instead of folding it
  // into the file: after a failure the log may be what is damaged.
  void abandon();
  // The error SQLite holds for this connection, as a DbError.
  DbError last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static int on_busy(void* self, int count);

  struct CachedStatement {
    sqlite3_stmt* stmt;
    std::vector<std::string> names;
    bool in_use = false;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void clear_cache();
  DbResult<sqlite3_stmt*> prepare_one(std::string_view sql, unsigned flags);

  sqlite3* db_;
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> cache_;
  std::function<void(sqlite3*, int)> on_wal_commit_;
  std::chrono::milliseconds busy_timeout_{0};
  std::chrono::steady_clock::time_point busy_since_;
};

// Rolls back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  DbResult<void> commit();
  DbResult<void> rollback();

  Connection& connection() { return *conn_; }
  Connection* operator->() { return conn_; }

 private:
  Connection* conn_;
};

template <class... Args>
DbResult<void> Statement::bind(const Args&... args) {
  TRY(check_parameter_count(static_cast<int>(sizeof...(Args))));
  int index = 0;
  int rc = SQLITE_OK;
  ((rc == SQLITE_OK ? (rc = bind_value(stmt_, ++index, args)) : rc), ...);
  if (rc != SQLITE_OK) return bind_failed();
  return {};
}

template <class... Args>
DbResult<uint64_t> Statement::execute(const Args&... args) {
  TRY(bind(args...));
  while (TRY(step())) {
  }
  return static_cast<uint64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

}  // namespace quorvel::database
