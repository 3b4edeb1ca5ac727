/*
 * Turns the stored settings row into the record a chat request is built from.
 * load_summary_model_config fills in the provider, the model and what storage holds for that
 * provider; for Vorlis the caller must then run complete_vorlis_pairing before completion_request,
 * or the request carries neither the paired credential nor its base URL. A failed load is an error
 * string, whereas a refused pairing is a finished reply for the caller to return. Nothing is
 * cached between calls, so a changed setting takes effect on the next load.
 */
#include "summary/insight_model.h"

#include <utility>

#include <fmt/format.h>

#include "base/unicode.h"
#include "database/manager.h"
#include "database/models.h"
#include "database/repositories/setting.h"
#include "stt_engine/relay_config.h"

namespace quorvel::summary {
namespace {

// The key of a key-reading provider. Its text is compared exactly with the
// stored one, so a text such as "OpenAI" parses as the provider but names no
// key column. The repository answers from the credential store; the row with
// id '1' must still exist, as the key belongs to that row.
Result<std::string> lookup_api_key(const database::Pool& pool, platform::Keychain& keychain, llm::LLMProvider provider,
                                   const std::string& provider_text) {
  if (provider_text != llm::provider_row(provider).stored_text) return Errf("Invalid provider: {}", provider_text);
  auto failed = [&](const database::DbError& error) {
    return Errf("failed to retrieve API key for {}: {}", provider_text, error.text());
  };
  auto conn = pool.acquire();
  if (!conn) return failed(conn.error());
  auto row = (*conn)->query_optional<std::string>("SELECT id FROM settings WHERE id = '1' LIMIT 1");
  if (!row) return failed(row.error());
  if (!*row) return Errf("API key not found for {}", provider_text);
  auto key = database::get_api_key(pool, provider_text, keychain);
  if (!key) return failed(key.error());
  // An empty stored key counts as no key and gives the same text as the missing settings row
  // above, so a blank credential does not get into the record.
  if (!*key || (*key)->empty()) return Errf("API key not found for {}", provider_text);
  return std::move(**key);
}

}  // namespace

Result<SummaryModelConfig> load_summary_model_config(const database::Pool& pool, platform::Keychain& keychain) {
  std::optional<database::SettingsRow> row;
  {
    // The inner scope ends the connection's life before the key and endpoint lookups, which are
    // handed the pool themselves. Only the copied row outlives it.
    auto conn = pool.acquire();
    if (!conn) return Errf("could not read model settings: {}", conn.error().text());
    auto read = (*conn)->query_optional<database::SettingsRow>("SELECT * FROM settings LIMIT 1");
    if (!read) return Errf("could not read model settings: {}", read.error().text());
    row = std::move(*read);
  }
  if (!row) return Err("no summary model configured");
  const std::string provider_text(unicode::trim(row->provider));
  std::string model(unicode::trim(row->model));
  // A provider or model made only of whitespace is blank after trimming and is answered like a
  // missing row.
  if (provider_text.empty() || model.empty()) return Err("no summary model configured");

  SummaryModelConfig config;
  config.provider = TRY(llm::parse_llm_provider(provider_text));
  config.model = std::move(model);

  // A provider that matches none of these branches leaves with only its provider and model set.
  if (llm::reads_stored_api_key(config.provider)) {
    config.api_key = TRY(lookup_api_key(pool, keychain, config.provider, provider_text));
  } else if (config.provider == llm::LLMProvider::Ollama) {
    config.ollama_endpoint = std::move(row->ollamaEndpoint);
  } else if (config.provider == llm::LLMProvider::CustomOpenAI || config.provider == llm::LLMProvider::AzureOpenAI) {
    auto custom = database::get_custom_openai_config(pool, keychain);
    if (!custom) return Errf("failed to retrieve custom endpoint config: {}", custom.error().text());
    // The test before this one catches a failed read, this one a read that found nothing. Both
    // must pass before the record inside is used.
    if (!*custom) return Errf("{} provider selected but no endpoint/key configured", provider_text);
    config.endpoint = std::move((*custom)->endpoint);
    // A custom configuration may lack a key: api_key is then empty and the load succeeds, unlike
    // the key-reading providers, where a missing key is an error.
    config.api_key = std::move((*custom)->apiKey).value_or("");
    config.max_tokens = (*custom)->maxTokens;
    config.temperature = (*custom)->temperature;
    config.top_p = (*custom)->topP;
  }
  return config;
}

json::Value unavailable_result(std::string_view reason, std::string_view detail) {
  return json::Object{{"detail", json::Value(detail)}, {"reason", json::Value(reason)}, {"status", "unavailable"}};
}

// An engaged result means stop and return it; nullopt means go on, both for other providers and
// after a completed pairing. The config is changed only on that last path, so a refusal leaves it
// as it was.
std::optional<json::Value> complete_vorlis_pairing(SummaryModelConfig& config, const framework::AppHandle& app,
                                                   std::string_view unpaired_detail, platform::Keychain& keychain) {
  if (config.provider != llm::LLMProvider::Vorlis) return std::nullopt;
  auto pairing = stt_engine::load_relay_config(app, keychain);
  if (!pairing) return unavailable_result(kNotPairedReason, pairing.error());
  if (!*pairing) return unavailable_result(kNotPairedReason, unpaired_detail);
  config.api_key = std::move((*pairing)->credential);
  config.endpoint = std::move((*pairing)->base_url);
  return std::nullopt;
}

// The configuration is copied, not moved, so one record can serve several requests, as the batches
// of a polish run need. The prompts and the folder are moved in.
llm::LlmCompletionRequest completion_request(const SummaryModelConfig& config, std::string system_prompt,
                                             std::string user_prompt,
                                             std::optional<std::filesystem::path> app_data_dir) {
  return {.provider = config.provider,
          .model = config.model,
          .api_key = config.api_key,
          .system_prompt = std::move(system_prompt),
          .user_prompt = std::move(user_prompt),
          .ollama_endpoint = config.ollama_endpoint,
          .endpoint = config.endpoint,
          .max_tokens = config.max_tokens,
          .temperature = config.temperature,
          .top_p = config.top_p,
          .app_data_dir = std::move(app_data_dir)};
}

llm::LlmClientSettings managed_llm_client_settings(const framework::AppHandle& app) {
  if (auto managed = app.try_state<llm::LlmClientSettings>()) return *managed;
  return {};
}

// The reason for a missing folder is dropped, so callers go on without one instead of failing.
std::optional<std::filesystem::path> optional_app_data_dir(const framework::AppHandle& app) {
  auto folder = database::app_data_dir(app);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

}  // namespace quorvel::summary
