// The language model that polishing and meeting inference use: the one the
// user chose for summaries, read afresh from the settings row on every run,
// and the answer both give when they cannot run.
//
//   auto config = summary::load_summary_model_config(pool);
//   if (!config) return summary::unavailable_result("no_model_configured", config.error());
//   if (auto refused = summary::complete_vorlis_pairing(*config, app, summary::kPolishUnpairedDetail))
//     return *refused;
//   auto reply = llm::generate_llm_completion(summary::completion_request(*config, system, user, dir));
//
// Keys and the device credential come from the credential store and go only
// into the record (and so into the chat call); no error text or log line of
// this module carries one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "database/pool.h"
#include "framework/app.h"
#include "json/value.h"
#include "llm/client.h"
#include "platform/keychain.h"

namespace quorvel::summary {

struct SummaryModelConfig {
  std::string model{};    // trimmed, never empty
  std::string api_key{};  // empty for providers that use none
  std::optional<std::string> ollama_endpoint{};  // Ollama only, as stored
  // CustomOpenAI and AzureOpenAI: the stored endpoint; Vorlis: the paired base URL.
  std::optional<std::string> endpoint{};
  // From the stored custom configuration (CustomOpenAI and AzureOpenAI only).
  std::optional<uint32_t> max_tokens{};
  std::optional<float> temperature{};
  std::optional<float> top_p{};
  llm::LLMProvider provider = llm::LLMProvider::OpenAI;
};

// The first settings row's provider and model (Unicode-trimmed), the key of
// the six key-reading providers (only their exact lower-case texts, and only
// while a row with id '1' exists), Ollama's endpoint, or the custom endpoint
// configuration. Reads no pairing: for Vorlis the key and endpoint stay empty
// until complete_vorlis_pairing. Errors are the user-facing texts, e.g.
// "no summary model configured" or "API key not found for openai".
Result<SummaryModelConfig> load_summary_model_config(const database::Pool& pool,
                                                     platform::Keychain& keychain = platform::default_keychain());

// {"detail","reason","status":"unavailable"}, written in that key order.
json::Value unavailable_result(std::string_view reason, std::string_view detail);

inline constexpr std::string_view kEmptyTranscriptReason = "empty_transcript";
inline constexpr std::string_view kEmptyTranscriptDetail = "this meeting has no transcript segments";
inline constexpr std::string_view kNoModelConfiguredReason = "no_model_configured";
inline constexpr std::string_view kNotPairedReason = "not_paired";
inline constexpr std::string_view kProviderErrorReason = "provider_error";

// The callers' sentences for a device that is not paired.
inline constexpr std::string_view kPolishUnpairedDetail = "pair this device with Vorlis to enable transcript polish";
inline constexpr std::string_view kInferenceUnpairedDetail = "pair this device with Vorlis to enable summaries";

// For a Vorlis selection: puts the pairing's credential and base URL into the
// record, or answers "not_paired" with `unpaired_detail` (no pairing) or the
// pairing read's error text. Any other provider passes unchanged (none).
std::optional<json::Value> complete_vorlis_pairing(SummaryModelConfig& config, const framework::AppHandle& app,
                                                   std::string_view unpaired_detail,
                                                   platform::Keychain& keychain = platform::default_keychain());

// The chat request for one exchange with the selected model.
llm::LlmCompletionRequest completion_request(const SummaryModelConfig& config, std::string system_prompt,
                                             std::string user_prompt,
                                             std::optional<std::filesystem::path> app_data_dir);

// The chat client settings the application manages, else the defaults.
llm::LlmClientSettings managed_llm_client_settings(const framework::AppHandle& app);

// The application data folder, or none when it cannot be determined (only
// the built-in model needs it).
std::optional<std::filesystem::path> optional_app_data_dir(const framework::AppHandle& app);

}  // namespace quorvel::summary
