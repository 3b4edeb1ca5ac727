/*
 * Runs the commands that create, import and detect databases through a dispatch harness, then
 * checks replies, events, SQL contents and the files left behind. Source databases are mostly made
 * in other_, while the program's own live in dir(); query() reads through the AppState that a
 * successful initialization leaves on the handle. Crash tests fork a child that kills itself at a
 * named step, and the parent then carries on with the same folder as a next start would. Keys
 * carry recognizable marker text, so that logs and raw file bytes can be searched for them.
 */
#include "base/format.h"
#include "database/commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/log.h"
#include "database/repositories/setting.h"
#include "database/setup.h"
#include "database/temp_dir.h"
#include "shell/dispatch_harness.h"
#include "support/file_bytes.h"
#include "support/log_expect.h"

namespace quorvel::database {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::write_bytes;
// The process's credential store is chosen at its first use: in memory here.
[[maybe_unused]] const bool kMemoryKeychain = ::setenv("QUORVEL_KEYCHAIN", "memory", 1) == 0;
using shell::testing::err;
using shell::testing::ok;

// A migrated database file elsewhere, holding one meeting and, when given,
// a key in the clear as an older version stored it.
void make_database(const fs::path& folder, std::string_view clear_key = {}) {
  // ASSERT macros return from the function they stand in, so a failure here ends only this helper
  // and the calling test goes on.
  auto manager = DatabaseManager::open(folder);
  ASSERT_TRUE(manager.has_value()) << manager.error().text();
  {
    // The inner scope gives the connection back to the pool before the manager is closed below.
    auto conn = manager->pool().acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute_batch("INSERT INTO meetings (id, title, created_at, updated_at) "
                                       "VALUES ('old', 'Old meeting', 'x', 'x');"));
    // Without a key there is no settings row at all, not a row with an empty key.
    if (!clear_key.empty()) {
      ASSERT_TRUE((*conn)->execute("INSERT INTO settings (id, provider, model, whisperModel, openaiApiKey) "
                                   "VALUES ('1', 'openai', 'gpt', 'large-v3', ?)",
                                   clear_key));
    }
  }
  // The checkpoint moves the log into the main file, so a test can copy that single file and have
  // the complete database.
  manager->checkpoint_and_close();
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before a test sends its first command, so that the event of the first
    // initialization is counted too.
    handle().listen("database-initialized", [this](const std::string& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
    });
  }
  framework::AppHandle handle() { return harness_.handle(); }
  fs::path dir() { return handle().config().app_data_dir; }
  shell::testing::Reply call(const std::string& command, std::string payload = "{}") {
    return harness_.call(command, std::move(payload));
  }
  size_t events() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Reads a single text value, which is why callers cast counts to TEXT. An SQL error or a missing
  // state comes back as text, so a failed comparison shows the cause.
  std::string query(const std::string& sql) {
    auto state = handle().try_state<AppState>();
    if (!state) return "no state";
    auto conn = state->db_manager.pool().acquire();
    auto value = (*conn)->query_one<std::string>(sql);
    return value ? *value : value.error().text();
  }
  // The result is a complete JSON string with its quotes and escapes. It can be put into a payload
  // unquoted and compared directly with a command's reply.
  std::string json_text(const fs::path& path) { return json::to_text(json::Value(path.string())); }

  shell::testing::DispatchHarness harness_;
  testing::TempDir other_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(CommandsTest, FreshDatabaseOnAnEmptyFolder) {
  EXPECT_EQ(call("check_first_launch"), ok("true"));
  EXPECT_EQ(call("initialize_fresh_database"), ok("null"));
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(call("check_first_launch"), ok("false"));
  // In SQL, joining NULL to text with || gives NULL, so the endpoint goes through coalesce;
  // without it the whole line would be lost.
  EXPECT_EQ(query("SELECT provider || '/' || model || '/' || whisperModel || '/' || "
                  "coalesce(ollamaEndpoint, 'NULL') FROM settings WHERE id = '1'"),
            "vorlis/vorlis/large-v3/NULL");
  EXPECT_EQ(query("SELECT provider || '/' || model FROM transcript_settings WHERE id = '1'"),
            "parakeet/parakeet-tdt-0.6b-v3-int8");

  // The user's choice survives a repeated call, which reopens nothing.
  auto pool = handle().try_state<AppState>()->db_manager.pool();
  // A provider other than the default is saved, so defaults written again by the second call would
  // show.
  ASSERT_TRUE(save_model_config(pool, "ollama", "llama3", "large-v3", std::nullopt).has_value());
  EXPECT_EQ(call("initialize_fresh_database"), ok("null"));
  // A repeated call that has nothing to build still announces the database, so the count goes from
  // 1 to 2.
  EXPECT_EQ(events(), 2u);
  EXPECT_EQ(query("SELECT provider FROM settings"), "ollama");
  // No file of the temporary build is left.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir())) files += entry.path().filename().string().find(".init-") != std::string::npos;
  EXPECT_EQ(files, 0u);
}

TEST_F(CommandsTest, AnUnusableLegacyFileIsSetAsideSoStartingFreshWorks) {
  // The length is given because the literal contains a NUL: 15 characters and the NUL make 16
  // bytes, and without the length the string would end before it.
  const std::string sqlite_header("SQLite format 3\0", 16);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The second case has 16 + 100 = 116 bytes and begins with a valid header, so a check of the
  // header alone would accept it.
  const Case cases[] = {
      {"text", "this is not a database"},
      // What a crash in the middle of an older import left under the name.
      {"truncated", sqlite_header + std::string(100, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A harness per case, as the fixture's own would already have a database after the first one.
    shell::testing::DispatchHarness harness;
    const fs::path folder = harness.handle().config().app_data_dir;
    write_bytes(folder / kLegacyFileName, c.bytes);
    log::ScopedCapture logs;
    EXPECT_EQ(harness.call("initialize_fresh_database"), ok("null"));
    EXPECT_TRUE(logged(logs, "Moved the unusable legacy database"));
    EXPECT_FALSE(fs::exists(folder / kLegacyFileName));
    // The file is renamed and not deleted, so its bytes have to be found unchanged under the new
    // name.
    std::ifstream kept(folder / (std::string(kLegacyFileName) + ".broken"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), c.bytes);
    EXPECT_EQ(harness.call("check_first_launch"), ok("false"));
  }
}

TEST_F(CommandsTest, ADatabaseThatFailsToBuildLeavesTheFirstLaunchState) {
  // A legacy file that passes the check but not the migrations.
  {
    ConnectOptions options;
    options.create_if_missing = true;
    auto conn = *Connection::open((dir() / kLegacyFileName).native(), options);
    // The meetings table has the columns this program uses, so the file is taken for its own. The
    // settings table lacks nearly all of its columns, which stops the build later.
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL,"
                                    " created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
                                    "CREATE TABLE settings (id TEXT PRIMARY KEY, extra TEXT);"));
  }
  const auto reply = call("initialize_fresh_database");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.body.starts_with("Failed to initialize database: ")) << reply;
  EXPECT_EQ(events(), 0u);
  EXPECT_FALSE(handle().try_state<AppState>());
  EXPECT_EQ(call("check_first_launch"), ok("true"));
  // The folder must hold nothing new: no database, no temporary file, and no ".broken" name, since
  // a failed migration does not set the legacy file aside.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir())) {
    if (entry.path().filename() != "ipc.json") names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{kLegacyFileName});
}

TEST_F(CommandsTest, AFailedDefaultWriteIsNoSuccessAndIsRetried) {
  ASSERT_EQ(call("initialize_fresh_database"), ok("null"));
  auto pool = handle().try_state<AppState>()->db_manager.pool();
  {
    auto conn = pool.acquire();
    // Removing the rows gives the next call defaults to write again, and the triggers make both
    // inserts fail. Their messages differ so that the reply shows which failure it carries.
    ASSERT_TRUE((*conn)->execute_batch(
        "DELETE FROM settings; DELETE FROM transcript_settings;"
        "CREATE TRIGGER no_settings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'settings refused'); END;"
        "CREATE TRIGGER no_transcript BEFORE INSERT ON transcript_settings "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  log::ScopedCapture logs;
  const auto reply = call("initialize_fresh_database");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.body.starts_with("Failed to initialize database: ")) << reply;
  EXPECT_NE(reply.body.find("settings refused"), std::string::npos) << reply;
  EXPECT_TRUE(logged(logs, "Failed to set default summary model config: "));
  // The transcription default is attempted although the summary one has failed, so both warnings
  // appear while the reply carries the summary error.
  EXPECT_TRUE(logged(logs, "Failed to set default transcription model config: "));
  EXPECT_FALSE(logged(logs, "initialized successfully"));
  // The one event belongs to the first call; a failed call must not announce a database.
  EXPECT_EQ(events(), 1u);

  {
    auto conn = pool.acquire();
    ASSERT_TRUE((*conn)->execute_batch("DROP TRIGGER no_settings; DROP TRIGGER no_transcript;"));
  }
  EXPECT_EQ(call("initialize_fresh_database"), ok("null"));
  EXPECT_EQ(query("SELECT provider FROM transcript_settings"), "parakeet");
}

// Another program's SQLite file: a meetings table of other columns.
void make_foreign_database(const fs::path& path) {
  // A valid SQLite file with a table of the expected name, so neither the header nor the table's
  // name gives it away, only its columns.
  ConnectOptions options;
  options.create_if_missing = true;
  auto conn = Connection::open(path.native(), options);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE meetings (x INTEGER); INSERT INTO meetings VALUES (7)"));
}

TEST_F(CommandsTest, ImportRefusesWhatIsNotADatabase) {
  write_bytes(other_.path() / "notes.db", std::string(200, 'x'));
  fs::create_directories(other_.path() / "folder.db");
  // Opening a pipe for reading waits for a writer, and /dev/zero never ends, so both would hang an
  // import that opened or copied them. Their kind has to be found first, and for zero.db by
  // following the link.
  ASSERT_EQ(::mkfifo((other_.path() / "pipe.db").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", other_.path() / "zero.db");
  make_foreign_database(other_.path() / "foreign.db");
  const std::string foreign_bytes = quorvel::testing::read_bytes(other_.path() / "foreign.db");
  struct Case {
    fs::path path;
    std::string starts_with;
  };
  const Case cases[] = {
      {other_.path() / "missing.db", "Failed to import database: error communicating with database: No such file"},
      {other_.path() / "notes.db", "Failed to import database: "},
      {other_.path() / "folder.db", "Failed to import database: error communicating with database: Is a directory"},
      {other_.path() / "pipe.db",
       "Failed to import database: error communicating with database: not a regular file (a named pipe)"},
      {other_.path() / "zero.db",
       "Failed to import database: error communicating with database: not a regular file (a character device)"},
      {other_.path() / "foreign.db",
       quorvel::format("Failed to import database: \"{}\" is not a database of this program (its meetings table "
                       "is another program's); it was left as it is. Move it away to start afresh",
                       (other_.path() / "foreign.db").string())},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal ones in the format string, so a path /t/notes.db gives
    // {"legacyDbPath":"/t/notes.db"}.
    const auto reply = call("import_and_initialize_database", quorvel::format("{{\"legacyDbPath\":{}}}", json_text(c.path)));
    EXPECT_FALSE(reply.ok) << c.path;
    EXPECT_TRUE(reply.body.starts_with(c.starts_with)) << reply;
  }
  EXPECT_EQ(quorvel::testing::read_bytes(other_.path() / "foreign.db"), foreign_bytes);
  EXPECT_FALSE(fs::exists(dir() / kLegacyFileName));
  EXPECT_EQ(call("check_first_launch"), ok("true"));
  EXPECT_EQ(events(), 0u);
  // With the argument absent the error has to name the key that the caller left out.
  EXPECT_TRUE(call("import_and_initialize_database", "{}").body.find("legacyDbPath") != std::string::npos);
}

TEST_F(CommandsTest, ImportAdoptsTheLegacyDataAndMovesItsKeys) {
  const std::string sentinel = "sk-IMPORTED-51c0";
  make_database(other_.path(), sentinel);
  log::ScopedCapture logs;
  const fs::path source = other_.path() / kDatabaseFileName;
  EXPECT_EQ(call("import_and_initialize_database", quorvel::format("{{\"legacyDbPath\":{}}}", json_text(source))),
            ok("null"));
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(query("SELECT title FROM meetings WHERE id = 'old'"), "Old meeting");
  EXPECT_EQ(query("SELECT coalesce(openaiApiKey, 'NULL') FROM settings"), "NULL");
  // The settings column was just found to be NULL, so this value comes from the credential store
  // the import moved it to.
  auto key = get_api_key(handle().try_state<AppState>()->db_manager.pool(), "openai");
  ASSERT_TRUE(key.has_value()) << key.error().text();
  EXPECT_EQ(*key, sentinel);
  EXPECT_FALSE(logged(logs, sentinel));
  // Once the database exists an import would take nothing in: it says so,
  // whatever the path, and touches nothing.
  for (const fs::path& again : {source, other_.path() / "missing.db"}) {
    EXPECT_EQ(call("import_and_initialize_database", quorvel::format("{{\"legacyDbPath\":{}}}", json_text(again))),
              err(quorvel::format("Failed to import database: a database exists already ({}), so nothing was "
                                  "imported from {}",
                                  (dir() / kDatabaseFileName).string(), again.string())));
  }
  EXPECT_TRUE(logged(logs, "Failed to import legacy database: a database exists already"));
  // Still the one event of the successful import; neither refusal adds to it.
  EXPECT_EQ(events(), 1u);
}

TEST_F(CommandsTest, AFreshStartRefusesAForeignLegacyFileAndLeavesIt) {
  fs::create_directories(dir());
  make_foreign_database(dir() / kLegacyFileName);
  const std::string before = quorvel::testing::read_bytes(dir() / kLegacyFileName);
  // A damaged file is moved aside so that starting afresh works, but a readable database of
  // another program is refused: moving it could take away data that someone still uses.
  const auto reply = call("initialize_fresh_database");
  EXPECT_EQ(reply, err(quorvel::format("Failed to initialize database: \"{}\" is not a database of this program "
                                       "(its meetings table is another program's); it was left as it is. Move it "
                                       "away to start afresh",
                                       (dir() / kLegacyFileName).string())));
  EXPECT_EQ(quorvel::testing::read_bytes(dir() / kLegacyFileName), before);
  EXPECT_FALSE(fs::exists(dir() / kDatabaseFileName));
  EXPECT_EQ(call("check_first_launch"), ok("true"));
  EXPECT_EQ(events(), 0u);
}

TEST_F(CommandsTest, ImportOfTheFileAlreadyInPlace) {
  make_database(other_.path());
  // Source and destination of the import are the same file here, so a plain copy onto itself could
  // empty it before it was read.
  fs::copy_file(other_.path() / kDatabaseFileName, dir() / kLegacyFileName);
  EXPECT_EQ(call("check_default_legacy_database"), ok(json_text(dir() / kLegacyFileName)));
  EXPECT_EQ(call("import_and_initialize_database",
                 quorvel::format("{{\"legacyDbPath\":{}}}", json_text(dir() / kLegacyFileName))),
            ok("null"));
  EXPECT_EQ(query("SELECT title FROM meetings"), "Old meeting");
}

TEST_F(CommandsTest, LegacyDatabaseDetection) {
  const fs::path base = other_.path();
  // Detection accepts this empty file by its name, while check_homebrew_database answers null for
  // it, as that command wants content.
  write_bytes(base / "empty.db", "");
  write_bytes(base / "full.db", std::string(4096, 'a'));
  write_bytes(base / "upper.DB", "x");
  write_bytes(base / "other.sqlite", "x");
  // For std::filesystem this is a name without an extension, not an empty name with the extension
  // .db; detection answers null.
  write_bytes(base / ".db", "x");
  fs::create_directories(base / "both" / "backend");
  // The legacy file is in the folder and also in its backend subfolder; the one directly in the
  // folder wins.
  write_bytes(base / "both" / kLegacyFileName, "x");
  write_bytes(base / "both" / "backend" / kLegacyFileName, "x");
  // A folder carries the legacy file's name here. It must not count as a match, and the search has
  // to go on to the backend subfolder.
  fs::create_directories(base / "nested" / kLegacyFileName);
  fs::create_directories(base / "nested" / "backend");
  write_bytes(base / "nested" / "backend" / kLegacyFileName, "x");

  struct Case {
    std::string command, key;
    fs::path path;
    std::string reply;
  };
  const Case cases[] = {
      {"check_homebrew_database", "path", base / "empty.db", "null"},
      {"check_homebrew_database", "path", base / "both", "null"},
      {"check_homebrew_database", "path", base / "missing.db", "null"},
      {"check_homebrew_database", "path", base / "full.db", R"({"exists":true,"size":4096})"},
      {"detect_legacy_database", "selectedPath", base / "empty.db", json_text(base / "empty.db")},
      {"detect_legacy_database", "selectedPath", base / "upper.DB", "null"},
      {"detect_legacy_database", "selectedPath", base / "other.sqlite", "null"},
      {"detect_legacy_database", "selectedPath", base / ".db", "null"},
      {"detect_legacy_database", "selectedPath", base / "both", json_text(base / "both" / kLegacyFileName)},
      {"detect_legacy_database", "selectedPath", base / "nested",
       json_text(base / "nested" / "backend" / kLegacyFileName)},
      {"detect_legacy_database", "selectedPath", base / "missing", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, quorvel::format("{{\"{}\":{}}}", c.key, json_text(c.path))), ok(c.reply)) << c.path;
  }

  EXPECT_EQ(call("check_default_legacy_database"), ok("null"));
  // The same rule holds for the default place: something exists under the name, but it is a
  // folder.
  fs::create_directories(dir() / kLegacyFileName);
  EXPECT_EQ(call("check_default_legacy_database"), ok("null"));
}

TEST(LegacyDialog, PicksOneDatabaseFileOrNothing) {
  platform::ScriptedDialogs dialogs;
  // Answers are used in the order they are pushed: a cancelled dialog, a chosen file, a failed
  // dialog. The first and the last look the same to the caller, which gets no path from either.
  dialogs.push_answer(std::optional<fs::path>{});
  dialogs.push_answer(std::optional<fs::path>("/home/u/meeting_minutes.db"));
  dialogs.push_answer(Err("zenity crashed"));
  EXPECT_EQ(select_legacy_database_path_with(dialogs), std::nullopt);
  EXPECT_EQ(select_legacy_database_path_with(dialogs), "/home/u/meeting_minutes.db");
  EXPECT_EQ(select_legacy_database_path_with(dialogs), std::nullopt);
  ASSERT_EQ(dialogs.requests().size(), 3u);
  EXPECT_EQ(dialogs.requests()[0].kind, platform::ScriptedDialogs::Request::kPickFile);
  EXPECT_EQ(dialogs.requests()[0].filters, (std::vector<platform::FileFilter>{{"Database Files", {"db"}}}));
}

TEST_F(CommandsTest, DatabaseFolderIsShownAndOpened) {
  // With the folder gone, the two commands can be told apart: asking for the path leaves it
  // missing, opening it creates it first, since a file manager needs something to show.
  fs::remove_all(dir());
  EXPECT_EQ(call("get_database_directory"), ok(json_text(dir())));
  EXPECT_FALSE(fs::exists(dir()));

  platform::RecordingOpener opener;
  ASSERT_TRUE(open_database_folder_with(handle(), opener));
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(opener.calls(), (std::vector<platform::RecordingOpener::Call>{
                                {platform::RecordingOpener::Call::kPath, dir().string()}}));
  opener.fail_with("no file manager");
  EXPECT_EQ(open_database_folder_with(handle(), opener).error(), "Failed to open folder: no file manager");
}

// ---- import: what the copy takes along and leaves behind ----

// A legacy database in `folder` with `meetings` meetings in all, the last
// one committed only into its write-ahead log (as a running or crashed
// legacy program leaves it), and keys in the clear where `keys` says.
void make_legacy_with_log_tail(const fs::path& folder, int meetings, const std::string& keys_sql = {}) {
  make_database(folder);  // one meeting, checkpointed
  auto conn = *Connection::open((folder / kDatabaseFileName).native(), {});
  // No checkpoint when this connection closes: the log stays as it is.
  ASSERT_EQ(sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  // SQLite otherwise moves the log into the main file during a commit once the log is long enough,
  // and a few hundred inserts could reach that point.
  ASSERT_TRUE(conn->execute_batch("PRAGMA wal_autocheckpoint = 0"));
  // Starts at 2 because make_database() has added one meeting already: for 301 the loop adds m2 to
  // m301, 300 rows, and the total is 301.
  for (int i = 2; i <= meetings; ++i) {
    ASSERT_TRUE(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 'm', 'x', 'x')",
                              quorvel::format("m{}", i)));
  }
  if (!keys_sql.empty()) {
    ASSERT_TRUE(conn->execute_batch(keys_sql));
  }
}

int64_t meeting_count(const fs::path& file) {
  auto conn = *Connection::open(file.native(), {});
  return *conn->query_one<int64_t>("SELECT count(*) FROM meetings");
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

TEST_F(CommandsTest, ImportTakesWhatTheSourceLogHoldsAndLeavesNoKeyOrOpenFile) {
  // Keys are planted in each kind of place a sweep could miss: two rows of settings, a blob where
  // text is expected, a field inside a JSON value, and the transcription table.
  make_legacy_with_log_tail(other_.path(), 301,
                            "INSERT INTO settings (id, provider, model, whisperModel, openaiApiKey, groqApiKey,"
                            " customOpenAIConfig) VALUES ('1', 'openai', 'gpt', 'large-v3', 'sk-SENTINEL-1',"
                            " x'534b2d53454e54494e454c', '{\"endpoint\":\"http://h\",\"apiKey\":\"SENTINEL-3\","
                            "\"model\":\"m\"}');"
                            "INSERT INTO settings (id, provider, model, whisperModel, anthropicApiKey)"
                            " VALUES ('2', 'claude', 'c', 'large-v3', 'SENTINEL-2');"
                            "INSERT INTO transcript_settings (id, provider, model, deepgramApiKey)"
                            " VALUES ('1', 'deepgram', 'nova', 'SENTINEL-4');");
  const fs::path source = other_.path() / kDatabaseFileName;
  ASSERT_TRUE(fs::exists(source.string() + "-wal"));
  ASSERT_GE(meeting_count(source), 301);  // read through the log

  log::ScopedCapture logs;
  EXPECT_EQ(call("import_and_initialize_database", quorvel::format("{{\"legacyDbPath\":{}}}", json_text(source))),
            ok("null"));
  // The main file was checkpointed with one meeting and the others were added later through the
  // log, so a copy of the main file alone could come out short.
  EXPECT_EQ(query("SELECT CAST(count(*) AS TEXT) FROM meetings"), "301");
  // Every row swept; the key that is no text is cleared and named, never shown.
  EXPECT_EQ(query("SELECT CAST(count(*) AS TEXT) FROM settings WHERE coalesce(openaiApiKey, groqApiKey, anthropicApiKey) "
                  "IS NOT NULL OR customOpenAIConfig LIKE '%SENTINEL%'"),
            "0");
  EXPECT_TRUE(logged(logs, "Cleared the stored settings.groqApiKey: it holds a blob value, not text"));
  const Pool pool = handle().try_state<AppState>()->db_manager.pool();
  EXPECT_EQ(get_api_key(pool, "openai").value(), "sk-SENTINEL-1");
  EXPECT_EQ(get_api_key(pool, "claude").value(), "SENTINEL-2");
  EXPECT_EQ(get_transcript_api_key(pool, "deepgram").value(), "SENTINEL-4");
  // The JSON left in the database no longer contains this key, so the getter has to put it back
  // into the configuration it returns.
  EXPECT_EQ(get_custom_openai_config(pool).value()->apiKey, "SENTINEL-3");
  EXPECT_FALSE(logged(logs, "SENTINEL"));

  // No byte of any file in the folder keeps a key: not the legacy copy, not
  // the database's free pages, not its log.
  EXPECT_EQ(quorvel::testing::files_holding(dir(), "SENTINEL"), std::vector<std::string>{});
  // Clearing the keys in the legacy copy must not cost it any meeting.
  EXPECT_EQ(meeting_count(dir() / kLegacyFileName), 301);
  // What was made in the folder is the user's alone.
  for (const char* name : {kLegacyFileName, kDatabaseFileName}) {
    EXPECT_EQ(mode_of(dir() / name), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
}

// A child process, so that it can be killed at a step or drop its rights.
// Answers the signal that ended it, or its exit code + 1000.
int in_child(const std::function<void()>& work) {
  // The child gets a copy of the whole test process, including the fixture. It leaves through
  // _exit, which runs no destructors or exit handlers, so it cannot clean up what the parent still
  // uses. Test failures recorded in the child are lost with it, so the work has to report through
  // its exit code.
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The offset keeps the two kinds of ending apart: SIGKILL gives 9, a normal end gives 1000, and
  // an exit with code 4 gives 1004.
  return WIFSIGNALED(status) ? WTERMSIG(status) : 1000 + WEXITSTATUS(status);
}

void kill_at(std::string_view wanted) {
  // To be called inside in_child() only, as the hook kills the process it is set in. The name is
  // copied into a string because the hook runs after this function has returned. SIGKILL cannot be
  // caught, so no cleanup gets a chance to run, as in a real crash.
  set_step_hook([wanted = std::string(wanted)](std::string_view step) {
    if (step == wanted) ::raise(SIGKILL);
  });
}

TEST_F(CommandsTest, ASourceInAFolderTheUserCannotWriteStillImports) {
  struct Case {
    const char* name;
    bool with_log;  // the source's log and index are there
  };
  for (const Case c : {Case{"closed cleanly", false}, Case{"with its log", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir source_dir, target_dir;
    make_legacy_with_log_tail(source_dir.path(), 3);
    const fs::path source = source_dir.path() / kDatabaseFileName;
    if (!c.with_log) {
      // The checkpoint empties the log, and closing the last connection normally removes it, which
      // gives the state of a program that ended properly.
      auto conn = *Connection::open(source.native(), {});
      ASSERT_TRUE(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    ASSERT_EQ(fs::exists(source.string() + "-wal"), c.with_log);
    for (const auto& entry : fs::directory_iterator(source_dir.path()))
      fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
    // Others may list and enter the folder but create nothing in it, so SQLite cannot make its log
    // or index files beside the source for them.
    fs::permissions(source_dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    const uid_t nobody = 65534;
    if (::geteuid() == 0) {
      // The child gives up root before it copies, so the target folder has to belong to the user
      // it becomes.
      ASSERT_EQ(::chown(target_dir.path().c_str(), nobody, nobody), 0);
    }
    const fs::path target = target_dir.path() / kLegacyFileName;
    // The group is changed before the user, because a process that has given up root may no longer
    // change its group.
    const int ended = in_child([&] {
      // Root writes everywhere; the check needs the rights of a user.
      if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
      if (auto checked = check_sqlite_file(source); !checked) {
        std::fprintf(stderr, "check: %s\n", checked.error().text().c_str());
        ::_exit(4);
      }
      if (auto copied = copy_database(source, target); !copied) {
        std::fprintf(stderr, "copy: %s\n", copied.error().text().c_str());
        ::_exit(5);
      }
    });
    // 1000 is a child that reached its end. 1003 means the rights could not be dropped, 1004 that
    // the check failed, and 1005 that the copy did.
    ASSERT_EQ(ended, 1000);
    EXPECT_EQ(meeting_count(target), 3);
    // Nothing was written beside the source.
    EXPECT_EQ(fs::exists(source.string() + "-wal"), c.with_log);
  }
}

TEST_F(CommandsTest, ACrashWhileMakingFilesLeavesNothingUnderTheRealNames) {
  make_database(other_.path(), "sk-SENTINEL-crash");
  const fs::path source = other_.path() / kDatabaseFileName;
  const std::string import = quorvel::format("{{\"legacyDbPath\":{}}}", json_text(source));
  // Reads the folder anew at each call. The || yields true or false, so a name adds at most one
  // even if it holds both suffixes.
  const auto unfinished = [&] {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir())) {
      const std::string name = entry.path().filename().string();
      n += name.find(kInitSuffix) != std::string::npos || name.find(kImportSuffix) != std::string::npos;
    }
    return n;
  };

  // Killed once the copy is written, before it has its name.
  EXPECT_EQ(in_child([&] {
              kill_at("legacy-copied");
              (void)import_legacy_database(handle(), source);
            }),
            SIGKILL);
  EXPECT_FALSE(fs::exists(dir() / kLegacyFileName));
  // The half-made copy has to be there; otherwise the child would have died too early and the
  // later cleanup would prove nothing.
  EXPECT_GT(unfinished(), 0u);
  // Killed once the database is made from the copy, before it has its name.
  EXPECT_EQ(in_child([&] {
              kill_at("database-made");
              (void)import_legacy_database(handle(), source);
            }),
            SIGKILL);
  // This second child had to copy again, since the first left nothing under the legacy name. Its
  // copy did get its name, and only the database is unfinished.
  EXPECT_FALSE(fs::exists(dir() / kDatabaseFileName));
  EXPECT_EQ(call("check_first_launch"), ok("true"));

  // The next start removes the half-made files before anything opens.
  ASSERT_TRUE(initialize_database_on_startup(handle()));
  EXPECT_EQ(unfinished(), 0u);
  // The finished legacy copy stays and keeps its key, because no database has taken over from it
  // yet. The temporary files that also held the key are gone.
  EXPECT_EQ(quorvel::testing::files_holding(dir(), "SENTINEL"), std::vector<std::string>{kLegacyFileName});

  // Killed right after the rename: the defaults are in the file already.
  fs::remove(dir() / kLegacyFileName);
  // With the legacy copy removed above, this child builds a new database instead of one from
  // imported data.
  EXPECT_EQ(in_child([&] {
              kill_at("database-renamed");
              (void)initialize_fresh_database(handle());
            }),
            SIGKILL);
  ASSERT_TRUE(fs::exists(dir() / kDatabaseFileName));
  {
    // The scope closes this connection before the start-up below opens the same file.
    auto conn = *Connection::open((dir() / kDatabaseFileName).native(), {});
    EXPECT_EQ(*conn->query_one<std::string>("SELECT provider FROM settings WHERE id = '1'"), "vorlis");
    EXPECT_EQ(*conn->query_one<std::string>("SELECT provider FROM transcript_settings WHERE id = '1'"), "parakeet");
  }
  ASSERT_TRUE(initialize_database_on_startup(handle()));
  EXPECT_EQ(unfinished(), 0u);
  // Now that a database exists under its real name, start-up opens it and provides the state,
  // which it had no database to do for before.
  EXPECT_NE(handle().try_state<AppState>(), nullptr);
}

// Killed once the database made from the legacy copy has its name, before
// the copy's keys are cleared: the next start clears them.
TEST_F(CommandsTest, AKillBeforeTheCopysKeysAreClearedIsMendedAtTheNextStart) {
  make_database(other_.path(), "sk-SENTINEL-window");
  const fs::path source = other_.path() / kDatabaseFileName;
  EXPECT_EQ(in_child([&] {
              kill_at("database-renamed");
              (void)import_legacy_database(handle(), source);
            }),
            SIGKILL);
  ASSERT_TRUE(fs::exists(dir() / kDatabaseFileName));
  // The database itself is clean of keys before it gets its name, so at this moment only the copy
  // it was made from still holds one.
  ASSERT_EQ(quorvel::testing::files_holding(dir(), "SENTINEL"), std::vector<std::string>{kLegacyFileName});
  ASSERT_TRUE(initialize_database_on_startup(handle()));
  EXPECT_EQ(quorvel::testing::files_holding(dir(), "SENTINEL"), std::vector<std::string>{});
  // Start-up clears the key in the copy but keeps its meeting, so the copy still serves as a
  // record of the old data.
  EXPECT_EQ(meeting_count(dir() / kLegacyFileName), 1);
  EXPECT_EQ(query("SELECT title FROM meetings"), "Old meeting");
}

TEST_F(CommandsTest, AZeroLengthFileAtTheDatabaseNameIsNoDatabase) {
  // Starting afresh makes the database with its defaults in its place.
  write_bytes(dir() / kDatabaseFileName, "");
  // A file is there, but one without content still counts as a first launch, so existence alone
  // does not decide this.
  EXPECT_EQ(call("check_first_launch"), ok("true"));
  EXPECT_EQ(call("initialize_fresh_database"), ok("null"));
  EXPECT_EQ(query("SELECT provider FROM settings WHERE id = '1'"), "vorlis");
}

TEST_F(CommandsTest, ALinkToNothingAtTheDatabaseNameIsNamedWhenStartingAfresh) {
  // Looking through the link finds nothing, so this counts as a first launch, yet the name is
  // taken. The command reports the link and its target instead of creating a database at the far
  // end.
  fs::create_symlink(dir() / "elsewhere.sqlite", dir() / kDatabaseFileName);
  EXPECT_EQ(call("check_first_launch"), ok("true"));
  EXPECT_EQ(call("initialize_fresh_database"), err(quorvel::format("Failed to initialize database: The database file \"{}\" is a link to \"{}\", "
                                   "which does not exist",
                                   (dir() / kDatabaseFileName).string(), (dir() / "elsewhere.sqlite").string())));
  // is_symlink looks at the link itself, where exists would follow it and say false.
  EXPECT_TRUE(fs::is_symlink(dir() / kDatabaseFileName));
}

TEST_F(CommandsTest, PathsHoldingANulAreRefused) {
  make_database(other_.path());
  const std::string path = (other_.path() / kDatabaseFileName).string();
  // A raw string, so the JSON parser receives the escape and turns it into a real NUL. The text
  // before the NUL is the path of a valid database, and a C function that stops there would open
  // that file instead of refusing the name.
  const std::string nul = R"(\u0000)";
  const auto reply = call("import_and_initialize_database",
                          quorvel::format(R"({{"legacyDbPath":"{}{}.x"}})", path, nul));
  EXPECT_EQ(reply, err("Failed to import database: path contains a NUL character"));
  EXPECT_FALSE(fs::exists(dir() / kLegacyFileName));
  // The detection commands have no error for such a path; they answer null, as for a file that is
  // not there.
  EXPECT_EQ(call("detect_legacy_database", quorvel::format(R"({{"selectedPath":"{}{}.x"}})", path, nul)), ok("null"));
  EXPECT_EQ(call("check_homebrew_database", quorvel::format(R"({{"path":"{}{}.x"}})", path, nul)), ok("null"));
}

TEST_F(CommandsTest, TheDatabasePathIsLoggedBeforeItIsMade) {
  log::ScopedCapture logs;
  ASSERT_EQ(call("initialize_fresh_database"), ok("null"));
  const std::string text = logs->text();
  const auto path = text.find("Database path: " + (dir() / kDatabaseFileName).string());
  const auto creating = text.find("Creating database at " + (dir() / kDatabaseFileName).string());
  ASSERT_NE(path, std::string::npos) << text;
  ASSERT_NE(creating, std::string::npos) << text;
  // Compares positions in the captured text: the path has to be logged first, so that it is known
  // even if creating the database then fails.
  EXPECT_LT(path, creating);
}

TEST(SoundSettings, StartsTheFirstProgramFoundOrSaysThereIsNone) {
  // The first program does not exist, so the next one is tried. "true" ignores its argument and
  // ends at once with success, so no window opens during the test.
  EXPECT_TRUE(open_audio_privacy_settings_with({{"quorvel-no-such-program", {}}, {"true", {"sound"}}}));
  EXPECT_EQ(open_audio_privacy_settings_with({{"quorvel-no-such-program", {}}}).error(),
            "Failed to open microphone settings: this desktop has no sound settings program");
}

}  // namespace
}  // namespace quorvel::database
