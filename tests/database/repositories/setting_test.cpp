/*
 * These tests check that provider keys end up in the credential store and leave no trace in the
 * database files or the log. A MemoryKeychain stands in for the system store, so a test can look
 * up an account directly or make the store refuse. Keys enter either through the save calls or as
 * clear text written by raw SQL, which a read or move_plaintext_secrets must then move out. The
 * remaining tests cover which provider names are accepted, which settings row wins, and how
 * unreadable stored configuration is reported.
 */
#include "database/repositories/setting.h"

#include <fstream>
#include <iterator>

#include "base/log.h"
#include "database/repositories/repo_fixture.h"
#include "support/log_expect.h"

namespace quorvel::database {
namespace {

using quorvel::database::testing::RepoTest;

// A text that would not occur by chance, so finding it in a file or a log line means that a key
// leaked.
constexpr std::string_view kSentinel = "sk-SENTINEL-7f3a9c";

class SettingRepoTest : public RepoTest {
 protected:
  // Returns the raw bytes of the database and its write-ahead log, because a key may sit in
  // either. A file that does not exist adds nothing. Close the database first, so that its last
  // writes are on disk.
  std::string file_bytes() {
    std::string all;
    for (const char* name : {kDatabaseFileName, kWalFileName}) {
      std::ifstream in(dir_.path() / name, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  // Asks the store directly, past the repository, so a test sees where a key really is. Any error
  // from the store reads as nullopt.
  std::optional<std::string> stored(std::string_view account) {
    auto secret = keychain_.get(kCredentialService, account);
    return secret ? std::optional<std::string>(*secret) : std::nullopt;
  }
  platform::MemoryKeychain keychain_;
};

TEST_F(SettingRepoTest, ProviderTablesAreClosedAndExact) {
  struct Case {
    std::string provider;
    bool transcript;
    std::string error;  // empty: answers none on an empty table
  };
  // Names must match exactly: a capital letter, a leading blank or a near name such as "anthropic"
  // is refused. The two tables are also separate, so "claude" is valid for summaries but not for
  // transcripts, and "elevenlabs" fails where "elevenLabs" is accepted.
  const Case cases[] = {
      {"vorlis", false, ""},
      {"builtin-ai", false, ""},
      {"openai", false, ""},
      {"azure-openai", false, ""},
      {"parakeet", true, ""},
      {"localWhisper", true, ""},
      {"Claude", false, "Invalid provider: Claude"},
      {" openai", false, "Invalid provider:  openai"},
      {"anthropic", false, "Invalid provider: anthropic"},
      {"claude\"; DROP TABLE settings; --", false, "Invalid provider: claude\"; DROP TABLE settings; --"},
      {"claude", true, "Invalid provider: claude"},
      {"elevenlabs", true, "Invalid provider: elevenlabs"},
  };
  for (const auto& c : cases) {
    auto key = c.transcript ? get_transcript_api_key(pool(), c.provider, keychain_)
                            : get_api_key(pool(), c.provider, keychain_);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << c.provider << ": " << key.error().text();
      // A known provider without a key is a success with an empty optional, not an error.
      EXPECT_EQ(*key, std::nullopt) << c.provider;
    } else {
      ASSERT_FALSE(key.has_value()) << c.provider;
      EXPECT_EQ(key.error().text(), "encountered unexpected or invalid data: " + c.error);
      // Saving must refuse the same names with the same text as reading, before anything is
      // written.
      auto saved = c.transcript ? save_transcript_api_key(pool(), c.provider, "k", keychain_)
                                : save_api_key(pool(), c.provider, "k", keychain_);
      EXPECT_EQ(saved.error().text(), "encountered unexpected or invalid data: " + c.error);
    }
  }
  // Neither the reads nor the refused saves created a row, and the query working at all shows that
  // the name holding SQL did not drop the table.
  EXPECT_EQ(scalar<int64_t>("SELECT COUNT(*) FROM settings"), 0);
  // This name is known but has no key of its own to save: its key travels inside the custom
  // configuration.
  EXPECT_EQ(save_api_key(pool(), "custom-openai", "k", keychain_).error().text(),
            "encountered unexpected or invalid data: custom-openai provider should use "
            "save_custom_openai_config() instead of save_api_key()");
}

TEST_F(SettingRepoTest, KeysLiveInTheCredentialStoreOnly) {
  log::ScopedCapture logs;
  struct Case {
    std::string provider;
    bool transcript;
    std::string account;
  };
  // An account is named after the table and key column, which can differ from the provider:
  // "claude" maps to anthropicApiKey and "localWhisper" to whisperApiKey.
  const Case cases[] = {
      {"claude", false, "settings.anthropicApiKey"},
      {"openrouter", false, "settings.openRouterApiKey"},
      {"mistral", false, "settings.mistralApiKey"},
      {"localWhisper", true, "transcript_settings.whisperApiKey"},
      {"elevenLabs", true, "transcript_settings.elevenLabsApiKey"},
  };
  for (const auto& c : cases) {
    // Each provider gets a different key, so a value stored under the wrong account would show up.
    const std::string key = std::string(kSentinel) + c.provider;
    ASSERT_TRUE((c.transcript ? save_transcript_api_key(pool(), c.provider, key, keychain_)
                              : save_api_key(pool(), c.provider, key, keychain_))
                    .has_value());
    EXPECT_EQ(stored(c.account), key);
    auto read = c.transcript ? get_transcript_api_key(pool(), c.provider, keychain_)
                             : get_api_key(pool(), c.provider, keychain_);
    EXPECT_EQ(read.value(), key);
  }
  // The rows came into being with their defaults.
  EXPECT_EQ(scalar<std::string>("SELECT provider || '/' || model || '/' || whisperModel FROM settings"),
            "openai/gpt-4o-2024-11-20/large-v3");
  EXPECT_EQ(scalar<std::string>("SELECT provider || '/' || model FROM transcript_settings"),
            "parakeet/parakeet-tdt-0.6b-v3-int8");

  llm::CustomOpenAIConfig config{"http://127.0.0.1:1/v1", std::string(kSentinel), "local", 512, 0.5f, {}};
  ASSERT_TRUE(save_custom_openai_config(pool(), config, keychain_).has_value());
  // The key was saved with the custom configuration, and "azure-openai" reads it from there too.
  EXPECT_EQ(get_api_key(pool(), "azure-openai", keychain_).value(), kSentinel);
  auto read_config = get_custom_openai_config(pool(), keychain_).value();
  ASSERT_TRUE(read_config.has_value());
  EXPECT_EQ(read_config->model, "local");

  // The files are searched only after the close. The manager is reset as well, so that TearDown
  // does not close it a second time.
  manager_->checkpoint_and_close();
  manager_.reset();
  EXPECT_EQ(file_bytes().find(kSentinel), std::string::npos);
  EXPECT_FALSE(logged(logs, kSentinel));
}

// A provider added to the table with a key column needs that column in the
// schema (its migration): each one is read, and moved, by its stored text.
TEST_F(SettingRepoTest, EveryKeyColumnOfTheProviderTableIsReadByItsStoredText) {
  // The updates below need a row '1' to act on; without one they would change nothing.
  sql("INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', 'openai', 'm', 'w')");
  std::size_t columns = 0;
  for (const llm::ProviderRow& row : llm::kProviders) {
    // Providers that keep their key elsewhere, or have none, have no column to test.
    if (row.key_slot != llm::KeySlot::Column) continue;
    ++columns;
    SCOPED_TRACE(std::string(row.stored_text));
    const std::string key = std::string(kSentinel) + std::string(row.stored_text);
    sql(quorvel::format("UPDATE settings SET \"{}\" = '{}' WHERE id = '1'", row.key_column, key));
    // This read does two jobs: it returns the clear-text key and moves it. The next two checks see
    // it in the store and the column set to NULL.
    EXPECT_EQ(get_api_key(pool(), row.stored_text, keychain_).value(), key);
    EXPECT_EQ(stored(quorvel::format("settings.{}", row.key_column)), key);
    EXPECT_EQ(scalar<int64_t>(quorvel::format("SELECT \"{}\" IS NULL FROM settings", row.key_column)), 1);
  }
  // Without this the test would pass even if the loop had skipped every provider.
  EXPECT_GT(columns, 0u);
}

TEST_F(SettingRepoTest, ClearTextKeysAreMovedAndTheColumnsCleared) {
  // The row holds a key, an empty key and a key inside the JSON configuration; the transcript
  // table adds one more. In the format string {0} is the sentinel and doubled braces stand for
  // single ones. The endings o, c and d tell the keys apart.
  sql(quorvel::format("INSERT INTO settings (id, provider, model, whisperModel, openaiApiKey, groqApiKey, "
                      "customOpenAIConfig) VALUES ('1', 'openai', 'm', 'w', '{0}o', '', "
                      "'{{\"endpoint\":\"http://h\",\"apiKey\":\"{0}c\",\"model\":\"x\",\"maxTokens\":null,"
                      "\"temperature\":null,\"topP\":null}}');"
                      "INSERT INTO transcript_settings (id, provider, model, deepgramApiKey) "
                      "VALUES ('1', 'deepgram', 'nova', '{0}d');",
                      kSentinel));
  log::ScopedCapture logs;
  // The four are openaiApiKey, the empty groqApiKey, the apiKey in the configuration and
  // deepgramApiKey. An empty string counts as a stored value and is moved like the rest.
  EXPECT_EQ(move_plaintext_secrets(pool(), keychain_).value(), 4u);
  EXPECT_EQ(stored("settings.openaiApiKey"), std::string(kSentinel) + "o");
  EXPECT_EQ(stored("settings.groqApiKey"), "");
  EXPECT_EQ(stored("transcript_settings.deepgramApiKey"), std::string(kSentinel) + "d");
  EXPECT_EQ(get_api_key(pool(), "custom-openai", keychain_).value(), std::string(kSentinel) + "c");
  EXPECT_EQ(get_api_key(pool(), "groq", keychain_).value(), "");
  // The configuration must survive without its key. Were the whole column cleared, instr would
  // give NULL and the expression could not be 1.
  EXPECT_EQ(scalar<int64_t>("SELECT openaiApiKey IS NULL AND groqApiKey IS NULL AND "
                            "instr(customOpenAIConfig, 'SENTINEL') = 0 FROM settings"),
            1);
  // A second run finds nothing left to move, so the move can be repeated.
  EXPECT_EQ(move_plaintext_secrets(pool(), keychain_).value(), 0u);
  EXPECT_FALSE(logged(logs, kSentinel));
  manager_->checkpoint_and_close();
  manager_.reset();
  // SQLite can leave old bytes in freed space after an update, so a cleared column alone does not
  // prove that the key has left the file.
  EXPECT_EQ(file_bytes().find(kSentinel), std::string::npos);
}

TEST_F(SettingRepoTest, ACustomConfigThatIsNotJsonIsKeptAndReported) {
  sql("INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig) "
      "VALUES ('1', 'custom-openai', 'm', 'w', 'endpoint=http://h');");
  log::ScopedCapture logs;
  // Text that can't be parsed does not make the move fail: it is logged, left as it was and not
  // counted. Only reading the configuration returns an error.
  EXPECT_EQ(move_plaintext_secrets(pool(), keychain_).value(), 0u);
  EXPECT_EQ(scalar<std::string>("SELECT customOpenAIConfig FROM settings"), "endpoint=http://h");
  EXPECT_TRUE(logged(logs, "Invalid JSON in customOpenAIConfig"));
  auto read = get_custom_openai_config(pool(), keychain_);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().text().find("Invalid JSON in customOpenAIConfig: ") != std::string::npos)
      << read.error().text();
}

TEST_F(SettingRepoTest, AStoreThatRefusesKeepsTheKeyAndSavesNothing) {
  sql(quorvel::format("INSERT INTO settings (id, provider, model, whisperModel, openaiApiKey) "
                      "VALUES ('1', 'openai', 'm', 'w', '{}');",
                      kSentinel));
  // From here on the store answers with this error, as on a system where it cannot be reached.
  keychain_.fail_with(platform::KeychainError{platform::KeychainError::kNoStorageAccess, "no bus"});
  log::ScopedCapture logs;
  // The move still succeeds, with nothing moved. The column holds the only copy of the key, so it
  // must not be cleared before the store has accepted it.
  EXPECT_EQ(move_plaintext_secrets(pool(), keychain_).value(), 0u);
  EXPECT_EQ(scalar<std::string>("SELECT openaiApiKey FROM settings"), kSentinel);
  // A new key is refused outright and does not fall back to the database column.
  EXPECT_FALSE(save_api_key(pool(), "groq", "other", keychain_).has_value());
  EXPECT_EQ(scalar<int64_t>("SELECT groqApiKey IS NULL FROM settings"), 1);
  EXPECT_FALSE(logged(logs, kSentinel));
}

TEST_F(SettingRepoTest, WholeRowReadsPreferRowOne) {
  EXPECT_EQ(get_model_config(pool()).value(), std::nullopt);
  // With no row '1', the read takes the row that exists.
  sql("INSERT INTO settings (id, provider, model, whisperModel) VALUES ('0', 'groq', 'a', 'w');");
  EXPECT_EQ(get_model_config(pool()).value()->provider, "groq");
  ASSERT_TRUE(save_model_config(pool(), "ollama", "llama", "large-v3", std::string("http://h:1")).has_value());
  ASSERT_TRUE(save_api_key(pool(), "groq", "k", keychain_).has_value());
  // Saving without an endpoint clears the one saved before; it does not mean "leave as is". The
  // groq key saved in between is untouched.
  ASSERT_TRUE(save_model_config(pool(), "openai", "gpt", "large-v3", std::nullopt).has_value());
  auto row = get_model_config(pool()).value();
  EXPECT_EQ(row->id, "1");
  EXPECT_EQ(row->provider, "openai");
  EXPECT_EQ(row->ollamaEndpoint, std::nullopt);
  EXPECT_EQ(get_api_key(pool(), "groq", keychain_).value(), "k");

  ASSERT_TRUE(save_transcript_config(pool(), "groq", "whisper").has_value());
  EXPECT_EQ(get_transcript_config(pool()).value()->provider, "groq");

  // The custom endpoint keeps an existing row's provider.
  ASSERT_TRUE(save_custom_openai_config(pool(), {"http://h", std::nullopt, "c", {}, {}, {}}, keychain_).has_value());
  EXPECT_EQ(get_model_config(pool()).value()->provider, "openai");
  // A configuration saved without a key reads as no key, not as an error.
  EXPECT_EQ(get_api_key(pool(), "custom-openai", keychain_).value(), std::nullopt);
}

TEST_F(SettingRepoTest, BadStoredConfigurationIsAnInvalidDataError) {
  sql("INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig) "
      "VALUES ('1', 'openai', 'm', 'w', 'not json');");
  // Both names take their key from the same stored configuration, so bad JSON there must fail both
  // in the same way.
  for (std::string_view provider : {"custom-openai", "azure-openai"}) {
    auto key = get_api_key(pool(), provider, keychain_);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().text().starts_with(
        "encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: "));
  }
}

}  // namespace
}  // namespace quorvel::database
