#include "database/repositories/setting.h"

#include <array>

#include <fmt/format.h>

#include "base/log.h"

namespace quorvel::database {

namespace {

constexpr std::string_view kTarget = "app_lib::database::repositories::setting";
constexpr std::string_view kCustomKeyAccount = "settings.customOpenAIConfig.apiKey";

enum class KeySlot { Column, CustomConfig, None };

struct ProviderKey {
  std::string_view provider;
  KeySlot slot;
  std::string_view column;  // only for KeySlot::Column
};

constexpr std::array kSummaryKeys = {
    ProviderKey{"groq", KeySlot::Column, "groqApiKey"},
    ProviderKey{"openai", KeySlot::Column, "openaiApiKey"},
    ProviderKey{"ollama", KeySlot::Column, "ollamaApiKey"},
    ProviderKey{"claude", KeySlot::Column, "anthropicApiKey"},
    ProviderKey{"gemini", KeySlot::Column, "geminiApiKey"},
    ProviderKey{"mistral", KeySlot::Column, "mistralApiKey"},
    ProviderKey{"openrouter", KeySlot::Column, "openRouterApiKey"},
    ProviderKey{"custom-openai", KeySlot::CustomConfig, {}},
    ProviderKey{"azure-openai", KeySlot::CustomConfig, {}},
    ProviderKey{"vorlis", KeySlot::None, {}},
    ProviderKey{"builtin-ai", KeySlot::None, {}},
};

constexpr std::array kTranscriptKeys = {
    ProviderKey{"groq", KeySlot::Column, "groqApiKey"},
    ProviderKey{"openai", KeySlot::Column, "openaiApiKey"},
    ProviderKey{"deepgram", KeySlot::Column, "deepgramApiKey"},
    ProviderKey{"elevenLabs", KeySlot::Column, "elevenLabsApiKey"},
    ProviderKey{"localWhisper", KeySlot::Column, "whisperApiKey"},
    ProviderKey{"parakeet", KeySlot::None, {}},
};

template <size_t N>
DbResult<ProviderKey> look_up(const std::array<ProviderKey, N>& table, std::string_view provider) {
  for (const auto& entry : table) {
    if (entry.provider == provider) return entry;
  }
  return DbErr(DbError::invalid_data(fmt::format("Invalid provider: {}", provider)));
}

// The names come from the tables above, never from a caller.
std::string account_of(std::string_view table, std::string_view column) {
  return fmt::format("{}.{}", table, column);
}

DbError store_error(const platform::KeychainError& error) {
  return DbError::other(fmt::format("Failed to access the credential store: {}", error.message()));
}

DbResult<std::optional<std::string>> read_secret(platform::Keychain& keychain, std::string_view account) {
  auto secret = keychain.get(kCredentialService, account);
  if (secret) return std::optional<std::string>(std::move(*secret));
  if (secret.error().kind == platform::KeychainError::kNoEntry) return std::optional<std::string>{};
  return DbErr(store_error(secret.error()));
}

DbResult<void> write_secret(platform::Keychain& keychain, std::string_view account, std::string_view secret) {
  auto stored = keychain.set(kCredentialService, account, secret);
  if (!stored) return DbErr(store_error(stored.error()));
  return {};
}

DbResult<void> remove_secret(platform::Keychain& keychain, std::string_view account) {
  auto removed = keychain.remove(kCredentialService, account);
  if (!removed && removed.error().kind != platform::KeychainError::kNoEntry) {
    return DbErr(store_error(removed.error()));
  }
  return {};
}

// A key column's value in row '1' (none for no row or NULL).
DbResult<std::optional<std::string>> read_key_column(const Pool& pool, std::string_view table,
                                                     std::string_view column) {
  auto conn = TRY(pool.acquire());
  auto value = TRY(conn->query_optional<std::optional<std::string>>(
      fmt::format("SELECT \"{}\" FROM {} WHERE id = '1' LIMIT 1", column, table)));
  if (!value) return std::optional<std::string>{};
  return std::move(*value);
}

// Freed space is zeroed, so the old value does not linger in the file.
DbResult<void> clear_key_column(const Pool& pool, std::string_view table, std::string_view column) {
  auto conn = TRY(pool.acquire());
  TRY(conn->execute_batch("PRAGMA secure_delete = ON"));
  TRY(conn->execute(fmt::format("UPDATE {} SET \"{}\" = NULL WHERE id = '1'", table, column)));
  return {};
}

// A key column's value from the store, moving one still held in the clear.
DbResult<std::optional<std::string>> read_key(const Pool& pool, platform::Keychain& keychain,
                                              std::string_view table, std::string_view column) {
  const std::string account = account_of(table, column);
  auto stored = TRY(read_secret(keychain, account));
  if (stored) return stored;
  auto clear = TRY(read_key_column(pool, table, column));
  if (clear && write_secret(keychain, account, *clear)) TRY(clear_key_column(pool, table, column));
  return clear;
}

DbResult<std::optional<std::string>> read_custom_config_column(const Pool& pool) {
  auto conn = TRY(pool.acquire());
  auto value = TRY(conn->query_optional<std::optional<std::string>>(
      "SELECT customOpenAIConfig\nFROM settings\nWHERE id = '1'\nLIMIT 1"));
  if (!value) return std::optional<std::string>{};
  return std::move(*value);
}

DbResult<openai::CustomOpenAIConfig> parse_custom_config(std::string_view text) {
  auto config = openai::custom_openai_config_from_json(text);
  if (!config) return DbErr(DbError::invalid_data("Invalid JSON in customOpenAIConfig: " + config.error()));
  return std::move(*config);
}

DbResult<void> write_custom_config_column(const Pool& pool, const openai::CustomOpenAIConfig& config) {
  auto conn = TRY(pool.acquire());
  TRY(conn->execute_batch("PRAGMA secure_delete = ON"));
  TRY(conn->execute(
      "INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig)\n"
      "VALUES ('1', 'custom-openai', $1, 'large-v3', $2)\n"
      "ON CONFLICT(id) DO UPDATE SET\n"
      "customOpenAIConfig = excluded.customOpenAIConfig",
      config.model, openai::custom_openai_config_to_column_json(config)));
  return {};
}

}  // namespace

DbResult<std::optional<SettingsRow>> get_model_config(const Pool& pool) {
  auto conn = TRY(pool.acquire());
  return conn->query_optional<SettingsRow>("SELECT * FROM settings ORDER BY (id = '1') DESC LIMIT 1");
}

DbResult<std::optional<TranscriptSettingsRow>> get_transcript_config(const Pool& pool) {
  auto conn = TRY(pool.acquire());
  return conn->query_optional<TranscriptSettingsRow>(
      "SELECT * FROM transcript_settings ORDER BY (id = '1') DESC LIMIT 1");
}

DbResult<void> save_model_config(const Pool& pool, std::string_view provider, std::string_view model,
                                 std::string_view whisper_model, const std::optional<std::string>& ollama_endpoint) {
  auto conn = TRY(pool.acquire());
  TRY(conn->execute(
      "INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint)\n"
      "VALUES ('1', $1, $2, $3, $4)\n"
      "ON CONFLICT(id) DO UPDATE SET\n"
      "provider = excluded.provider,\n"
      "model = excluded.model,\n"
      "whisperModel = excluded.whisperModel,\n"
      "ollamaEndpoint = excluded.ollamaEndpoint",
      provider, model, whisper_model, ollama_endpoint));
  return {};
}

DbResult<void> save_transcript_config(const Pool& pool, std::string_view provider, std::string_view model) {
  auto conn = TRY(pool.acquire());
  TRY(conn->execute(
      "INSERT INTO transcript_settings (id, provider, model)\n"
      "VALUES ('1', $1, $2)\n"
      "ON CONFLICT(id) DO UPDATE SET\n"
      "provider = excluded.provider,\n"
      "model = excluded.model",
      provider, model));
  return {};
}

DbResult<void> save_default_model_config(const Pool& pool, std::string_view provider, std::string_view model,
                                         std::string_view whisper_model) {
  auto conn = TRY(pool.acquire());
  TRY(conn->execute(
      "INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint)\n"
      "VALUES ('1', $1, $2, $3, NULL)\n"
      "ON CONFLICT(id) DO NOTHING",
      provider, model, whisper_model));
  return {};
}

DbResult<void> save_default_transcript_config(const Pool& pool, std::string_view provider, std::string_view model) {
  auto conn = TRY(pool.acquire());
  TRY(conn->execute(
      "INSERT INTO transcript_settings (id, provider, model)\n"
      "VALUES ('1', $1, $2)\n"
      "ON CONFLICT(id) DO NOTHING",
      provider, model));
  return {};
}

DbResult<std::optional<std::string>> get_api_key(const Pool& pool, std::string_view provider,
                                                 platform::Keychain& keychain) {
  const ProviderKey key = TRY(look_up(kSummaryKeys, provider));
  switch (key.slot) {
    case KeySlot::None: return std::optional<std::string>{};
    case KeySlot::CustomConfig: {
      auto config = TRY(get_custom_openai_config(pool, keychain));
      if (!config) return std::optional<std::string>{};
      return std::move(config->apiKey);
    }
    case KeySlot::Column: break;
  }
  return read_key(pool, keychain, "settings", key.column);
}

DbResult<void> save_api_key(const Pool& pool, std::string_view provider, std::string_view api_key,
                            platform::Keychain& keychain) {
  const ProviderKey key = TRY(look_up(kSummaryKeys, provider));
  if (key.slot == KeySlot::None) return {};
  if (key.slot == KeySlot::CustomConfig) {
    return DbErr(DbError::invalid_data(fmt::format(
        "{} provider should use save_custom_openai_config() instead of save_api_key()", provider)));
  }
  TRY(write_secret(keychain, account_of("settings", key.column), api_key));
  // The row still comes into being here; the column only ever holds NULL.
  auto conn = TRY(pool.acquire());
  TRY(conn->execute(fmt::format("INSERT INTO settings (id, provider, model, whisperModel, \"{0}\")\n"
                                "VALUES ('1', 'openai', 'gpt-4o-2024-11-20', 'large-v3', NULL)\n"
                                "ON CONFLICT(id) DO UPDATE SET\n"
                                "\"{0}\" = NULL",
                                key.column)));
  return {};
}

DbResult<std::optional<std::string>> get_transcript_api_key(const Pool& pool, std::string_view provider,
                                                            platform::Keychain& keychain) {
  const ProviderKey key = TRY(look_up(kTranscriptKeys, provider));
  if (key.slot == KeySlot::None) return std::optional<std::string>{};
  return read_key(pool, keychain, "transcript_settings", key.column);
}

DbResult<void> save_transcript_api_key(const Pool& pool, std::string_view provider, std::string_view api_key,
                                       platform::Keychain& keychain) {
  const ProviderKey key = TRY(look_up(kTranscriptKeys, provider));
  if (key.slot == KeySlot::None) return {};
  TRY(write_secret(keychain, account_of("transcript_settings", key.column), api_key));
  auto conn = TRY(pool.acquire());
  TRY(conn->execute(fmt::format("INSERT INTO transcript_settings (id, provider, model, \"{0}\")\n"
                                "VALUES ('1', 'parakeet', 'parakeet-tdt-0.6b-v3-int8', NULL)\n"
                                "ON CONFLICT(id) DO UPDATE SET\n"
                                "\"{0}\" = NULL",
                                key.column)));
  return {};
}

DbResult<std::optional<openai::CustomOpenAIConfig>> get_custom_openai_config(const Pool& pool,
                                                                             platform::Keychain& keychain) {
  auto text = TRY(read_custom_config_column(pool));
  if (!text) return std::optional<openai::CustomOpenAIConfig>{};
  auto config = TRY(parse_custom_config(*text));
  if (config.apiKey) {
    // Written by an older version in the clear: move it now.
    if (write_secret(keychain, kCustomKeyAccount, *config.apiKey)) TRY(write_custom_config_column(pool, config));
    return std::optional<openai::CustomOpenAIConfig>(std::move(config));
  }
  config.apiKey = TRY(read_secret(keychain, kCustomKeyAccount));
  return std::optional<openai::CustomOpenAIConfig>(std::move(config));
}

DbResult<void> save_custom_openai_config(const Pool& pool, const openai::CustomOpenAIConfig& config,
                                         platform::Keychain& keychain) {
  if (config.apiKey) {
    TRY(write_secret(keychain, kCustomKeyAccount, *config.apiKey));
  } else {
    TRY(remove_secret(keychain, kCustomKeyAccount));
  }
  return write_custom_config_column(pool, config);
}

DbResult<size_t> move_plaintext_secrets(const Pool& pool, platform::Keychain& keychain) {
  size_t moved = 0;
  auto move_columns = [&](std::string_view table, const auto& keys) -> DbResult<void> {
    for (const auto& key : keys) {
      if (key.slot != KeySlot::Column) continue;
      auto clear = TRY(read_key_column(pool, table, key.column));
      if (!clear) continue;
      auto stored = write_secret(keychain, account_of(table, key.column), *clear);
      if (!stored) {
        log::warn(kTarget, "Could not move the stored {}.{} into the credential store: {}", table, key.column,
                  stored.error().text());
        continue;
      }
      TRY(clear_key_column(pool, table, key.column));
      ++moved;
    }
    return {};
  };
  TRY(move_columns("settings", kSummaryKeys));
  TRY(move_columns("transcript_settings", kTranscriptKeys));

  auto text = TRY(read_custom_config_column(pool));
  if (text) {
    auto config = parse_custom_config(*text);
    if (!config) {
      log::warn(kTarget, "Could not read the stored custom endpoint configuration: {}", config.error().text());
    } else if (config->apiKey) {
      auto stored = write_secret(keychain, kCustomKeyAccount, *config->apiKey);
      if (stored) {
        TRY(write_custom_config_column(pool, *config));
        ++moved;
      } else {
        log::warn(kTarget, "Could not move the custom endpoint key into the credential store: {}",
                  stored.error().text());
      }
    }
  }
  if (moved > 0) log::info(kTarget, "Moved {} stored API keys into the credential store", moved);
  return moved;
}

}  // namespace quorvel::database
