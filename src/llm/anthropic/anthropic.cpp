/*
 * Answers the Claude model list by handing the provider's address, headers, decoding and fallback
 * to the shared list_cloud_models routine, which consults the process-wide slot held here and
 * turns a failed fetch into the built-in list.
 */
#include "llm/anthropic/anthropic.h"

namespace quorvel::llm::anthropic {
namespace {

constexpr std::string_view kAnthropicTarget = "app_lib::anthropic::anthropic";

llm::ModelListCache<AnthropicModelEntry> ANTHROPIC_MODELS_CACHE;

}  // namespace

std::vector<AnthropicModelEntry> anthropic_fallback_models() { return collect_anthropic_model_entries(); }

std::vector<AnthropicModelEntry> get_anthropic_models(const std::optional<std::string>& api_key,
                                                      const llm::ModelListSettings& settings) {
  llm::CloudModelProvider<AnthropicModelEntry> provider{
      .target = kAnthropicTarget,
      .word = "Anthropic",
      .url = settings.addresses.base_url(LLMProvider::Claude) + "/v1/models",
      .headers =
          [](std::string_view key) {
            return net::Headers{{"x-api-key", std::string(key)}, {"anthropic-version", "2023-06-01"}};
          },
      .parse = [](std::string_view body) -> Result<std::vector<AnthropicModelEntry>> {
        // A decoding error leaves through TRY, while a reply whose ids all fail the filter gives
        // an empty list; list_cloud_models answers both with the fallback.
        auto reply = TRY(anthropic_api_response_from_json(body));
        return filter_anthropic_models(std::move(reply.data));
      },
      .fallback = anthropic_fallback_models,
  };
  return llm::list_cloud_models(provider, ANTHROPIC_MODELS_CACHE, api_key, settings);
}

}  // namespace quorvel::llm::anthropic
