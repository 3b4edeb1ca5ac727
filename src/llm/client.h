// The one path by which the background jobs get text from a language model.
//
//   auto provider = TRY(llm::parse_llm_provider(settings.provider));
//   auto text = TRY(llm::generate_llm_completion(
//       {.provider = provider, .model = settings.model, .api_key = key,
//        .system_prompt = system, .user_prompt = user}, stop));
//
// One call sends at most one request (nothing is retried, streamed or
// cached): an OpenAI-style chat-completions request, an Anthropic messages
// request for Claude, the built-in engine, or the cloud service's summarize
// tool for Vorlis. The caller's stop token abandons the call until the reply
// head has arrived; the body is then always read. Keys and credentials are
// never logged nor put into an error text; log lines name the provider and
// the model only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/provider_addresses.h"
#include "net/http.h"
#include "records/llm_providers.h"

namespace quorvel::llm {

// The stored provider text, lower-cased in full (ICU) and compared whole,
// nothing trimmed, with each row's stored text and aliases
// (records/llm_providers.h), the first equal one deciding. Otherwise fails
// with "Unsupported LLM provider: {}" and the text as given.
Result<LLMProvider> parse_llm_provider(std::string_view text);

// "OpenAI", "Claude", ..., "Built-in AI", "Custom OpenAI", "Azure OpenAI".
std::string_view display_name(LLMProvider provider);
// The variant's own name: "OpenAI", ..., "BuiltInAI", "CustomOpenAI".
std::string_view plain_name(LLMProvider provider);

// The cloud providers whose API key the jobs read from its settings column
// (the others need none, or keep it with their own endpoint configuration).
bool reads_stored_api_key(LLMProvider provider);

using net::limit_text;

inline constexpr std::chrono::milliseconds kChatRequestTimeout = std::chrono::seconds(300);
inline constexpr std::chrono::milliseconds kVorlisSummarizeTimeout = std::chrono::seconds(300);

struct LlmClientSettings {
  config::ProviderAddresses addresses = config::provider_addresses();
  // The whole exchange of one chat request, connecting to the last byte.
  std::chrono::milliseconds chat_timeout = kChatRequestTimeout;
  // The same for one call of the cloud summarize tool.
  std::chrono::milliseconds vorlis_timeout = kVorlisSummarizeTimeout;
  // The largest reply body taken from a provider.
  std::optional<std::uint64_t> max_reply_body = net::kDefaultMaxReplyBody;
};

struct LlmCompletionRequest {
  LLMProvider provider = LLMProvider::OpenAI;
  // As the provider knows it; for BuiltInAI the built-in model's name.
  std::string model{};
  // May be empty; for Vorlis the device credential.
  std::string api_key{};
  std::string system_prompt{};
  std::string user_prompt{};
  // Ollama only, taken verbatim; none means the default endpoint.
  std::optional<std::string> ollama_endpoint{};
  // CustomOpenAI: the endpoint; AzureOpenAI: the deployment base address;
  // Vorlis: the cloud service's base address (none: the device is not paired).
  std::optional<std::string> endpoint{};
  // Sent for CustomOpenAI and AzureOpenAI only.
  std::optional<uint32_t> max_tokens{};
  // Sent for CustomOpenAI, AzureOpenAI and Vorlis only.
  std::optional<float> temperature{};
  // Sent for CustomOpenAI and AzureOpenAI only.
  std::optional<float> top_p{};
  // Required by BuiltInAI, ignored otherwise.
  std::optional<std::filesystem::path> app_data_dir{};
};

// The reply text (trimmed on the HTTP routes; a blank reply answers ""), or
// an error text. A stop token that has already fired fails the call with
// "Summary generation was cancelled" before anything else is looked at.
Result<std::string> generate_llm_completion(const LlmCompletionRequest& request, std::stop_token stop = {},
                                            const LlmClientSettings& settings = {});

// The cloud service's summarize tool: POST {base}/api/tools/summarize with
// the credential in x-vorlis-key and {"args":{"system","temperature"?,"user"}}.
// The credential goes only to https, or plain http on a loopback host. A 401
// or 403 fails the call with its own text and changes no stored state.
Result<std::string> summarize_with_vorlis(std::string_view base_url, std::string_view device_credential,
                                          std::string_view system_prompt, std::string_view user_prompt,
                                          std::optional<float> temperature, std::stop_token stop = {},
                                          std::chrono::milliseconds timeout = kVorlisSummarizeTimeout,
                                          std::optional<std::uint64_t> max_reply_body = net::kDefaultMaxReplyBody);

}  // namespace quorvel::llm
