/*
 * Lists OpenAI's chat models by describing the service to the shared cloud lister: where to ask,
 * how to present the key, how to read the reply and which list to use as the fallback. The lister
 * gets the same namespace-level cache at every call, so fetched models can be shared between
 * callers. A reply is parsed and then filtered down to chat models.
 */
#include "llm/openai/openai.h"

#include <array>

namespace quorvel::llm::openai {
namespace {

constexpr std::string_view kOpenaiTarget = "app_lib::openai::openai";

llm::ModelListCache<OpenAIModelEntry> OPENAI_MODELS_CACHE;

// Two ids carry a capital P, as they always have in this list.
constexpr std::array<std::string_view, 23> kFallbackIds = {
    "gpt-5",
    "gpt-5-mini",
    "gpt-4o",
    "gpt-4.1",
    "gpt-4-turbo",
    "gpt-3.5-turbo",
    "gpt-4o-2024-11-20",
    "gpt-4o-2024-08-06",
    "gpt-4o-mini-2024-07-18",
    "gpt-4.1-2025-04-14",
    "gpt-4.1-nano-2025-04-14",
    "gpt-4.1-mini-2025-04-14",
    "o4-mini-2025-04-16",
    "o3-2025-04-16",
    "o3-mini-2025-01-31",
    "o1-2024-12-17",
    "o1-mini-2024-09-12",
    "gpt-4-turbo-2024-04-09",
    "gpt-4-0125-Preview",
    "gpt-4-vision-preview",
    "gpt-4-1106-Preview",
    "gpt-3.5-turbo-0125",
    "gpt-3.5-turbo-1106",
};

}  // namespace

std::vector<OpenAIModelEntry> openai_fallback_models() {
  std::vector<OpenAIModelEntry> entries;
  entries.reserve(kFallbackIds.size());
  // These ids do not pass through filter_openai_models, so an id added to the table appears
  // exactly as written, capitals included.
  for (auto id : kFallbackIds) entries.push_back({std::string(id)});
  return entries;
}

std::vector<OpenAIModelEntry> get_openai_models(const std::optional<std::string>& api_key,
                                                const llm::ModelListSettings& settings) {
  llm::CloudModelProvider<OpenAIModelEntry> provider{
      .target = kOpenaiTarget,
      .word = "OpenAI",
      .url = settings.addresses.base_url(LLMProvider::OpenAI) + "/v1/models",
      .headers =
          [](std::string_view key) {
            // Builds an owned string, so the header does not depend on the key's view staying
            // alive.
            return net::Headers{{"Authorization", "Bearer " + std::string(key)}};
          },
      .parse = [](std::string_view body) -> Result<std::vector<OpenAIModelEntry>> {
        // TRY hands a parse failure back as the lambda's own error, so the filter runs on complete
        // replies only.
        auto reply = TRY(openai_api_response_from_json(body));
        return filter_openai_models(std::move(reply.data));
      },
      .fallback = openai_fallback_models,
  };
  return llm::list_cloud_models(provider, OPENAI_MODELS_CACHE, api_key, settings);
}

}  // namespace quorvel::llm::openai
