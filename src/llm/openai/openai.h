// get_openai_models: the OpenAI chat models for the model picker, fetched
// with the key the front end passes (see llm/cloud_model_list.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "llm/cloud_model_list.h"
#include "llm/openai/openai_records.h"

namespace quorvel::llm::openai {

std::vector<OpenAIModelEntry> openai_fallback_models();

std::vector<OpenAIModelEntry> get_openai_models(const std::optional<std::string>& api_key,
                                                const llm::ModelListSettings& settings = {});

}  // namespace quorvel::llm::openai
