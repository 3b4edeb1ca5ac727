// The ordered, forward-only migrations of the meeting database, and the
// runner that records in the file which of them it has received.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "database/pool.h"

namespace quorvel::database {

using Checksum = std::array<unsigned char, 48>;  // SHA-384 of the SQL text, computed by the build

struct Migration {
  int64_t version;
  std::string_view description;
  std::string_view sql;
  Checksum checksum;
};

// The bookkeeping table inside each database file.
inline constexpr std::string_view kMigrationsTable = "_schema_migrations";

// Every migration, in ascending version.
std::span<const Migration> migrations();

// Checks the file's history against migrations() and applies the missing
// ones in order, each in its own transaction. Errors are DbError::migrate.
DbResult<void> run_migrations(const Pool& pool);
// The same on a given list; for tests of the runner's checks.
DbResult<void> run_migrations(const Pool& pool, std::span<const Migration> list);

}  // namespace quorvel::database
