// The settings page's commands: the summary model and its keys, the
// transcription provider and its keys, and the one custom OpenAI-compatible
// endpoint with its connection test. Logs go to "app_lib::api::api"; no log
// line or error text carries a key, and endpoints are logged without their
// user-info and query.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "database/manager.h"
#include "framework/app.h"
#include "json/record.h"
#include "json/value.h"
#include "records/custom_openai_config.h"
#include "records/meeting_data_records.h"

namespace quorvel::api {

using SettingsState = std::shared_ptr<database::AppState>;
using OptText = std::optional<std::string>;

// ---- summary model ----

// Null when the settings table is empty. A provider with a key column of its
// own answers "" for a key never saved; one without (the cloud service, the
// built-in engine, an endpoint without key) answers null.
Result<json::Prewritten> api_get_model_config(SettingsState state, OptText auth_token);
// The provider is checked first and the key written before the row, so a
// refused provider or a failed key write leaves everything as it was.
Result<json::Value> api_save_model_config(SettingsState state, std::string provider, std::string model,
                                          std::string whisper_model, OptText api_key, OptText ollama_endpoint,
                                          OptText auth_token);
Result<std::string> api_get_api_key(SettingsState state, std::string provider, OptText auth_token);

// ---- transcription ----

Result<json::Prewritten> api_get_transcript_config(SettingsState state, OptText auth_token);
Result<json::Value> api_save_transcript_config(SettingsState state, std::string provider, std::string model,
                                               OptText api_key, OptText auth_token);
Result<std::string> api_get_transcript_api_key(SettingsState state, std::string provider, OptText auth_token);

// ---- custom OpenAI-compatible endpoint ----

// The stored record with its key (the page shows it), or null.
Result<json::Prewritten> api_get_custom_openai_config(SettingsState state);
Result<json::Value> api_save_custom_openai_config(SettingsState state, std::string endpoint, OptText api_key,
                                                  std::string model, std::optional<int32_t> max_tokens,
                                                  std::optional<float> temperature, std::optional<float> top_p);

struct ConnectionTestSettings {
  // The whole exchange, from connecting until the body is read.
  std::chrono::milliseconds limit = std::chrono::seconds(30);
};

// One five-token chat request to {endpoint}/chat/completions; success when
// the first choice carries a message with content or reasoning_content.
Result<json::Value> api_test_custom_openai_connection(framework::AppHandle app, std::string endpoint, OptText api_key,
                                                      std::string model);
Result<json::Value> test_custom_openai_connection(std::string_view endpoint, const OptText& api_key,
                                                  std::string_view model, const ConnectionTestSettings& settings);

}  // namespace quorvel::api
