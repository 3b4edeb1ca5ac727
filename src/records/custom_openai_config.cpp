#include "records/custom_openai_config.h"

#include "json/record.h"

namespace quorvel::llm {

// Kept out of the header on purpose: only the functions below write this
// record, so no other code gets a generic way to print its key.
constexpr auto json_record(json::Tag<CustomOpenAIConfig>) {
  using T = CustomOpenAIConfig;
  return json::record("CustomOpenAIConfig", json::field("endpoint", &T::endpoint), json::field("apiKey", &T::apiKey),
                      json::field("model", &T::model), json::field("maxTokens", &T::maxTokens),
                      json::field("temperature", &T::temperature), json::field("topP", &T::topP));
}

Result<CustomOpenAIConfig> custom_openai_config_from_json(std::string_view text) {
  return json::from_text<CustomOpenAIConfig>(text);
}

void custom_openai_config_to_json(const CustomOpenAIConfig& config, std::string& out) {
  json::Writer w(out);
  json::write(w, config);
}

std::string custom_openai_config_to_json(const CustomOpenAIConfig& config) {
  std::string out;
  custom_openai_config_to_json(config, out);
  return out;
}

std::string custom_openai_config_to_column_json(const CustomOpenAIConfig& config) {
  CustomOpenAIConfig stored = config;
  stored.apiKey.reset();  // the key lives in the credential store
  return custom_openai_config_to_json(stored);
}

}  // namespace quorvel::llm
