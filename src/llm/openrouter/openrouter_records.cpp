/*
 * Parses OpenRouter's reply, flattens each model's nested provider and pricing parts into one
 * entry, and writes entries as JSON.
 */
#include "llm/openrouter/openrouter_records.h"

namespace quorvel::llm::openrouter {

Result<OpenRouterResponse> openrouter_response_from_json(std::string_view body) {
  return json::from_text<OpenRouterResponse>(body);
}

std::vector<OpenRouterModelEntry> map_openrouter_models(std::vector<OpenRouterApiModel> models) {
  std::vector<OpenRouterModelEntry> entries;
  entries.reserve(models.size());
  for (auto& m : models) {
    OpenRouterModelEntry e;
    e.id = std::move(m.id);
    e.name = m.name ? std::move(*m.name) : std::string("Unknown");
    // The test is for presence, not for a non-zero value: a top provider with 8192 wins over a
    // model's 32768, and so would a 0. With neither present the length stays unset.
    if (m.top_provider && m.top_provider->context_length) e.context_length = m.top_provider->context_length;
    else e.context_length = m.context_length;
    // Without pricing both prices stay unset, which differs from a price of "0".
    if (m.pricing) {
      e.prompt_price = std::move(m.pricing->prompt);
      e.completion_price = std::move(m.pricing->completion);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

void openrouter_model_entry_to_json(const OpenRouterModelEntry& entry, std::string& out) {
  json::Writer w(out);
  json::write(w, entry);
}

std::string openrouter_model_entries_to_json(const std::vector<OpenRouterModelEntry>& entries) {
  return json::to_text(entries);
}

}  // namespace quorvel::llm::openrouter
