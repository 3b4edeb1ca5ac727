// get_groq_models: the Groq chat models for the model picker, fetched with
// the key the front end passes (see llm/cloud_model_list.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "llm/cloud_model_list.h"
#include "llm/groq/groq_records.h"

namespace quorvel::llm::groq {

std::vector<GroqModelEntry> groq_fallback_models();

std::vector<GroqModelEntry> get_groq_models(const std::optional<std::string>& api_key,
                                            const llm::ModelListSettings& settings = {});

}  // namespace quorvel::llm::groq
