/*
 * Hands the shared cloud model lister a provider record with Groq's URL, auth header, parser and
 * fallback, together with a cache that lasts as long as the process.
 */
#include "llm/groq/groq.h"

namespace quorvel::llm::groq {
namespace {

constexpr std::string_view kGroqTarget = "app_lib::groq::groq";

// One object for the whole process, so repeated get_groq_models calls hand the lister the same
// cache.
llm::ModelListCache<GroqModelEntry> GROQ_MODELS_CACHE;

}  // namespace

std::vector<GroqModelEntry> groq_fallback_models() { return {{"llama-3.3-70b-versatile", std::nullopt}}; }

std::vector<GroqModelEntry> get_groq_models(const std::optional<std::string>& api_key,
                                            const llm::ModelListSettings& settings) {
  llm::CloudModelProvider<GroqModelEntry> provider{
      .target = kGroqTarget,
      .word = "Groq",
      .url = settings.addresses.base_url(LLMProvider::Groq) + "/openai/v1/models",
      .headers =
          [](std::string_view key) {
            return net::Headers{{"Authorization", "Bearer " + std::string(key)}};
          },
      .parse = [](std::string_view body) -> Result<std::vector<GroqModelEntry>> {
        // TRY leaves the lambda with the decoding error, so the filter only sees a decoded reply.
        auto reply = TRY(groq_api_response_from_json(body));
        return filter_groq_models(std::move(reply.data));
      },
      .fallback = groq_fallback_models,
  };
  return llm::list_cloud_models(provider, GROQ_MODELS_CACHE, api_key, settings);
}

}  // namespace quorvel::llm::groq
