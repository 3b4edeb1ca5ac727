#include "summary/service/job.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "database/repositories/setting.h"
#include "database/repositories/summary.h"
#include "json/json.h"
#include "summary/insights_fixture.h"
#include "summary/registry.h"
#include "support/temp_dir.h"
#include "support/log_expect.h"

namespace quorvel::summary {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPreviousResult = R"({"markdown":"old"})";

// A meeting with a PENDING row whose previous result is backed up, the
// processor double and the job's services over the test's folders.
class SummaryJobTest : public testing::InsightsFixture {
 protected:
  void SetUp() override {
    InsightsFixture::SetUp();
    paths_ = platform::FixedPaths::under(dir_.path());
    add_meeting("m1");
    services_.paths = &paths_;
    services_.keychain = &keychain();
    services_.processor = [this](const SummaryMarkdownInputs& in, std::stop_token stop) -> Result<SummaryMarkdownResult> {
      seen_ = in;
      ++calls_;
      if (during_processor_) during_processor_();
      if (stop.stop_requested()) return Err(std::string("Summary generation was cancelled"));
      return reply_;
    };
  }
  void add_meeting(const std::string& id, const std::string& folder_sql = "NULL") {
    sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, vorlis_sync) VALUES ('" + id +
        "', 'Weekly', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', " + folder_sql + ", 'pending')");
    sql("INSERT INTO transcript_chunks (meeting_id, meeting_name, transcript_text, model, model_name, created_at) "
        "VALUES ('" + id + "', 'Weekly', 't', 'm', 'n', '2026-01-01T00:00:00+00:00')");
    ASSERT_TRUE(database::create_or_reset_process(pool(), id).has_value());
    sql(std::string("UPDATE summary_processes SET result = '") + kPreviousResult + "' WHERE meeting_id = '" + id + "'");
    ASSERT_TRUE(database::create_or_reset_process(pool(), id).has_value());
  }
  void run(const std::string& model, const std::string& model_name = "gpt-4o", std::string id = "m1",
           std::optional<std::string> language = std::nullopt) {
    summary_background_job(app(), pool(),
                           {.meeting_id = std::move(id), .text = "We agreed to ship the release on Friday.",
                            .model = model, .model_name = model_name, .custom_prompt = "",
                            .template_id = "daily_standup", .summary_language = std::move(language)},
                           services_);
  }
  std::string row(const std::string& column, const std::string& id = "m1") {
    return query("SELECT " + column + " FROM summary_processes WHERE meeting_id = '" + id + "'");
  }
  void set_key(const std::string& column, const std::string& value) {
    ASSERT_TRUE(keychain().set(platform::kAppIdentifier, "settings." + column, value).has_value());
  }

  quorvel::testing::TempDir dir_;
  platform::FixedPaths paths_;
  SummaryJobServices services_;
  Result<SummaryMarkdownResult> reply_ = SummaryMarkdownResult{"# Release plan\n\nShip Friday.", "# Release plan EN", 3};
  std::function<void()> during_processor_;
  std::optional<SummaryMarkdownInputs> seen_;
  int calls_ = 0;
};

TEST_F(SummaryJobTest, ProvidersThatCannotRunFailTheRowAndKeepTheTitle) {
  struct Case {
    std::string model;
    std::string status;
    std::string error;
  };
  set_key("openaiApiKey", "");
  const Case cases[] = {
      {"nope", "failed", "Unsupported LLM provider: nope"},
      {"openai", "failed", "API key not found for openai"},
      {"OpenAI", "failed", "Failed to retrieve API key for OpenAI: encountered unexpected or invalid data: Invalid provider: OpenAI"},
      {"custom-openai", "failed", "custom OpenAI provider selected but no configuration found"},
      {"azure-openai", "failed", "Azure OpenAI provider selected but no configuration found"},
      {"vorlis", "failed", "Pair this device with Vorlis to enable summaries"},
      {"Ollama", "completed", "NULL"},
  };
  for (const auto& c : cases) {
    calls_ = 0;
    ASSERT_TRUE(database::create_or_reset_process(pool(), "m1").has_value());
    sql("UPDATE meetings SET title = 'Weekly' WHERE id = 'm1'");
    run(c.model);
    EXPECT_EQ(row("status"), c.status) << c.model;
    EXPECT_EQ(row("error"), c.error) << c.model;
    if (c.status == "failed") {
      EXPECT_EQ(calls_, 0) << c.model;
      EXPECT_EQ(row("result"), kPreviousResult) << c.model;
      EXPECT_EQ(row("result_backup"), "NULL") << c.model;
      EXPECT_EQ(query("SELECT title FROM meetings WHERE id = 'm1'"), "Weekly") << c.model;
      EXPECT_TRUE(logged(logs_, "Processing failed for meeting_id m1: " + c.error)) << c.model;
    }
    // Nothing is left registered, whichever way the job ended.
    EXPECT_FALSE(cancel_summary_generation("m1")) << c.model;
  }
}

TEST_F(SummaryJobTest, ThresholdFollowsTheProviderAndModel) {
  set_key("openaiApiKey", "sk-test");
  struct Case {
    std::string model, model_name;
    std::optional<Result<uint64_t>> ollama;
    uint64_t threshold;
    std::string log;
  };
  const Case cases[] = {
      {"builtin-ai", "qwen3.5:2b", std::nullopt, 32468, "✓ Using BuiltInAI context size: 32768 tokens (chunk size: 32468)"},
      {"builtin-ai", "tiny:1b", std::nullopt, 1748, "Unknown model: tiny:1b, using default 2048"},
      {"ollama", "llama3", Result<uint64_t>(Err(std::string("Cannot connect to http://127.0.0.1:9. Ollama server may not be running."))), 4000,
       "Failed to fetch context for llama3: Cannot connect to http://127.0.0.1:9. Ollama server may not be running.. Using default 4000"},
      {"ollama", "llama3", Result<uint64_t>(8192), 7892, "✓ Using dynamic context for llama3: 8192 tokens (chunk size: 7892)"},
      {"ollama", "small", Result<uint64_t>(200), 0, "(chunk size: 0)"},
      {"openai", "gpt-4o", std::nullopt, 100000, "Starting background processing for meeting_id: m1"},
  };
  settings_row("ollama", "llama3", "'http://127.0.0.1:11434'");
  for (const auto& c : cases) {
    std::optional<std::string> endpoint_seen;
    services_.ollama_context = nullptr;
    if (c.ollama) {
      services_.ollama_context = [&](const std::optional<std::string>& endpoint, std::string_view) {
        endpoint_seen = endpoint;
        return *c.ollama;
      };
    }
    ASSERT_TRUE(database::create_or_reset_process(pool(), "m1").has_value());
    run(c.model, c.model_name);
    ASSERT_TRUE(seen_) << c.model_name;
    EXPECT_EQ(seen_->token_threshold, c.threshold) << c.model_name;
    EXPECT_TRUE(logged(logs_, c.log)) << c.model_name;
    if (c.ollama) {
      EXPECT_EQ(endpoint_seen, "http://127.0.0.1:11434");
      EXPECT_EQ(seen_->ollama_endpoint, "http://127.0.0.1:11434");
    }
    EXPECT_EQ(row("status"), "completed");
    seen_.reset();
    logs_->clear();
  }
}

TEST_F(SummaryJobTest, DetectedLanguageComesFromTheMeetingFolderElseFromTheTranscript) {
  const fs::path folder = dir_.path() / "meeting";
  fs::create_directories(folder);
  std::ofstream(folder / "metadata.json") << R"({"detected_summary_language":"de"})";
  add_meeting("m-folder", "'" + folder.string() + "'");
  run("ollama", "llama3", "m-folder");
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->detected_language, "de");

  const fs::path empty = dir_.path() / "empty";
  fs::create_directories(empty);
  add_meeting("m-empty", "'" + empty.string() + "'");
  run("ollama", "llama3", "m-empty");
  EXPECT_EQ(seen_->detected_language, "en");
  EXPECT_FALSE(fs::exists(empty / "metadata.json"));
  EXPECT_FALSE(logged(logs_, "Failed to read"));
  EXPECT_TRUE(logged(logs_, "📝 Detected transcript summary language: en"));
}

TEST_F(SummaryJobTest, CompletedRowRenamedMeetingAndQueuedPush) {
  set_key("openaiApiKey", "sk-test");
  run("openai", "gpt-4o", "m1", "fr");
  EXPECT_EQ(row("status"), "completed");
  EXPECT_EQ(row("error"), "NULL");
  EXPECT_EQ(row("chunk_count"), "3");
  EXPECT_EQ(row("result_backup"), "NULL");
  EXPECT_EQ(row("result_backup_timestamp"), "NULL");
  EXPECT_EQ(row("end_time"), row("updated_at"));
  EXPECT_GE(std::stod(row("processing_time")), 0.0);
  auto doc = json::parse(row("result"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(json::to_text(*doc->find("markdown")), "\"Ship Friday.\"");
  const auto& cache = *doc->find("english_cache");
  EXPECT_EQ(json::to_text(*cache.find("markdown")), "\"# Release plan EN\"");
  EXPECT_EQ(json::to_text(*cache.find("output_language")), "\"French\"");
  EXPECT_EQ(json::to_text(*cache.find("source")->find("model_provider")), "\"openai\"");
  EXPECT_EQ(json::to_text(*cache.find("source")->find("token_threshold")), "100000");
  EXPECT_EQ(query("SELECT title FROM meetings WHERE id = 'm1'"), "Release plan");
  EXPECT_EQ(query("SELECT meeting_name FROM transcript_chunks WHERE meeting_id = 'm1'"), "Release plan");
  EXPECT_EQ(query("SELECT COUNT(*) FROM vorlis_sync_queue WHERE client_meeting_id = 'm1'"), "1");
  EXPECT_EQ(seen_->api_key, "sk-test");
  EXPECT_EQ(seen_->target_language, "fr");
  EXPECT_EQ(seen_->summary_template.name.empty(), false);
  for (const char* line : {"Summary completed and backup cleared for meeting_id: m1",
                           "Summary saved successfully for meeting_id: m1", "Successfully updated meeting name for m1",
                           "✓ Successfully processed 3 chunks for meeting_id: m1. Duration: "})
    EXPECT_TRUE(logged(logs_, line)) << line;

  // The next run asking for another language reuses the English pass.
  ASSERT_TRUE(database::create_or_reset_process(pool(), "m1").has_value());
  run("openai", "gpt-4o", "m1", "de");
  EXPECT_EQ(seen_->cached_english_markdown, "# Release plan EN");
}

TEST_F(SummaryJobTest, EmptyTitleKeepsTheMeetingNameAndStillStores) {
  reply_ = SummaryMarkdownResult{"# \nBody", "en", 1};
  run("ollama", "llama3");
  EXPECT_EQ(row("status"), "completed");
  EXPECT_EQ(query("SELECT title FROM meetings WHERE id = 'm1'"), "Weekly");
  EXPECT_FALSE(logged(logs_, "Extracted meeting name"));
}

TEST_F(SummaryJobTest, SyncQueuedOnlyForMeetingsInTheSync) {
  const std::pair<const char*, const char*> cases[] = {
      {"'pending'", "1"}, {"'synced'", "1"}, {"'error'", "1"}, {"NULL", "0"}, {"'disabled'", "0"}};
  for (const auto& [state, queued] : cases) {
    sql("DELETE FROM vorlis_sync_queue");
    sql(std::string("UPDATE meetings SET vorlis_sync = ") + state + " WHERE id = 'm1'");
    ASSERT_TRUE(database::create_or_reset_process(pool(), "m1").has_value());
    run("ollama", "llama3");
    EXPECT_EQ(query("SELECT COUNT(*) FROM vorlis_sync_queue"), queued) << state;
  }
}

TEST_F(SummaryJobTest, CancelledOnlyForTheLowerCaseWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"Request cancelled by peer", "cancelled"},
      {"Cancelled upstream", "failed"},
      {"model exploded", "failed"},
  };
  for (const auto& [error, status] : cases) {
    ASSERT_TRUE(database::create_or_reset_process(pool(), "m1").has_value());
    reply_ = Err(error);
    run("ollama", "llama3");
    EXPECT_EQ(row("status"), status) << error;
    EXPECT_EQ(row("result"), kPreviousResult) << error;
    EXPECT_EQ(row("result_backup"), "NULL") << error;
    EXPECT_EQ(row("error"), status == "cancelled" ? "Generation was cancelled by user" : error) << error;
    EXPECT_EQ(query("SELECT COUNT(*) FROM vorlis_sync_queue"), "0");
    EXPECT_FALSE(cancel_summary_generation("m1"));
  }
}

TEST_F(SummaryJobTest, CancelWhileTheTemplateLoadsEndsCancelled) {
  bool answered = false;
  services_.template_loader = [&](std::string_view id) {
    answered = cancel_summary_generation("m1");
    return load_template(id);
  };
  run("ollama", "llama3");
  EXPECT_TRUE(answered);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(row("status"), "cancelled");
  EXPECT_EQ(row("result"), kPreviousResult);
  EXPECT_TRUE(logged(logs_, "Summary generation was cancelled for meeting_id: m1"));
}

TEST_F(SummaryJobTest, FailedCompletionWriteFailsTheRowAndRestoresTheBackup) {
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON summary_processes WHEN NEW.status = 'completed' "
      "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  run("ollama", "llama3");
  EXPECT_EQ(row("status"), "failed");
  EXPECT_EQ(row("result"), kPreviousResult);
  EXPECT_EQ(row("result_backup"), "NULL");
  EXPECT_NE(row("error").find("Failed to save completed process: "), std::string::npos) << row("error");
  EXPECT_NE(row("error").find("disk is full"), std::string::npos);
  EXPECT_TRUE(logged(logs_, "Failed to save completed process for m1: "));
  EXPECT_FALSE(logged(logs_, "Summary saved successfully"));
  EXPECT_EQ(query("SELECT COUNT(*) FROM vorlis_sync_queue"), "0");
}

TEST_F(SummaryJobTest, MeetingDeletedDuringTheRunIsNotLoggedAsSaved) {
  during_processor_ = [this] { sql("DELETE FROM meetings WHERE id = 'm1'; DELETE FROM summary_processes WHERE meeting_id = 'm1'"); };
  run("ollama", "llama3");
  EXPECT_TRUE(logged(logs_, "Summary result not stored: meeting m1 no longer exists"));
  EXPECT_FALSE(logged(logs_, "Summary saved successfully"));
  EXPECT_EQ(query("SELECT COUNT(*) FROM vorlis_sync_queue"), "0");
}

TEST_F(SummaryJobTest, EndpointCredentialsReachNoLogAndNoStoredResult) {
  ASSERT_TRUE(database::save_custom_openai_config(
                  pool(),
                  {.endpoint = "https://user:s3cr3t@llm.example/v1?sig=abc", .apiKey = "key-1", .model = "x",
                   .maxTokens = 512, .temperature = 0.7f, .topP = std::nullopt},
                  keychain())
                  .has_value());
  logs_->clear();
  run("custom-openai", "local-model");
  EXPECT_EQ(row("status"), "completed");
  EXPECT_TRUE(logged(logs_, "✓ Using custom OpenAI endpoint: https://llm.example/v1"));
  EXPECT_FALSE(logged(logs_, "s3cr3t"));
  EXPECT_FALSE(logged(logs_, "sig=abc"));
  EXPECT_EQ(row("result").find("s3cr3t"), std::string::npos);
  EXPECT_NE(row("result").find(R"("custom_openai_endpoint":"https://llm.example/v1")"), std::string::npos)
      << row("result");
  // The processor still needs the whole address.
  EXPECT_EQ(seen_->custom_endpoint, "https://user:s3cr3t@llm.example/v1?sig=abc");
  EXPECT_EQ(seen_->api_key, "key-1");
  EXPECT_EQ(seen_->max_tokens, 512u);
  EXPECT_EQ(seen_->temperature, 0.7f);
}

TEST_F(SummaryJobTest, StartUpSweepFailsInterruptedRows) {
  add_meeting("m2");
  sql("UPDATE summary_processes SET status = 'completed', result_backup = NULL WHERE meeting_id = 'm2'");
  auto swept = fail_interrupted_summary_jobs(pool());
  ASSERT_TRUE(swept.has_value());
  EXPECT_EQ(*swept, 1u);
  EXPECT_EQ(row("status"), "failed");
  EXPECT_EQ(row("error"), std::string(kInterruptedSummaryError));
  EXPECT_EQ(row("result"), kPreviousResult);
  EXPECT_EQ(row("result_backup"), "NULL");
  EXPECT_EQ(row("status", "m2"), "completed");
  EXPECT_TRUE(logged(logs_, "Marked 1 interrupted summary job(s) as failed"));
}

}  // namespace
}  // namespace quorvel::summary
