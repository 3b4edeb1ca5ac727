/*
 * Keeps the model and transcription settings in row '1' of two tables and the API keys in the
 * system's credential store. A provider's text is first looked up to find where its key belongs:
 * nowhere, in a key column, or inside the custom configuration's JSON. Key reads ask the store
 * first or fall back to a value still in the database, which they move across. The sweeps at the
 * end do the same for whole tables, or just erase the keys from a separate file. When a key moves,
 * the store must accept it before its cell is cleared, or a failure would lose it.
 */
#include "database/repositories/setting.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "json/json.h"

namespace quorvel::database {

namespace {

constexpr std::string_view kSettingTarget = "app_lib::database::repositories::setting";
// The account for the key inside the configuration's JSON. Reading, saving and sweeping must use
// this same text, or a key stored by one is not found by another.
constexpr std::string_view kCustomKeyAccount = "settings.customOpenAIConfig.apiKey";

using KeySlot = ProviderKeyKind;

// Where one provider's key is kept. The column is put into SQL as a name, so the slot has to be
// checked before it is used.
struct ProviderKey {
  std::string_view provider;
  KeySlot slot;
  std::string_view column;  // only for KeySlot::Column
};

// The transcription providers: a closed set of their own, apart from the
// language-model providers' table.
constexpr std::array kTranscriptKeys = {
    ProviderKey{"groq", KeySlot::Column, "groqApiKey"},
    ProviderKey{"openai", KeySlot::Column, "openaiApiKey"},
    ProviderKey{"deepgram", KeySlot::Column, "deepgramApiKey"},
    ProviderKey{"elevenLabs", KeySlot::Column, "elevenLabsApiKey"},
    ProviderKey{"localWhisper", KeySlot::Column, "whisperApiKey"},
    ProviderKey{"parakeet", KeySlot::None, {}},
};

DbError invalid_provider(std::string_view provider) {
  return DbError::invalid_data(quorvel::format("Invalid provider: {}", provider));
}

// A summary provider by the stored text of its row, compared exactly.
DbResult<ProviderKey> summary_key(std::string_view provider) {
  const llm::ProviderRow* row = llm::provider_by_stored_text(provider);
  if (row == nullptr) return DbErr(invalid_provider(provider));
  return ProviderKey{row->stored_text, row->key_slot, row->key_column};
}

DbResult<ProviderKey> transcript_key(std::string_view provider) {
  for (const auto& entry : kTranscriptKeys) {
    // The comparison is exact: "elevenLabs" is found and "elevenlabs" is refused.
    if (entry.provider == provider) return entry;
  }
  return DbErr(invalid_provider(provider));
}

// The names come from the tables above, never from a caller.
std::string account_of(std::string_view table, std::string_view column) {
  // The table in the name keeps equal column names apart: Groq's transcription key is stored under
  // transcript_settings.groqApiKey. After a column is renamed, keys stored under its former name
  // would no longer be found.
  return quorvel::format("{}.{}", table, column);
}

DbError store_error(const platform::KeychainError& error) {
  return DbError::other(quorvel::format("Failed to access the credential store: {}", error.message()));
}

DbResult<std::optional<std::string>> read_secret(platform::Keychain& keychain, std::string_view account) {
  auto secret = keychain.get(kCredentialService, account);
  if (secret) return std::optional<std::string>(std::move(*secret));
  // A missing entry is an answer, not an error. Other failures are passed on, so that a store that
  // cannot be read is not taken for one without a key.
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
  // Removing what is not there counts as done, so a removal can be repeated.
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
      quorvel::format("SELECT \"{}\" FROM {} WHERE id = '1' LIMIT 1", column, table)));
  if (!value) return std::optional<std::string>{};
  return std::move(*value);
}

// Freed space is zeroed, so the old value does not linger in the file.
DbResult<void> clear_key_column(const Pool& pool, std::string_view table, std::string_view column) {
  auto conn = TRY(pool.acquire());
  TRY(conn->execute_batch("PRAGMA secure_delete = ON"));
  TRY(conn->execute(quorvel::format("UPDATE {} SET \"{}\" = NULL WHERE id = '1'", table, column)));
  return {};
}

// A key column's value from the store, moving one still held in the clear.
DbResult<std::optional<std::string>> read_key(const Pool& pool, platform::Keychain& keychain,
                                              std::string_view table, std::string_view column) {
  const std::string account = account_of(table, column);
  // The store wins over the column. Only when it has no entry is the column read, and the column
  // is cleared only once the store took the value. If the store refuses it, the caller still gets
  // the key and the next read tries again. Each helper returns its connection before the next
  // takes one, so a pool of one is enough.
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

DbResult<llm::CustomOpenAIConfig> parse_custom_config(std::string_view text) {
  auto config = llm::custom_openai_config_from_json(text);
  if (!config) return DbErr(DbError::invalid_data("Invalid JSON in customOpenAIConfig: " + config.error()));
  return std::move(*config);
}

DbResult<void> write_custom_config_column(const Pool& pool, const llm::CustomOpenAIConfig& config) {
  auto conn = TRY(pool.acquire());
  TRY(conn->execute_batch("PRAGMA secure_delete = ON"));
  // The provider, model and whisperModel values serve only a row that does not exist yet. On an
  // existing row just customOpenAIConfig changes, so saving a configuration does not switch the
  // chosen provider.
  TRY(
      conn->execute("INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig)\n"
                    "VALUES ('1', 'custom-openai', $1, 'large-v3', $2)\n"
                    "ON CONFLICT(id) DO UPDATE SET\n"
                    "customOpenAIConfig = excluded.customOpenAIConfig",
                    config.model, llm::custom_openai_config_to_column_json(config)));
  return {};
}

}  // namespace

DbResult<std::optional<SettingsRow>> get_model_config(const Pool& pool) {
  auto conn = TRY(pool.acquire());
  // The comparison is 1 for row '1' and 0 for the others, so descending order puts that row first
  // and another row is used only in its absence. An empty table gives none.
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
  // A save replaces all four values: without an endpoint, NULL overwrites the stored one. The key
  // columns are not named and so keep what they hold.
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
  // An existing row '1' is left as it is, and the call succeeds either way, so defaults can be
  // offered repeatedly without undoing a user's choice.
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

DbResult<ProviderKeyKind> summary_provider_key_kind(std::string_view provider) {
  return TRY(summary_key(provider)).slot;
}

DbResult<ProviderKeyKind> transcript_provider_key_kind(std::string_view provider) {
  return TRY(transcript_key(provider)).slot;
}

DbResult<std::optional<std::string>> get_api_key(const Pool& pool, std::string_view provider,
                                                 platform::Keychain& keychain) {
  const ProviderKey key = TRY(summary_key(provider));
  switch (key.slot) {
    case KeySlot::None: return std::optional<std::string>{};
    case KeySlot::CustomConfig: {
      // This provider's key comes with its configuration, so without a stored configuration there
      // is no key to return.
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
  const ProviderKey key = TRY(summary_key(provider));
  // A provider without a key accepts the call and stores nothing; the given text is dropped.
  if (key.slot == KeySlot::None) return {};
  if (key.slot == KeySlot::CustomConfig) {
    return DbErr(DbError::invalid_data(quorvel::format(
        "{} provider should use save_custom_openai_config() instead of save_api_key()", provider)));
  }
  // The store comes first: if it refuses the key, the row is not touched and the caller gets the
  // error.
  TRY(write_secret(keychain, account_of("settings", key.column), api_key));
  // The row still comes into being here; the column only ever holds NULL.
  auto conn = TRY(pool.acquire());
  // Both {0} marks take the column name. A new row gets the default provider and models written
  // here; an existing row keeps its own and only has this column set to NULL, which removes a key
  // still held there in the clear.
  TRY(conn->execute(quorvel::format("INSERT INTO settings (id, provider, model, whisperModel, \"{0}\")\n"
                                    "VALUES ('1', 'openai', 'gpt-4o-2024-11-20', 'large-v3', NULL)\n"
                                    "ON CONFLICT(id) DO UPDATE SET\n"
                                    "\"{0}\" = NULL",
                                    key.column)));
  return {};
}

DbResult<std::optional<std::string>> get_transcript_api_key(const Pool& pool, std::string_view provider,
                                                            platform::Keychain& keychain) {
  const ProviderKey key = TRY(transcript_key(provider));
  if (key.slot == KeySlot::None) return std::optional<std::string>{};
  return read_key(pool, keychain, "transcript_settings", key.column);
}

DbResult<void> save_transcript_api_key(const Pool& pool, std::string_view provider, std::string_view api_key,
                                       platform::Keychain& keychain) {
  const ProviderKey key = TRY(transcript_key(provider));
  // The transcription table has only Column and None entries, so no case for the custom
  // configuration is needed.
  if (key.slot == KeySlot::None) return {};
  TRY(write_secret(keychain, account_of("transcript_settings", key.column), api_key));
  auto conn = TRY(pool.acquire());
  TRY(conn->execute(quorvel::format("INSERT INTO transcript_settings (id, provider, model, \"{0}\")\n"
                                    "VALUES ('1', 'parakeet', 'parakeet-tdt-0.6b-v3-int8', NULL)\n"
                                    "ON CONFLICT(id) DO UPDATE SET\n"
                                    "\"{0}\" = NULL",
                                    key.column)));
  return {};
}

DbResult<std::optional<llm::CustomOpenAIConfig>> get_custom_openai_config(const Pool& pool,
                                                                          platform::Keychain& keychain) {
  auto text = TRY(read_custom_config_column(pool));
  if (!text) return std::optional<llm::CustomOpenAIConfig>{};
  auto config = TRY(parse_custom_config(*text));
  if (config.apiKey) {
    // Written by an older version in the clear: move it now.
    if (write_secret(keychain, kCustomKeyAccount, *config.apiKey)) TRY(write_custom_config_column(pool, config));
    return std::optional<llm::CustomOpenAIConfig>(std::move(config));
  }
  config.apiKey = TRY(read_secret(keychain, kCustomKeyAccount));
  return std::optional<llm::CustomOpenAIConfig>(std::move(config));
}

DbResult<void> save_custom_openai_config(const Pool& pool, const llm::CustomOpenAIConfig& config,
                                         platform::Keychain& keychain) {
  // A configuration without a key means that the stored key should go, not that it is kept. Both
  // store steps come before the column is written, so a store failure leaves the saved
  // configuration unchanged.
  if (config.apiKey) {
    TRY(write_secret(keychain, kCustomKeyAccount, *config.apiKey));
  } else {
    TRY(remove_secret(keychain, kCustomKeyAccount));
  }
  return write_custom_config_column(pool, config);
}

namespace {

// One filled cell of a key column.
struct KeyCell {
  int64_t rowid;
  std::string type;                 // SQLite's storage class
  std::optional<std::string> text;  // the value when it is text
  bool read_first;                  // in the row the program reads
  static DbResult<KeyCell> from_row(const Row& row) {
    // The positions follow the SELECT list in filled_cells; the two have to change together.
    return KeyCell{TRY(row.get_at<int64_t>(0)), TRY(row.get_at<std::string>(1)),
                   TRY(row.get_at<std::optional<std::string>>(2)), TRY(row.get_at<bool>(3))};
  }
};

// The names come from the tables of this file, never from a caller.
DbResult<std::vector<KeyCell>> filled_cells(Connection& conn, std::string_view table, std::string_view column) {
  // The subquery picks the row that settings are read from: row '1', or else the lowest rowid.
  // With id '1' at rowid 5 and another row at rowid 2, rowid 5 comes first and alone has
  // read_first set. If that row's cell is NULL, it is filtered out and no returned cell has the
  // mark. Values that are not text come back as NULL with their type, so they can be reported
  // without being read.
  return conn.query_all<KeyCell>(quorvel::format(
      "SELECT rowid, typeof(\"{0}\"), CASE typeof(\"{0}\") WHEN 'text' THEN \"{0}\" END,\n"
      "rowid = (SELECT rowid FROM {1} ORDER BY (id = '1') DESC, rowid LIMIT 1)\n"
      "FROM {1} WHERE \"{0}\" IS NOT NULL ORDER BY (id = '1') DESC, rowid",
      column, table));
}

DbResult<void> set_cell(Connection& conn, std::string_view table, std::string_view column, int64_t rowid,
                        const std::optional<std::string>& value) {
  TRY(conn.execute(quorvel::format("UPDATE {} SET \"{}\" = $1 WHERE rowid = $2", table, column), value, rowid));
  return {};
}

// Stores a key found in the clear. The row the program reads sets the key;
// any other row only fills a key the store lacks. False when the store
// took nothing and had nothing (logged).
bool store_found_key(platform::Keychain& keychain, std::string_view account, const std::string& key, bool read_first) {
  // For a lesser row, a key already in the store is enough: true then means that the cell may be
  // cleared, though its own value is not kept. If the store cannot be read, the write is still
  // tried, and its result decides.
  if (!read_first) {
    auto existing = read_secret(keychain, account);
    if (existing && *existing) return true;
  }
  if (auto stored = write_secret(keychain, account, key); !stored) {
    log::warn(kSettingTarget, "Could not move the stored {} into the credential store: {}", account,
              stored.error().text());
    return false;
  }
  return true;
}

void log_cleared(std::string_view table, std::string_view column, std::string_view why) {
  log::warn(kSettingTarget, "Cleared the stored {}.{}: {}", table, column, why);
}

// Drops what freed pages and the log may still hold of cleared keys.
void compact(Connection& conn) {
  // VACUUM rebuilds the file without its free pages. In WAL mode that rebuild goes through the
  // log, so the log is folded in and cut to zero length afterwards, not before. A failure in
  // either step is only logged, since the cells themselves are already cleared.
  if (auto vacuumed = conn.execute_batch("VACUUM"); !vacuumed) {
    log::warn(kSettingTarget, "Could not compact the database after clearing API keys: {}", vacuumed.error().text());
  }
  if (auto folded = conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); !folded) {
    log::warn(kSettingTarget, "Could not truncate the database log after clearing API keys: {}", folded.error().text());
  }
}

// The customOpenAIConfig cells: `take_key` decides for a found apiKey
// whether it may leave the cell. Answers the cells changed.
template <class TakeKey>
DbResult<size_t> sweep_custom_configs(Connection& conn, TakeKey take_key) {
  size_t changed = 0;
  for (const auto& cell : TRY(filled_cells(conn, "settings", "customOpenAIConfig"))) {
    if (!cell.text) {
      log_cleared("settings", "customOpenAIConfig", quorvel::format("it holds a {} value, not text", cell.type));
      TRY(set_cell(conn, "settings", "customOpenAIConfig", cell.rowid, std::nullopt));
      ++changed;
      continue;
    }
    // The parser's message may quote the text, so it is not logged.
    auto config = llm::custom_openai_config_from_json(*cell.text);
    // Two failures are told apart here: text that is not JSON is kept and left out of the count,
    // while JSON that does not make a configuration is cleared below.
    if (!config && !json::parse(*cell.text)) {
      // Not JSON at all: no key can be told apart in it. It stays, and each
      // read reports it ("Invalid JSON in customOpenAIConfig").
      log::warn(kSettingTarget, "Kept the stored settings.customOpenAIConfig: Invalid JSON in customOpenAIConfig");
      continue;
    }
    if (!config) {
      log_cleared("settings", "customOpenAIConfig", "it is no valid configuration");
      TRY(set_cell(conn, "settings", "customOpenAIConfig", cell.rowid, std::nullopt));
      ++changed;
      continue;
    }
    // A cell without a key needs no rewriting, and one whose key take_key refuses keeps it for a
    // later run.
    if (!config->apiKey || !take_key(*config->apiKey, cell.read_first)) continue;
    TRY(set_cell(conn, "settings", "customOpenAIConfig", cell.rowid,
                 llm::custom_openai_config_to_column_json(*config)));
    ++changed;
  }
  return changed;
}

// Every key column, by its table: the language-model providers' in settings,
// the transcription providers' in transcript_settings.
struct KeyColumns {
  std::string_view table;
  std::vector<std::string_view> columns;
};
std::array<KeyColumns, 2> key_columns() {
  // Only Column slots are gathered, so each name can go straight into SQL. The custom
  // configuration is left to sweep_custom_configs, which has to look inside its JSON.
  KeyColumns settings{"settings", {}};
  for (const llm::ProviderRow& row : llm::kProviders)
    if (row.key_slot == KeySlot::Column) settings.columns.push_back(row.key_column);
  KeyColumns transcript{"transcript_settings", {}};
  for (const ProviderKey& key : kTranscriptKeys)
    if (key.slot == KeySlot::Column) transcript.columns.push_back(key.column);
  return {std::move(settings), std::move(transcript)};
}

}  // namespace

DbResult<size_t> move_plaintext_secrets(const Pool& pool, platform::Keychain& keychain) {
  auto conn = TRY(pool.acquire());
  TRY(conn->execute_batch("PRAGMA secure_delete = ON"));
  size_t moved = 0;
  size_t changed = 0;
  for (const auto& [table, columns] : key_columns()) {
    for (std::string_view column : columns) {
      const std::string account = account_of(table, column);
      for (const auto& cell : TRY(filled_cells(*conn, table, column))) {
        // A value that is not text cannot be a usable key, so it is cleared without counting as
        // moved. A key the store refused skips the clearing and stays. With one text key stored
        // and one blob in the column, moved is 1 and changed is 2. A key dropped because the store
        // already had one also counts as moved.
        if (!cell.text) {
          log_cleared(table, column, quorvel::format("it holds a {} value, not text", cell.type));
        } else if (!store_found_key(keychain, account, *cell.text, cell.read_first)) {
          continue;
        } else {
          ++moved;
        }
        TRY(set_cell(*conn, table, column, cell.rowid, std::nullopt));
        ++changed;
      }
    }
  }
  changed += TRY(sweep_custom_configs(*conn, [&](const std::string& key, bool read_first) {
    if (!store_found_key(keychain, kCustomKeyAccount, key, read_first)) return false;
    ++moved;
    return true;
  }));
  // Decided by changed and not by moved, because cells cleared without a move leave freed space
  // behind as well.
  if (changed > 0) compact(*conn);
  if (moved > 0) log::info(kSettingTarget, "Moved {} stored API keys into the credential store", moved);
  return moved;
}

DbResult<size_t> clear_plaintext_secrets(const std::filesystem::path& file) {
  ConnectOptions options;
  options.foreign_keys = false;
  auto conn = TRY(Connection::open(file.native(), options));
  TRY(conn->execute_batch("PRAGMA secure_delete = ON"));
  size_t changed = 0;
  bool has_config = false;
  for (const auto& [table, columns] : key_columns()) {
    // A missing table gives no rows here, not an error, so a file that lacks a table or some of
    // its columns is handled by skipping them.
    auto present =
        TRY(conn->query_all<std::string>(quorvel::format("SELECT name FROM pragma_table_info('{}')", table)));
    for (std::string_view column : columns) {
      if (std::find(present.begin(), present.end(), column) == present.end()) continue;
      // The condition keeps the count to filled cells, so a file without keys is not compacted for
      // nothing.
      changed +=
          TRY(conn->execute(quorvel::format("UPDATE {0} SET \"{1}\" = NULL WHERE \"{1}\" IS NOT NULL", table, column)));
    }
    if (table == "settings") {
      // The id column is required too, because filled_cells sorts by it and would fail without it.
      has_config = std::find(present.begin(), present.end(), "customOpenAIConfig") != present.end() &&
                   std::find(present.begin(), present.end(), "id") != present.end();
    }
  }
  // No store is involved: take_key agrees to each key found, so keys are dropped from the
  // configurations and not saved elsewhere.
  if (has_config) changed += TRY(sweep_custom_configs(*conn, [](const std::string&, bool) { return true; }));
  if (changed > 0) compact(*conn);
  return changed;
}

}  // namespace quorvel::database
