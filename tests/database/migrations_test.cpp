/*
 * Checks the migration list itself and what running it does to empty, migrated, altered and legacy
 * database files. One test pins the texts by checksum. The others share a fixture that makes an
 * empty file in WAL mode; they open a pool on it, call run_migrations() and read back the schema,
 * the rows or the bookkeeping entries. Tests that loop over cases make the file anew for each,
 * because a refused file keeps its state. The legacy tests first fill the file with tables but no
 * bookkeeping, so the run starts at the first migration with data already present.
 */
#include "base/format.h"
#include "database/migrations.h"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/temp_dir.h"

namespace quorvel::database {
namespace {

using quorvel::database::testing::TempDir;

// Two digits per byte, padded with a zero, so that a byte of 10 gives 0a and the text lines up
// with the pinned one.
std::string hex(const Checksum& sum) {
  std::string out;
  for (unsigned char b : sum) out += quorvel::format("{:02x}", b);
  return out;
}

// Every database file records these: a changed byte of a text (a line end
// included) would make each file that received the migration refuse to open,
// and the description is written beside it.
TEST(MigrationListTest, TextsArePinnedByChecksumInVersionOrder) {
  // The order of the rows counts: row i is compared with entry i of the list. A new migration
  // therefore needs its row at the same position here.
  struct Pinned {
    int64_t version;
    std::string_view description;
    const char* checksum;
  };
  const Pinned pinned[] = {
      {20250916100000, "initial schema",
       "c760f634b09efbbbe8a62f8c7e63a5395e23ed4001e7055750d70947202a6f460d7b76e082b170b8b15520c288750a5d"},
      {20250920155811, "add openrouter api key",
       "c80088af7749c52aa43983c630fb00a2d6719c2bb0c47dffa05b3580fd0c53983730abea64d1a08e56892be7c8699051"},
      {20251006000000, "add audio sync fields",
       "fff5454f75dec722c4fe694b47770d5ac4a2f6f48d4d6a887be86bb8854f2c5bffea7768eed576dd7f738ec5aac97875"},
      {20251010153942, "add ollama endpoint",
       "0e26efbd3e1f9cc19b31d59d93152d109fc8eb38a8edeb9560bb7eb09d83787c72b67c25f2943833bffe1edeb5e4ce1b"},
      {20251101000000, "add summary backup",
       "ea077479fa94763e653caa650739141e04797c1535ea413919e23156c719f74681f5c0d34fe68fc731eba4ac276ad599"},
      {20251105120000, "add custom openai config",
       "bca17aca7e2091905fe4910a1dac2fb40a24619e52a927cb178b44548667bd440d1f4484dee8ed70fa0c0cbd32270583"},
      {20251110000001, "add speaker field",
       "54cedf98e0ca1f38b4335dbdb72e8a3c3d130d63cd76ef3ffc5d4dabf83a410891be48c444dac33a08487f452b624451"},
      {20251223000000, "add meeting notes",
       "1f596edd0e9f6f9776ae6bcc751d0f27dc81d2fb91c19648b31990967c7f0b096f91bfebbeea85c5700ff6175726d995"},
      {20251229000000, "add gemini api key",
       "6f29e324b114a6f14f61b17f5c176e4db1394cc13f2e5735be235f38c8da4e9a8ad76304fec3c036878d8e3bcff5abb9"},
      {20260704000000, "add consent ack",
       "de2f12e2f64a4d298acbee452b3b03515d0966e25340ad23faf91dc98f3a67aac28030062feef0da98589577a43e11dd"},
      {20260704120000, "add speaker support",
       "6ebcfbc08eae6859b99fee77e941d3dae865b83c763899432ac4b99f39eae39b5c9653d5aba3983a27de9b56c628aaa8"},
      {20260705000000, "add vorlis sync queue",
       "2b0a7d60eb98879cb85d033b41982f20b1fff00767513834ef52bcfbe507317ebda7dca3822132420de0cd9603686a9a"},
      {20260705120000, "add inferred context",
       "646d186a70174c5f8d5ed3d8edbfefeaf12469be4af106ef87c42385201f387b54193516411580a5868326aa752222c3"},
      {20260705140000, "add mistral api key",
       "77684f8afbc7abbef95f9fdf699e6dcf6b7ae30466cbd6c589618d3cd02220c0794608f124b18d136645489e5b984207"},
      {20260705150000, "add user templates",
       "1076347188743393b6a3193abb50379484b06c54a7c899a7354c73882afa1ee90647f64ba00272982f833a9d3cbfaf0a"},
      {20260710000000, "add vorlis account link",
       "36e2cfa538a76b2361310daca5b565d080311c0f8bfc60ac94a9c65cb89f69f28f0fa6b3edb0843c7d1105cafdc306e7"},
      {20260711000000, "add vorlis person link",
       "a7b5dab662c607698c8b10c27f61b940c18cd3fedae39ea937f271b682b86c34a20edbdbaa2bade583b5ba02cd026d56"},
      {20260713000000, "add polished transcript",
       "2d48f1257b98d1d42b9d87700332cb582523412126e8a79647e968af758f8117238dce4b56e341263021b1bcae87a52b"},
      {20260716000000, "add participant emails",
       "7c6958f4da71f543ac433ffb4ee1ce091117def8e076065613fc0e12f30183cb4c30b6500310e38982dabe0653c22dfc"},
  };
  const auto list = migrations();
  // The loop indexes both lists with one counter, so differing lengths must end the test before it
  // starts.
  ASSERT_EQ(list.size(), std::size(pinned));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].version);
    EXPECT_EQ(list[i].version, pinned[i].version);
    EXPECT_EQ(list[i].description, pinned[i].description);
    EXPECT_EQ(hex(list[i].checksum), pinned[i].checksum);
    // A checkout that converts line ends would change the checksum as well; this check names the
    // cause.
    EXPECT_EQ(list[i].sql.find('\r'), std::string_view::npos);
    // Strictly rising versions also rule out duplicates. The first entry has no predecessor and is
    // skipped.
    if (i > 0) {
      EXPECT_LT(list[i - 1].version, list[i].version);
    }
  }
}

// Each test starts with an empty database file in a folder of its own. Pools are opened by the
// tests themselves, so a test can replace or fill the file before a pool has it open.
class MigrationRunTest : public ::testing::Test {
 protected:
  void SetUp() override { create_file(); }
  // An empty database file in WAL mode, in place of any earlier one.
  void create_file() {
    // The side files go with the main file; a log left behind could otherwise be applied to the
    // new database. No pool may still have the file open, which holds in the loops because theirs
    // ends with each round.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path() + suffix);
    ConnectOptions create;
    create.create_if_missing = true;
    create.journal_mode = "WAL";
    // The connection is a temporary and is dropped at once. WAL mode is recorded in the file
    // itself, so a later pool finds it without asking for it.
    ASSERT_TRUE(Connection::open(path(), create).has_value());
  }
  std::string path() const { return dir_.file("m.sqlite"); }
  Pool pool() { return *Pool::open(path()); }
  std::vector<std::string> columns(Connection& conn, const std::string& table) {
    // Ordering by cid gives the columns in table order. SQLite appends an added column at the end,
    // so the result also shows the order in which migrations added them. An unknown table gives an
    // empty list, not an error.
    return *conn.query_all<std::string>(
        quorvel::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
  }
  struct Entry {
    int64_t version;
    std::string description;
    bool success;
    Blob checksum;
    int64_t execution_time;
    std::string installed_on;
    // Columns are fetched by name, so SELECT * may return them in another order than the members:
    // installed_on is third in the table and last here. TRY hands the first failing column's error
    // to the caller.
    static DbResult<Entry> from_row(const Row& row) {
      return Entry{TRY(row.get<int64_t>("version")),  TRY(row.get<std::string>("description")),
                   TRY(row.get<bool>("success")),     TRY(row.get<Blob>("checksum")),
                   TRY(row.get<int64_t>("execution_time")), TRY(row.get<std::string>("installed_on"))};
    }
  };
  std::vector<Entry> entries(Connection& conn) {
    // Sorted by version, so that row i can be compared with migration i.
    return *conn.query_all<Entry>(quorvel::format("SELECT * FROM {} ORDER BY version", kMigrationsTable));
  }
  TempDir dir_;
};

TEST_F(MigrationRunTest, AnEmptyFileGetsTheWholeSchemaAndOneEntryPerMigration) {
  Pool p = pool();
  auto ran = run_migrations(p);
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  auto conn = *p.acquire();
  // The complete schema after the last migration, with the columns of each table in order. A
  // migration that adds a table or a column has to be entered here too, the bookkeeping table
  // being one of the ten.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"meetings",
       {"id", "title", "created_at", "updated_at", "folder_path", "consent_ack", "consent_ack_at", "speaker_names",
        "vorlis_sync", "vorlis_meeting_id", "vorlis_event_id", "vorlis_attendees", "inferred_context",
        "vorlis_account_id", "vorlis_account_name", "vorlis_person_id", "vorlis_person_name", "participant_emails"}},
      {"transcripts",
       {"id", "meeting_id", "transcript", "timestamp", "summary", "action_items", "key_points", "audio_start_time",
        "audio_end_time", "duration", "speaker", "polished"}},
      {"summary_processes",
       {"meeting_id", "status", "created_at", "updated_at", "error", "result", "start_time", "end_time", "chunk_count",
        "processing_time", "metadata", "result_backup", "result_backup_timestamp"}},
      {"transcript_chunks",
       {"meeting_id", "meeting_name", "transcript_text", "model", "model_name", "chunk_size", "overlap", "created_at"}},
      {"settings",
       {"id", "provider", "model", "whisperModel", "groqApiKey", "openaiApiKey", "anthropicApiKey", "ollamaApiKey",
        "openRouterApiKey", "ollamaEndpoint", "customOpenAIConfig", "geminiApiKey", "mistralApiKey"}},
      {"transcript_settings",
       {"id", "provider", "model", "whisperApiKey", "deepgramApiKey", "elevenLabsApiKey", "groqApiKey",
        "openaiApiKey"}},
      {"meeting_notes", {"meeting_id", "notes_markdown", "notes_json", "created_at", "updated_at"}},
      {"vorlis_sync_queue",
       {"id", "client_meeting_id", "kind", "payload_json", "attempts", "next_attempt_at", "created_at"}},
      {"user_templates", {"id", "name", "description", "sections_json", "created_at", "updated_at"}},
      {std::string(kMigrationsTable),
       {"version", "description", "installed_on", "success", "checksum", "execution_time"}},
  };
  auto tables = *conn->query_all<std::string>(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  // Equal counts together with the column check for each expected table mean that no table is
  // missing and none is left over, such as a temporary one from a rebuild. SQLite's own tables are
  // filtered out above.
  EXPECT_EQ(tables.size(), expected.size());
  for (const auto& [table, cols] : expected) EXPECT_EQ(columns(*conn, table), cols) << table;

  // Each index becomes one string of name, columns and uniqueness. The second expected value ends
  // in "client_meeting_id,kind:1", so it is unique over the pair: one queue row per meeting and
  // kind. Indexes that SQLite makes for keys have no SQL text and are left out by the IS NOT NULL
  // test.
  auto indexes = *conn->query_all<std::string>(
      "SELECT name || ':' || (SELECT group_concat(name) FROM pragma_index_info(s.name)) || ':' || "
      "(SELECT \"unique\" FROM pragma_index_list(s.tbl_name) WHERE name = s.name) "
      "FROM sqlite_schema s WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  EXPECT_EQ(indexes, (std::vector<std::string>{"idx_meeting_notes_meeting_id:meeting_id:0",
                                               "idx_vorlis_sync_queue_cmid_kind:client_meeting_id,kind:1"}));

  const auto list = migrations();
  auto rows = entries(*conn);
  ASSERT_EQ(rows.size(), list.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].version, list[i].version);
    EXPECT_EQ(rows[i].description, list[i].description);
    EXPECT_TRUE(rows[i].success);
    // The checksum is stored as raw bytes, not as the hex text used for pinning.
    EXPECT_EQ(rows[i].checksum.bytes, std::vector<unsigned char>(list[i].checksum.begin(), list[i].checksum.end()));
    EXPECT_GE(rows[i].execution_time, 0);
    EXPECT_EQ(rows[i].installed_on.size(), 19u);  // SQLite's YYYY-MM-DD HH:MM:SS
  }
  // The mode set when the file was created has survived the whole run.
  EXPECT_EQ(*conn->query_one<std::string>("PRAGMA journal_mode"), "wal");
}

TEST_F(MigrationRunTest, ASecondRunChangesNothing) {
  Pool p = pool();
  ASSERT_TRUE(run_migrations(p));
  auto conn = *p.acquire();
  // The 7 is a marker. A second run that wrote the entries again would replace it with a measured
  // time, while schema_version would rise with any change of the schema. Together they cover both
  // kinds of change.
  ASSERT_TRUE(conn->execute(quorvel::format("UPDATE {} SET execution_time = 7", kMigrationsTable)));
  const auto before = *conn->query_one<int64_t>("PRAGMA schema_version");
  ASSERT_TRUE(run_migrations(p));
  EXPECT_EQ(*conn->query_one<int64_t>("PRAGMA schema_version"), before);
  for (const auto& e : entries(*conn)) EXPECT_EQ(e.execution_time, 7);
}

TEST_F(MigrationRunTest, RefusesAFileWhoseHistoryDoesNotMatch) {
  // In tamper, {t} stands for the bookkeeping table's name and is filled in before the SQL is run.
  struct Case {
    const char* name;
    const char* tamper;  // run on a fully migrated file
    const char* error;
  };
  // The last case damages two entries on purpose. The wrong checksum belongs to the older version,
  // so a single pass in version order would report it first; the expected message names the newer,
  // failed entry instead.
  const Case cases[] = {
      {"modified", "UPDATE {t} SET checksum = x'00' WHERE version = 20251006000000",
       "migration 20251006000000 was previously applied but has been modified"},
      {"unknown", "INSERT INTO {t} (version, description, success, checksum, execution_time) "
                  "VALUES (20300101000000, 'future', TRUE, x'00', 1)",
       "migration 20300101000000 was previously applied but is missing in the resolved migrations"},
      // A failed entry is reported before any other check.
      {"partial", "UPDATE {t} SET success = FALSE WHERE version = 20260704000000; "
                  "UPDATE {t} SET checksum = x'00' WHERE version = 20250916100000",
       "migration 20260704000000 is partially applied; fix and remove row from `_schema_migrations` table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused run does not repair the file, so the next case needs a new one that is migrated in
    // full before it is altered.
    create_file();
    Pool p = pool();
    ASSERT_TRUE(run_migrations(p));
    {
      auto conn = *p.acquire();
      // The text is known only at run time, so fmt::runtime replaces the compile-time check of the
      // format string. A literal brace in a tamper text would have to be doubled.
      ASSERT_TRUE(conn->execute_batch(quorvel::format(fmt::runtime(c.tamper), fmt::arg("t", kMigrationsTable))));
    }
    auto ran = run_migrations(p);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().text(), c.error);
    // A mismatch in the history has a kind of its own, so callers can tell it from others without
    // reading the text.
    EXPECT_EQ(ran.error().kind, DbError::Kind::Migrate);
  }
}

TEST_F(MigrationRunTest, AppliesAMissingMigrationBelowRecordedOnesAndStopsAtAFailure) {
  Pool p = pool();
  const auto all = migrations();
  // Copies, so that entries can be removed and added without touching the program's own list.
  std::vector<Migration> list(all.begin(), all.end());
  // The file lacks one migration in the middle.
  std::vector<Migration> without(list);
  without.erase(without.begin() + 6);  // 20251110000001: add speaker
  // The first run records versions above the gap as well. The second must therefore look for each
  // version in the table and not just continue after the highest one.
  ASSERT_TRUE(run_migrations(p, without));
  ASSERT_TRUE(run_migrations(p, list));
  auto conn = *p.acquire();
  EXPECT_EQ(entries(*conn).size(), list.size());

  // A failing statement leaves nothing of its migration behind.
  list.push_back(Migration{20991231000000, "broken", "CREATE TABLE half (x); INSERT INTO nowhere VALUES (1);",
                           Checksum{}});
  auto ran = run_migrations(p, list);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().text(),
            "while executing migration 20991231000000: error returned from database: (code: 1) no such table: nowhere");
  EXPECT_EQ(*conn->query_one<int64_t>("SELECT count(*) FROM sqlite_schema WHERE name = 'half'"), 0);
  // The list now holds one migration more than the file. The failed one gets no entry, not even
  // one marked as failed.
  EXPECT_EQ(entries(*conn).size(), list.size() - 1);
}

// A file made by the legacy back end: the initial tables with rows, and no
// bookkeeping table.
class LegacyMigrationTest : public MigrationRunTest {
 protected:
  void make_legacy(const std::string& settings_table) {
    // Opened without asking for creation, so the empty file from SetUp() or create_file() must
    // already be there.
    auto conn = *Connection::open(path(), {});
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL,"
        " updated_at TEXT NOT NULL);"
        "INSERT INTO meetings VALUES ('meeting-1', 'Kept', '2025-01-01 10:00:00', '2025-01-01 10:00:00');"));
    // Run after meetings exists, so the text may also hold statements that alter that table. It
    // may consist of several statements, such as a table and its rows.
    ASSERT_TRUE(conn->execute_batch(settings_table));
  }
};

TEST_F(LegacyMigrationTest, KeepsExistingRowsAndCopiesSettingsByName) {
  // The same eight columns in another order.
  make_legacy(
      "CREATE TABLE settings (id TEXT PRIMARY KEY, model TEXT NOT NULL, provider TEXT NOT NULL,"
      " ollamaApiKey TEXT, whisperModel TEXT NOT NULL, groqApiKey TEXT, openaiApiKey TEXT, anthropicApiKey TEXT);"
      "INSERT INTO settings (id, provider, model, whisperModel, groqApiKey, openaiApiKey, anthropicApiKey, ollamaApiKey)"
      " VALUES ('1', 'ollama', 'llama3', 'large-v3', 'g', 'o', 'a', 'l');");
  // A copy by position would put the model into the provider column and shift the keys, since the
  // legacy table lists model before provider and ollamaApiKey ahead of whisperModel.
  Pool p = pool();
  auto ran = run_migrations(p);
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  auto conn = *p.acquire();
  EXPECT_EQ(*conn->query_one<std::string>("SELECT title FROM meetings WHERE id = 'meeting-1'"), "Kept");
  // In SQL, joining a text with NULL gives NULL. The new key column has no value in a legacy row,
  // so ifnull() keeps it from wiping out the whole string.
  EXPECT_EQ(*conn->query_one<std::string>(
                "SELECT provider || ',' || model || ',' || whisperModel || ',' || groqApiKey || ',' || openaiApiKey"
                " || ',' || anthropicApiKey || ',' || ollamaApiKey || ',' || ifnull(openRouterApiKey, 'none')"
                " FROM settings"),
            "ollama,llama3,large-v3,g,o,a,l,none");
  // The first migration is recorded as well, although the tables meetings and settings were there
  // before it ran.
  EXPECT_EQ(entries(*conn).size(), migrations().size());
}

TEST_F(LegacyMigrationTest, RefusesSettingsWithOtherColumns) {
  struct Case {
    const char* settings;
    const char* complaint;
  };
  // Nine columns, then seven, then eight with one wrong name. The first two break the count check,
  // whose code 275 is SQLite's extended code for a CHECK constraint. The third has the right count
  // and fails on the missing name instead.
  const Case cases[] = {
      {"CREATE TABLE settings (id TEXT PRIMARY KEY, provider TEXT, model TEXT, whisperModel TEXT, groqApiKey TEXT,"
       " openaiApiKey TEXT, anthropicApiKey TEXT, ollamaApiKey TEXT, extra TEXT)",
       "(code: 275) CHECK constraint failed: column_count = 8"},
      {"CREATE TABLE settings (id TEXT PRIMARY KEY, provider TEXT, model TEXT, whisperModel TEXT, groqApiKey TEXT,"
       " openaiApiKey TEXT, anthropicApiKey TEXT)",
       "(code: 275) CHECK constraint failed: column_count = 8"},
      {"CREATE TABLE settings (id TEXT PRIMARY KEY, provider TEXT, model TEXT, whisperModel TEXT, groqApiKey TEXT,"
       " openaiApiKey TEXT, anthropicApiKey TEXT, ollamaKey TEXT)",
       "(code: 1) no such column: ollamaApiKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // make_legacy() creates its tables without IF NOT EXISTS, so it needs an empty file in each
    // round.
    create_file();
    make_legacy(c.settings);
    Pool p = pool();
    auto ran = run_migrations(p);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().text(),
              std::string("while executing migration 20250920155811: error returned from database: ") + c.complaint);
    // The first migration stays applied; the settings table is untouched.
    auto conn = *p.acquire();
    EXPECT_EQ(entries(*conn).size(), 1u);
    // The replacement table is gone, so the failed migration was rolled back whole.
    EXPECT_EQ(*conn->query_one<int64_t>("SELECT count(*) FROM sqlite_schema WHERE name = 'settings_new'"), 0);
  }
}

TEST_F(LegacyMigrationTest, AColumnThatExistsAlreadyFailsItsMigration) {
  // The settings table has the eight expected columns, which lets the run get past 20250920155811.
  // It then stops at 20251006000000, because SQLite refuses to add a column that exists.
  make_legacy(
      "CREATE TABLE settings (id TEXT PRIMARY KEY, provider TEXT NOT NULL, model TEXT NOT NULL,"
      " whisperModel TEXT NOT NULL, groqApiKey TEXT, openaiApiKey TEXT, anthropicApiKey TEXT, ollamaApiKey TEXT);"
      "ALTER TABLE meetings ADD COLUMN folder_path TEXT;");
  Pool p = pool();
  auto ran = run_migrations(p);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().text(),
            "while executing migration 20251006000000: error returned from database: (code: 1) duplicate column "
            "name: folder_path");
}

// SQLite enforces foreign keys only on connections that have them turned on, so the cascades here
// also show that pool connections do.
TEST_F(MigrationRunTest, DeletingAMeetingCascadesExceptToTheSyncQueue) {
  Pool p = pool();
  ASSERT_TRUE(run_migrations(p));
  auto conn = *p.acquire();
  // The meeting goes in first because the rows after it refer to it. This text is not a format
  // string, so the payload's braces stay single.
  ASSERT_TRUE(conn->execute_batch(
      "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 't', 'c', 'u');"
      "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t', 'm', 'x', 'y');"
      "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('m', 's', 'c', 'u');"
      "INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at)"
      " VALUES ('m', 'x', 'm', 'n', 'c');"
      "INSERT INTO meeting_notes (meeting_id, created_at, updated_at) VALUES ('m', 'c', 'u');"
      "INSERT INTO vorlis_sync_queue (id, client_meeting_id, kind, payload_json, next_attempt_at, created_at)"
      " VALUES ('q', 'm', 'transcript', '{}', 'n', 'c');"
      "DELETE FROM meetings WHERE id = 'm';"));
  for (const char* table : {"transcripts", "summary_processes", "transcript_chunks", "meeting_notes"}) {
    EXPECT_EQ(*conn->query_one<int64_t>(quorvel::format("SELECT count(*) FROM {}", table)), 0) << table;
  }
  // The queue row holds the meeting's id too, but it must outlive the meeting. A cascade added to
  // this table would fail here.
  EXPECT_EQ(*conn->query_one<int64_t>("SELECT count(*) FROM vorlis_sync_queue"), 1);
}

}  // namespace
}  // namespace quorvel::database
