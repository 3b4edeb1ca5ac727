// The two single-row configuration tables: settings (summary provider,
// model, speech model, endpoints) and transcript_settings (transcription
// provider and model). Both rows have the id '1'.
//
// API keys live in the credential store (service "ai.vindrel.quorvel",
// account "<table>.<column>", and "settings.customOpenAIConfig.apiKey" for
// the custom endpoint); the key columns and the apiKey inside
// customOpenAIConfig hold NULL. A key still found in the clear in a column
// is moved into the store when read and by move_plaintext_secrets.
//
// Provider names map to their key through closed tables, the summary
// providers' being the language-model provider table (records/llm_providers.h)
// by its stored texts; an unknown name fails with "Invalid provider: <name>"
// before any statement. No function
// here puts a key into a log line or an error text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/models.h"
#include "database/pool.h"
#include "platform/keychain.h"
#include "records/custom_openai_config.h"
#include "records/llm_providers.h"

namespace quorvel::database {

inline constexpr std::string_view kCredentialService = "ai.vindrel.quorvel";

// Row '1', or the first row when there is no row '1'. The key fields are
// what the columns hold (NULL); read keys with get_api_key.
DbResult<std::optional<SettingsRow>> get_model_config(const Pool& pool);
DbResult<std::optional<TranscriptSettingsRow>> get_transcript_config(const Pool& pool);

// Writes provider, model, whisperModel and ollamaEndpoint of row '1' (an
// absent endpoint stores NULL); keys and the custom endpoint stay.
DbResult<void> save_model_config(const Pool& pool, std::string_view provider, std::string_view model,
                                 std::string_view whisper_model, const std::optional<std::string>& ollama_endpoint);
DbResult<void> save_transcript_config(const Pool& pool, std::string_view provider, std::string_view model);

// The same writes for a row '1' that does not exist yet; an existing row,
// and so the user's choices, stay as they are.
DbResult<void> save_default_model_config(const Pool& pool, std::string_view provider, std::string_view model,
                                         std::string_view whisper_model);
DbResult<void> save_default_transcript_config(const Pool& pool, std::string_view provider, std::string_view model);

// Where a provider's key is kept (a transcription provider's in a column or
// nowhere); "Invalid provider: <name>" for a name the table does not know.
// Lets a command refuse a provider before it writes.
using ProviderKeyKind = llm::KeySlot;
DbResult<ProviderKeyKind> summary_provider_key_kind(std::string_view provider);
DbResult<ProviderKeyKind> transcript_provider_key_kind(std::string_view provider);

DbResult<std::optional<std::string>> get_api_key(const Pool& pool, std::string_view provider,
                                                 platform::Keychain& keychain = platform::default_keychain());
DbResult<void> save_api_key(const Pool& pool, std::string_view provider, std::string_view api_key,
                            platform::Keychain& keychain = platform::default_keychain());

DbResult<std::optional<std::string>> get_transcript_api_key(
    const Pool& pool, std::string_view provider, platform::Keychain& keychain = platform::default_keychain());
DbResult<void> save_transcript_api_key(const Pool& pool, std::string_view provider, std::string_view api_key,
                                       platform::Keychain& keychain = platform::default_keychain());

// The stored configuration with its apiKey from the credential store.
DbResult<std::optional<llm::CustomOpenAIConfig>> get_custom_openai_config(
    const Pool& pool, platform::Keychain& keychain = platform::default_keychain());
DbResult<void> save_custom_openai_config(const Pool& pool, const llm::CustomOpenAIConfig& config,
                                         platform::Keychain& keychain = platform::default_keychain());

// Moves every key found in the clear, in every row of both tables, into the
// credential store and sets its cell to NULL. The row the program reads
// (id '1', else the first) gives the stored key; another row's key is
// stored only where the store has none. A key the store does not take
// stays where it is; a value that is no text is cleared. Both are logged by
// their column, never with the value. When anything was cleared the file
// is vacuumed and its log truncated with secure_delete on, so that no free
// page or old page image keeps a key. Answers the keys moved.
DbResult<size_t> move_plaintext_secrets(const Pool& pool,
                                        platform::Keychain& keychain = platform::default_keychain());

// Clears every key column, and the apiKey inside customOpenAIConfig, in
// every row of a database file whose keys were moved already (the legacy
// copy a database was made from), then compacts it the same way. Tables
// and columns the file lacks are skipped. Answers the cells cleared.
DbResult<size_t> clear_plaintext_secrets(const std::filesystem::path& file);

}  // namespace quorvel::database
