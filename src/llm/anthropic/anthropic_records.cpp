/*
 * Turns the models endpoint's reply into picker entries, holds the fixed list used in its place,
 * and writes entries out as JSON.
 */
#include "llm/anthropic/anthropic_records.h"

#include "base/unicode.h"

namespace quorvel::llm::anthropic {

Result<AnthropicApiResponse> anthropic_api_response_from_json(std::string_view body) {
  return json::from_text<AnthropicApiResponse>(body);
}

// Taken by value so that each kept id and name can be moved out. Order and duplicates stay as
// received; no match gives an empty vector, which list_cloud_models replaces with the fallback.
std::vector<AnthropicModelEntry> filter_anthropic_models(std::vector<AnthropicApiModel> models) {
  std::vector<AnthropicModelEntry> entries;
  for (auto& m : models) {
    if (unicode::to_lower(m.id).starts_with("claude-")) {
      entries.push_back({std::move(m.id), std::move(m.display_name)});
    }
  }
  return entries;
}

std::vector<AnthropicModelEntry> collect_anthropic_model_entries() {
  return {
      {"claude-sonnet-4-5-20250929", "Claude 4.5 Sonnet"},
      {"claude-haiku-4-5-20251001", "Claude 4.5 Haiku"},
      {"claude-opus-4-1-20250805", "Claude 4.1 Opus"},
      {"claude-sonnet-4-20250514", "Claude 4 Sonnet"},
  };
}

void anthropic_model_entry_to_json(const AnthropicModelEntry& entry, std::string& out) {
  json::Writer w(out);
  json::write(w, entry);
}

std::string anthropic_model_entries_to_json(const std::vector<AnthropicModelEntry>& entries) {
  return json::to_text(entries);
}

}  // namespace quorvel::llm::anthropic
