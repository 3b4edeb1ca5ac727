#include "database/commands.h"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "database/repositories/setting.h"
#include "database/temp_dir.h"
#include "shell/dispatch_harness.h"

namespace quorvel::database {
namespace {

namespace fs = std::filesystem;
// The process's credential store is chosen at its first use: in memory here.
[[maybe_unused]] const bool kMemoryKeychain = ::setenv("QUORVEL_KEYCHAIN", "memory", 1) == 0;
using shell::testing::err;
using shell::testing::ok;

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A migrated database file elsewhere, holding one meeting and, when given,
// a key in the clear as an older version stored it.
void make_database(const fs::path& folder, std::string_view clear_key = {}) {
  auto manager = DatabaseManager::open(folder);
  ASSERT_TRUE(manager.has_value()) << manager.error().text();
  {
    auto conn = manager->pool().acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute_batch("INSERT INTO meetings (id, title, created_at, updated_at) "
                                       "VALUES ('old', 'Old meeting', 'x', 'x');"));
    if (!clear_key.empty()) {
      ASSERT_TRUE((*conn)->execute("INSERT INTO settings (id, provider, model, whisperModel, openaiApiKey) "
                                   "VALUES ('1', 'openai', 'gpt', 'large-v3', ?)",
                                   clear_key));
    }
  }
  manager->checkpoint_and_close();
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  std::string query(const std::string& sql) {
    auto state = handle().try_state<AppState>();
    if (!state) return "no state";
    auto conn = state->db_manager.pool().acquire();
    auto value = (*conn)->query_one<std::string>(sql);
    return value ? *value : value.error().text();
  }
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
  EXPECT_EQ(query("SELECT provider || '/' || model || '/' || whisperModel || '/' || "
                  "coalesce(ollamaEndpoint, 'NULL') FROM settings WHERE id = '1'"),
            "vorlis/vorlis/large-v3/NULL");
  EXPECT_EQ(query("SELECT provider || '/' || model FROM transcript_settings WHERE id = '1'"),
            "parakeet/parakeet-tdt-0.6b-v3-int8");

  // The user's choice survives a repeated call, which reopens nothing.
  auto pool = handle().try_state<AppState>()->db_manager.pool();
  ASSERT_TRUE(save_model_config(pool, "ollama", "llama3", "large-v3", std::nullopt).has_value());
  EXPECT_EQ(call("initialize_fresh_database"), ok("null"));
  EXPECT_EQ(events(), 2u);
  EXPECT_EQ(query("SELECT provider FROM settings"), "ollama");
  // No file of the temporary build is left.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir())) files += entry.path().filename().string().find(".init-") != std::string::npos;
  EXPECT_EQ(files, 0u);
}

TEST_F(CommandsTest, AFailedFreshBuildLeavesTheFirstLaunchState) {
  write_file(dir() / kLegacyFileName, "this is not a database");
  const auto reply = call("initialize_fresh_database");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.body.starts_with("Failed to initialize database: ")) << reply;
  EXPECT_EQ(events(), 0u);
  EXPECT_FALSE(handle().try_state<AppState>());
  EXPECT_EQ(call("check_first_launch"), ok("true"));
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
  EXPECT_TRUE(logs->contains("Failed to set default summary model config: "));
  EXPECT_TRUE(logs->contains("Failed to set default transcription model config: "));
  EXPECT_FALSE(logs->contains("initialized successfully"));
  EXPECT_EQ(events(), 1u);

  {
    auto conn = pool.acquire();
    ASSERT_TRUE((*conn)->execute_batch("DROP TRIGGER no_settings; DROP TRIGGER no_transcript;"));
  }
  EXPECT_EQ(call("initialize_fresh_database"), ok("null"));
  EXPECT_EQ(query("SELECT provider FROM transcript_settings"), "parakeet");
}

TEST_F(CommandsTest, ImportRefusesWhatIsNotADatabase) {
  write_file(other_.path() / "notes.db", std::string(200, 'x'));
  fs::create_directories(other_.path() / "folder.db");
  struct Case {
    fs::path path;
    std::string starts_with;
  };
  const Case cases[] = {
      {other_.path() / "missing.db", "Failed to import database: error communicating with database: No such file"},
      {other_.path() / "notes.db", "Failed to import database: "},
      {other_.path() / "folder.db", "Failed to import database: "},
  };
  for (const auto& c : cases) {
    const auto reply = call("import_and_initialize_database", fmt::format("{{\"legacyDbPath\":{}}}", json_text(c.path)));
    EXPECT_FALSE(reply.ok) << c.path;
    EXPECT_TRUE(reply.body.starts_with(c.starts_with)) << reply;
  }
  EXPECT_FALSE(fs::exists(dir() / kLegacyFileName));
  EXPECT_EQ(call("check_first_launch"), ok("true"));
  EXPECT_EQ(events(), 0u);
  EXPECT_TRUE(call("import_and_initialize_database", "{}").body.find("legacyDbPath") != std::string::npos);
}

TEST_F(CommandsTest, ImportAdoptsTheLegacyDataAndMovesItsKeys) {
  const std::string sentinel = "sk-IMPORTED-51c0";
  make_database(other_.path(), sentinel);
  log::ScopedCapture logs;
  const fs::path source = other_.path() / kDatabaseFileName;
  EXPECT_EQ(call("import_and_initialize_database", fmt::format("{{\"legacyDbPath\":{}}}", json_text(source))),
            ok("null"));
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(query("SELECT title FROM meetings WHERE id = 'old'"), "Old meeting");
  EXPECT_EQ(query("SELECT coalesce(openaiApiKey, 'NULL') FROM settings"), "NULL");
  auto key = get_api_key(handle().try_state<AppState>()->db_manager.pool(), "openai");
  ASSERT_TRUE(key.has_value()) << key.error().text();
  EXPECT_EQ(*key, sentinel);
  EXPECT_FALSE(logs->contains(sentinel));
  // A second import changes nothing but still succeeds.
  EXPECT_EQ(call("import_and_initialize_database", fmt::format("{{\"legacyDbPath\":{}}}", json_text(source))),
            ok("null"));
  EXPECT_EQ(events(), 2u);
}

TEST_F(CommandsTest, ImportOfTheFileAlreadyInPlace) {
  make_database(other_.path());
  fs::copy_file(other_.path() / kDatabaseFileName, dir() / kLegacyFileName);
  EXPECT_EQ(call("check_default_legacy_database"), ok(json_text(dir() / kLegacyFileName)));
  EXPECT_EQ(call("import_and_initialize_database",
                 fmt::format("{{\"legacyDbPath\":{}}}", json_text(dir() / kLegacyFileName))),
            ok("null"));
  EXPECT_EQ(query("SELECT title FROM meetings"), "Old meeting");
}

TEST_F(CommandsTest, LegacyDatabaseDetection) {
  const fs::path base = other_.path();
  write_file(base / "empty.db", "");
  write_file(base / "full.db", std::string(4096, 'a'));
  write_file(base / "upper.DB", "x");
  write_file(base / "other.sqlite", "x");
  write_file(base / ".db", "x");
  fs::create_directories(base / "both" / "backend");
  write_file(base / "both" / kLegacyFileName, "x");
  write_file(base / "both" / "backend" / kLegacyFileName, "x");
  fs::create_directories(base / "nested" / kLegacyFileName);
  fs::create_directories(base / "nested" / "backend");
  write_file(base / "nested" / "backend" / kLegacyFileName, "x");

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
    EXPECT_EQ(call(c.command, fmt::format("{{\"{}\":{}}}", c.key, json_text(c.path))), ok(c.reply)) << c.path;
  }

  EXPECT_EQ(call("check_default_legacy_database"), ok("null"));
  fs::create_directories(dir() / kLegacyFileName);
  EXPECT_EQ(call("check_default_legacy_database"), ok("null"));
}

TEST(LegacyDialog, PicksOneDatabaseFileOrNothing) {
  platform::ScriptedDialogs dialogs;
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

TEST(SoundSettings, StartsTheFirstProgramFoundOrSaysThereIsNone) {
  EXPECT_TRUE(open_audio_privacy_settings_with({{"quorvel-no-such-program", {}}, {"true", {"sound"}}}));
  EXPECT_EQ(open_audio_privacy_settings_with({{"quorvel-no-such-program", {}}}).error(),
            "Failed to open microphone settings: this desktop has no sound settings program");
}

}  // namespace
}  // namespace quorvel::database
