// A built application with the store plugin and a database file made by the
// real first-launch command (its settings row removed), the process's
// credential store in memory and emptied, and every log record captured.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/log.h"
#include "database/manager.h"
#include "framework/plugins/store.h"
#include "shell/dispatch_harness.h"
#include "stt_engine/relay_fixture.h"
#include "support/sql.h"

namespace quorvel::summary::testing {

// The credential store's service name as the app must use it.
inline constexpr std::string_view kCredentialService = "ai.vindrel.quorvel";

class InsightsFixture : public ::testing::Test {
 public:
  InsightsFixture() : harness_({framework::plugins::store_plugin()}) {}

  void SetUp() override {
    keychain().fail_with(std::nullopt);
    for (const char* account : {"device_token", "settings.openaiApiKey", "settings.anthropicApiKey",
                                "settings.groqApiKey", "settings.openRouterApiKey", "settings.geminiApiKey",
                                "settings.mistralApiKey", "settings.customOpenAIConfig.apiKey"})
      (void)keychain().remove(platform::kAppIdentifier, account);
    ASSERT_EQ(harness_.call("initialize_fresh_database"), shell::testing::ok("null"));
    sql("DELETE FROM settings");
    logs_->clear();
  }
  void TearDown() override { keychain().fail_with(std::nullopt); }

  framework::AppHandle app() const { return harness_.handle(); }
  const database::Pool& pool() { return app().try_state<database::AppState>()->db_manager.pool(); }
  platform::MemoryKeychain& keychain() { return stt_engine::testing::memory_keychain(); }
  shell::testing::Reply call(const std::string& command, const std::string& payload) {
    return harness_.call(command, payload);
  }

  void sql(const std::string& text) { quorvel::testing::run_sql(pool(), text); }
  // One value as text ("NULL" for null), or the error's text.
  std::string query(const std::string& text) {
    return quorvel::testing::query_text(pool(), "SELECT CAST((" + text + ") AS TEXT)");
  }

  // A settings row; `endpoint` is SQL ("NULL" or a quoted text).
  void settings_row(const std::string& provider, const std::string& model, const std::string& endpoint = "NULL",
                    const std::string& id = "1") {
    auto conn = pool().acquire();
    auto done = (*conn)->execute(
        "INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint) VALUES (?, ?, ?, 'large-v3', " +
            endpoint + ")",
        id, provider, model);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }
  void meeting(const std::string& id) {
    sql("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('" + id +
        "', 'Weekly', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  }
  void segment(const std::string& meeting_id, const std::string& id, const std::string& text,
               std::optional<double> start, std::optional<std::string> speaker = std::string("1")) {
    auto conn = pool().acquire();
    auto done = (*conn)->execute(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker) "
        "VALUES (?, ?, ?, '00:00', ?, ?)",
        id, meeting_id, text, start, speaker);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  shell::testing::DispatchHarness harness_;
  log::ScopedCapture logs_;
};

}  // namespace quorvel::summary::testing
