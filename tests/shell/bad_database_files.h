// Database files that cannot be opened or migrated, each made in a data
// folder in place of meeting_minutes.sqlite. Start-up must stop on every one.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "database/manager.h"
#include "database/migrations.h"
#include "support/file_bytes.h"

namespace quorvel::shell::testing {

// `make` receives the data folder and leaves the bad file in it. A set-up step that fails is a
// fatal gtest failure, which leaves the maker but does not by itself stop the code that called it.
struct BadDatabaseFile {
  std::string name;
  std::function<void(const std::filesystem::path& data)> make;
};

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends, before anything else opens the path.
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A migrated database, then `sql` run on it.
inline void migrated_then(const std::filesystem::path& data, const std::string& sql) {
  auto manager = database::DatabaseManager::open(data);
  ASSERT_TRUE(manager.has_value()) << manager.error().text();
  {
    // The inner scope gives the connection up before the manager is closed below.
    auto conn = manager->pool().acquire();
    ASSERT_TRUE(conn.has_value());
    if (!sql.empty()) {
      // `{t}` in the SQL becomes the name of the migrations table. The SQL is a format string
      // here, so a literal brace in it must be doubled.
      ASSERT_TRUE(
          (*conn)->execute_batch(quorvel::format(fmt::runtime(sql), fmt::arg("t", database::kMigrationsTable))));
    }
  }
  // Needed before a maker changes the main file byte by byte: a page still held in a write-ahead
  // log would not be in that file.
  manager->checkpoint_and_close();
}

// A file of the legacy back end under the database's own name: tables, no
// bookkeeping, so every migration runs on it.
inline void legacy_tables(const std::filesystem::path& data, const std::string& sql) {
  std::filesystem::create_directories(data);
  database::ConnectOptions options;
  options.create_if_missing = true;
  auto conn = database::Connection::open((data / database::kDatabaseFileName).native(), options);
  ASSERT_TRUE(conn.has_value());
  // The meetings table comes first so that `sql` can alter it, as the duplicate column case does.
  ASSERT_TRUE((*conn)->execute_batch(
      "CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL,"
      " updated_at TEXT NOT NULL);" + sql));
}

// Gives seven columns before `keys` is added, so "" makes seven, one more key eight and two more
// nine. A non-empty `keys` must begin with a comma.
inline std::string settings_columns(const std::string& keys) {
  return "CREATE TABLE settings (id TEXT PRIMARY KEY, provider TEXT, model TEXT, whisperModel TEXT, groqApiKey TEXT,"
         " openaiApiKey TEXT, anthropicApiKey TEXT" + keys + ");";
}

inline std::vector<BadDatabaseFile> bad_database_files() {
  namespace fs = std::filesystem;
  const auto db = [](const fs::path& data) { return data / database::kDatabaseFileName; };
  // An SQLite file of another program, made by `sql`.
  const auto foreign = [db](std::string sql) {
    // Captures by value, because the closure is run after `foreign` and the enclosing function
    // have returned.
    return [db, sql](const fs::path& d) {
      fs::create_directories(d);
      database::ConnectOptions options;
      options.create_if_missing = true;
      auto conn = database::Connection::open(db(d).native(), options);
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE((*conn)->execute_batch(sql));
    };
  };
  return {
      {"changed checksum",
       [](const fs::path& d) { migrated_then(d, "UPDATE {t} SET checksum = x'00' WHERE version = 20250916100000"); }},
      {"unknown version",
       [](const fs::path& d) {
         migrated_then(d, "INSERT INTO {t} (version, description, success, checksum, execution_time) "
                          "VALUES (20300101000000, 'future', TRUE, x'00', 1)");
       }},
      {"partly applied", [](const fs::path& d) { migrated_then(d, "UPDATE {t} SET success = FALSE WHERE version = 20260704000000"); }},
      {"duplicate column",
       [](const fs::path& d) {
         // With ollamaApiKey the settings table has eight columns, between the counts of the next
         // two cases, which leaves folder_path as the column that a migration meets a second time.
         legacy_tables(d, settings_columns(", ollamaApiKey TEXT") + "ALTER TABLE meetings ADD COLUMN folder_path TEXT;");
       }},
      {"seven settings columns", [](const fs::path& d) { legacy_tables(d, settings_columns("")); }},
      {"nine settings columns",
       [](const fs::path& d) { legacy_tables(d, settings_columns(", ollamaApiKey TEXT, extra TEXT")); }},
      {"not SQLite",
       [db](const fs::path& d) {
         // An output stream does not create missing folders.
         fs::create_directories(d);
         // The size of a common page, but without the header text that an SQLite file begins with.
         write_bytes(db(d), std::string(4096, '\x7f'));
       }},
      {"text file",
       [db](const fs::path& d) {
         fs::create_directories(d);
         write_bytes(db(d), "meeting notes\n");
       }},
      {"another program's database", foreign("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('theirs')")},
      {"another program's meetings table", foreign("CREATE TABLE meetings (x INTEGER); INSERT INTO meetings VALUES (7)")},
      {"folder in its place", [db](const fs::path& d) { fs::create_directories(db(d)); }},
      {"damaged after a failed recovery",
       [db](const fs::path& d) {
         // Empty SQL only migrates; the damage is done to the bytes below.
         migrated_then(d, "");
         uint32_t root = 0;
         {
           // Scoped so that the connection is closed before the file is rewritten.
           auto conn = database::Connection::open(db(d).native(), {});
           ASSERT_TRUE(conn.has_value());
           // The number of the page where the table's b-tree starts; SQLite counts pages from 1.
           root = static_cast<uint32_t>(*(*conn)->query_one<int64_t>(
               quorvel::format("SELECT rootpage FROM sqlite_schema WHERE name = '{}'", database::kMigrationsTable)));
         }
         std::string bytes = quorvel::testing::read_bytes(db(d));
         // Page n starts at (n - 1) * 4096, so a root of 5 overwrites bytes 16384 to 20479. This
         // holds for a page size of 4096. The header on page 1 stays intact, so the file still
         // looks like SQLite and the damage is met when the migrations table is read.
         bytes.replace((root - 1) * 4096, 4096, std::string(4096, '\xFF'));
         write_bytes(db(d), bytes);
       }},
  };
}

}  // namespace quorvel::shell::testing
