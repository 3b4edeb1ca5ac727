/*
 * Decodes the Groq model list, narrows it to chat models by words in their ids and writes the
 * resulting entries as JSON.
 */
#include "llm/groq/groq_records.h"

#include <array>

#include "base/unicode.h"

namespace quorvel::llm::groq {

Result<GroqApiResponse> groq_api_response_from_json(std::string_view body) {
  return json::from_text<GroqApiResponse>(body);
}

bool is_groq_chat_model(std::string_view id) {
  static constexpr std::array<std::string_view, 4> kExcluded = {"whisper", "embed", "guard", "tool-use"};
  std::string lower = unicode::to_lower(id);
  for (auto word : kExcluded) {
    // A hit anywhere in the id excludes it: "Whisper-Large" becomes "whisper-large" and is
    // dropped, while an empty id passes.
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

std::vector<GroqModelEntry> filter_groq_models(std::vector<GroqApiModel> models) {
  std::vector<GroqModelEntry> entries;
  for (auto& m : models) {
    // The list is taken by value, so its strings can be moved out; the reply's order is kept.
    if (is_groq_chat_model(m.id)) entries.push_back({std::move(m.id), std::move(m.owned_by)});
  }
  return entries;
}

void groq_model_entry_to_json(const GroqModelEntry& entry, std::string& out) {
  json::Writer w(out);
  json::write(w, entry);
}

std::string groq_model_entries_to_json(const std::vector<GroqModelEntry>& entries) {
  return json::to_text(entries);
}

}  // namespace quorvel::llm::groq
