#include "database/migrations.h"

#include <chrono>
#include <map>
#include <vector>

#include "base/ascii.h"
#include "base/embedded.h"
#include "base/format.h"
#include "base/no_destructor.h"
#include "database/migration_files.h"

#define QUORVEL_DECLARE_MIGRATION(version, checksum) QUORVEL_DECLARE_EMBEDDED(migration_##version);
QUORVEL_MIGRATION_FILES(QUORVEL_DECLARE_MIGRATION)
#undef QUORVEL_DECLARE_MIGRATION

namespace quorvel::database {

namespace {

std::string_view embedded_text(std::span<const unsigned char> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The build writes each checksum as 96 lower-case hexadecimal digits.
template <std::size_t N>
constexpr Checksum checksum_from_hex(const char (&hex)[N]) {
  static_assert(N == 2 * std::tuple_size_v<Checksum> + 1);
  Checksum sum{};
  for (std::size_t i = 0; i < sum.size(); ++i)
    sum[i] = static_cast<unsigned char>(ascii::hex_digit(hex[2 * i]) << 4 | ascii::hex_digit(hex[2 * i + 1]));
  return sum;
}

struct Description {
  int64_t version;
  std::string_view text;
};

// One a migration file, in the files' order.
constexpr Description kDescriptions[] = {
    {20250916100000, "initial schema"},
    {20250920155811, "add openrouter api key"},
    {20251006000000, "add audio sync fields"},
    {20251010153942, "add ollama endpoint"},
    {20251101000000, "add summary backup"},
    {20251105120000, "add custom openai config"},
    {20251110000001, "add speaker field"},
    {20251223000000, "add meeting notes"},
    {20251229000000, "add gemini api key"},
    {20260704000000, "add consent ack"},
    {20260704120000, "add speaker support"},
    {20260705000000, "add vorlis sync queue"},
    {20260705120000, "add inferred context"},
    {20260705140000, "add mistral api key"},
    {20260705150000, "add user templates"},
    {20260710000000, "add vorlis account link"},
    {20260711000000, "add vorlis person link"},
    {20260713000000, "add polished transcript"},
    {20260716000000, "add participant emails"},
};

#define QUORVEL_MIGRATION_VERSION(version, checksum) version,
constexpr int64_t kFileVersions[] = {QUORVEL_MIGRATION_FILES(QUORVEL_MIGRATION_VERSION)};
#undef QUORVEL_MIGRATION_VERSION

constexpr bool descriptions_match_files() {
  if (std::size(kDescriptions) != std::size(kFileVersions)) return false;
  for (std::size_t i = 0; i < std::size(kFileVersions); ++i)
    if (kDescriptions[i].version != kFileVersions[i]) return false;
  return true;
}
static_assert(descriptions_match_files(), "every migration file needs its description, in version order");

std::vector<Migration> build_list() {
  std::vector<Migration> list;
  std::size_t i = 0;
#define QUORVEL_ADD_MIGRATION(version, checksum)                                                         \
  list.push_back(Migration{version, kDescriptions[i++].text, embedded_text(QUORVEL_EMBEDDED(migration_##version)), \
                           checksum_from_hex(checksum)});
  QUORVEL_MIGRATION_FILES(QUORVEL_ADD_MIGRATION)
#undef QUORVEL_ADD_MIGRATION
  return list;
}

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
  for (const auto& m : list) {
    if (auto it = applied.find(m.version); it != applied.end()) {
      if (!std::equal(it->second.begin(), it->second.end(), m.checksum.begin(), m.checksum.end())) {
        return DbErr(
            DbError::migrate(quorvel::format("migration {} was previously applied but has been modified", m.version)));
      }
      continue;
    }
    auto tx = conn.begin();
    if (!tx) return DbErr(runner_error(tx.error()));
    const auto start = std::chrono::steady_clock::now();
    if (auto ran = conn.execute_batch(m.sql); !ran) {
      (void)tx->rollback();
      return DbErr(
          DbError::migrate(quorvel::format("while executing migration {}: {}", m.version, ran.error().text())));
    }
    const Blob checksum{std::vector<unsigned char>(m.checksum.begin(), m.checksum.end())};
    if (auto recorded = conn.execute(insert, m.version, m.description, checksum); !recorded) {
      return DbErr(runner_error(recorded.error()));
    }
    if (auto committed = tx->commit(); !committed) return DbErr(runner_error(committed.error()));
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    if (auto timed = conn.execute(update, static_cast<int64_t>(elapsed.count()), m.version); !timed) {
      return DbErr(runner_error(timed.error()));
    }
  }
  return {};
}

}  // namespace quorvel::database
