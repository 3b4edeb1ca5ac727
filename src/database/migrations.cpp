/*
 * Brings a database file to the current schema using SQL texts embedded in the program. One macro
 * list is expanded twice: first to declare the embedded bytes, then to build the ordered
 * migrations with their checksums. The runner takes a single connection, reads the history table
 * in the file, and refuses a history with failed or unknown versions before it applies anything.
 * It then walks the list, comparing checksums of versions already applied and running the others.
 */
#include "database/migrations.h"

#include <chrono>
#include <map>
#include <vector>

#include "base/ascii.h"
#include "base/embedded.h"
#include "base/format.h"
#include "base/no_destructor.h"
#include "database/migration_files.h"

// The version is pasted into the symbol name, so the list must give it as a bare number. The
// checksum and description are ignored in this expansion.
#define QUORVEL_DECLARE_MIGRATION(version, checksum, description) QUORVEL_DECLARE_EMBEDDED(migration_##version);
QUORVEL_MIGRATION_FILES(QUORVEL_DECLARE_MIGRATION)
#undef QUORVEL_DECLARE_MIGRATION

namespace quorvel::database {

namespace {

// The result views the embedded bytes without copying them, and its length comes from the span, so
// no terminating zero is needed.
std::string_view embedded_text(std::span<const unsigned char> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The build writes each checksum as 96 lower-case hexadecimal digits.
template <std::size_t N>
constexpr Checksum checksum_from_hex(const char (&hex)[N]) {
  // N counts the literal's closing zero: 48 bytes need 96 digits, so N must be 97. A checksum of
  // another length stops the build.
  static_assert(N == 2 * std::tuple_size_v<Checksum> + 1);
  Checksum sum{};
  // Two digits make one byte, high half first: "a3" gives 10 << 4 | 3, which is 163.
  for (std::size_t i = 0; i < sum.size(); ++i)
    sum[i] = static_cast<unsigned char>(ascii::hex_digit(hex[2 * i]) << 4 | ascii::hex_digit(hex[2 * i + 1]));
  return sum;
}

std::vector<Migration> build_list() {
  std::vector<Migration> list;
  // The description is the file name's (see src/CMakeLists.txt).
#define QUORVEL_ADD_MIGRATION(version, checksum, description)                                           \
  list.push_back(Migration{version, description, embedded_text(QUORVEL_EMBEDDED(migration_##version)), \
                           checksum_from_hex(checksum)});
  QUORVEL_MIGRATION_FILES(QUORVEL_ADD_MIGRATION)
#undef QUORVEL_ADD_MIGRATION
  return list;
}

// Wraps failures of the bookkeeping around the migrations; an error in a migration's own SQL is
// reported with its version instead.
DbError runner_error(const DbError& cause) {
  return DbError::migrate(quorvel::format("while executing migrations: {}", cause.text()));
}

}  // namespace

std::span<const Migration> migrations() {
  // Never destroyed: a migration task may still be reading it while the
  // process exits.
  static const NoDestructor<std::vector<Migration>> list(build_list());
  return *list;
}

DbResult<void> run_migrations(const Pool& pool) { return run_migrations(pool, migrations()); }

DbResult<void> run_migrations(const Pool& pool, std::span<const Migration> list) {
  // SQLite needs no lock of the runner's own: its transaction locking orders
  // two processes that migrate the same file.
  auto acquired = pool.acquire();
  if (!acquired) return DbErr(runner_error(acquired.error()));
  // `conn` refers into `acquired`, which must therefore live until the function ends.
  Connection& conn = **acquired;

  auto created = conn.execute_batch(quorvel::format(
      "CREATE TABLE IF NOT EXISTS {} ("
      "version BIGINT PRIMARY KEY, "
      "description TEXT NOT NULL, "
      "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "success BOOLEAN NOT NULL, "
      "checksum BLOB NOT NULL, "
      "execution_time BIGINT NOT NULL)",
      kMigrationsTable));
  if (!created) return DbErr(runner_error(created.error()));

  // The insert below writes TRUE in the same transaction as the migration, so a failure here
  // leaves no row at all. A false row thus came from elsewhere, and the run stops at the lowest
  // such version.
  auto failed = conn.query_optional<int64_t>(
      quorvel::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", kMigrationsTable));
  if (!failed) return DbErr(runner_error(failed.error()));
  if (*failed) {
    return DbErr(DbError::migrate(quorvel::format(
        "migration {} is partially applied; fix and remove row from `{}` table", **failed, kMigrationsTable)));
  }

  struct Applied {
    int64_t version;
    Blob checksum;
    static DbResult<Applied> from_row(const Row& row) {
      return Applied{TRY(row.get<int64_t>("version")), TRY(row.get<Blob>("checksum"))};
    }
  };
  auto applied_rows =
      conn.query_all<Applied>(quorvel::format("SELECT version, checksum FROM {} ORDER BY version", kMigrationsTable));
  if (!applied_rows) return DbErr(runner_error(applied_rows.error()));
  std::map<int64_t, std::vector<unsigned char>> applied;
  for (auto& row : *applied_rows) applied.emplace(row.version, std::move(row.checksum.bytes));

  std::map<int64_t, const Migration*> known;
  for (const auto& m : list) known.emplace(m.version, &m);
  // A file migrated further than this list is refused: with 1, 2 and 3 applied but only 1 and 2
  // known, the error names 3.
  for (const auto& [version, checksum] : applied) {
    if (!known.count(version)) {
      return DbErr(DbError::migrate(
          quorvel::format("migration {} was previously applied but is missing in the resolved migrations", version)));
    }
  }

  const std::string insert = quorvel::format(
      "INSERT INTO {} (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, -1)",
      kMigrationsTable);
  const std::string update = quorvel::format("UPDATE {} SET execution_time = ? WHERE version = ?", kMigrationsTable);
  // List order decides the order of work; nothing is sorted here. A gap is filled late: with 1 and
  // 3 applied, 2 still runs.
  for (const auto& m : list) {
    if (auto it = applied.find(m.version); it != applied.end()) {
      // Both ranges have an end, so a stored checksum that is not 48 bytes long counts as modified
      // instead of being read past its end.
      if (!std::equal(it->second.begin(), it->second.end(), m.checksum.begin(), m.checksum.end())) {
        return DbErr(
            DbError::migrate(quorvel::format("migration {} was previously applied but has been modified", m.version)));
      }
      continue;
    }
    // The schema change and its history row commit together, so the SQL text must not begin or
    // commit a transaction itself. Migrations committed earlier in the loop stay when a later one
    // fails, and the next run skips them.
    auto tx = conn.begin();
    if (!tx) return DbErr(runner_error(tx.error()));
    const auto start = std::chrono::steady_clock::now();
    // A failed step returns with `tx`, whose end rolls the migration back.
    if (auto ran = conn.execute_batch(m.sql); !ran) {
      return DbErr(
          DbError::migrate(quorvel::format("while executing migration {}: {}", m.version, ran.error().text())));
    }
    const Blob checksum{std::vector<unsigned char>(m.checksum.begin(), m.checksum.end())};
    if (auto recorded = conn.execute(insert, m.version, m.description, checksum); !recorded) {
      return DbErr(runner_error(recorded.error()));
    }
    if (auto committed = tx->commit(); !committed) return DbErr(runner_error(committed.error()));
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // The time includes the commit, so it can only be written afterwards. If this update fails,
    // the migration remains applied with -1 as its time, although the run reports an error.
    if (auto timed = conn.execute(update, static_cast<int64_t>(elapsed.count()), m.version); !timed) {
      return DbErr(runner_error(timed.error()));
    }
  }
  return {};
}

}  // namespace quorvel::database
