// A custom OpenAI-compatible endpoint: kept as one JSON text in the
// customOpenAIConfig column of the settings row and answered to the settings
// page.
//
// apiKey is a credential: the record has no printer, the stored column text
// never carries it (it lives in the credential store), and messages about the
// record name the endpoint or the model only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::llm {

struct CustomOpenAIConfig {
  std::string endpoint;
  std::optional<std::string> apiKey;
  std::string model;
  std::optional<uint32_t> maxTokens;
  std::optional<float> temperature;
  std::optional<float> topP;
};

// The column text (or any stored copy); the position suffix is in its errors.
Result<CustomOpenAIConfig> custom_openai_config_from_json(std::string_view text);

// The six keys in order, null for no value, floats in their 32-bit form.
// This form carries apiKey: it is the reply to the application's own page.
void custom_openai_config_to_json(const CustomOpenAIConfig& config, std::string& out);
std::string custom_openai_config_to_json(const CustomOpenAIConfig& config);

// The text for the settings column: the same form with apiKey null.
std::string custom_openai_config_to_column_json(const CustomOpenAIConfig& config);

}  // namespace quorvel::llm
