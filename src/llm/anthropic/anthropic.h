// get_anthropic_models: the Claude models for the model picker, fetched with
// the key the front end passes (see llm/cloud_model_list.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "llm/anthropic/anthropic_records.h"
#include "llm/cloud_model_list.h"

namespace quorvel::llm::anthropic {

std::vector<AnthropicModelEntry> anthropic_fallback_models();

std::vector<AnthropicModelEntry> get_anthropic_models(const std::optional<std::string>& api_key,
                                                      const llm::ModelListSettings& settings = {});

}  // namespace quorvel::llm::anthropic
