/*
 * Parses the models reply, keeps the ids that look like chat models and writes the resulting
 * entries as JSON. The choice rests on the id text alone; `object` and `owned_by` are not
 * consulted.
 */
#include "llm/openai/openai_records.h"

#include <array>

#include "base/unicode.h"

namespace quorvel::llm::openai {

Result<OpenAIApiResponse> openai_api_response_from_json(std::string_view body) {
  return json::from_text<OpenAIApiResponse>(body);
}

bool is_openai_chat_model(std::string_view id) {
  static constexpr std::array<std::string_view, 5> kPrefixes = {"gpt-", "o1-", "o3-", "o4-", "chatgpt-"};
  static constexpr std::array<std::string_view, 9> kExcluded = {
      "embedding", "tts", "whisper", "dall-e", "babbage", "davinci", "instruct", "realtime", "audio"};
  // Both tables are lower case, so the id must be lowered before comparing.
  std::string lower = unicode::to_lower(id);
  bool prefixed = false;
  for (auto p : kPrefixes) prefixed = prefixed || lower.starts_with(p);
  if (!prefixed) return false;
  for (auto word : kExcluded) {
    // An excluded word counts anywhere in the id: "gpt-4o-realtime-preview" has a chat prefix but
    // is refused for "realtime".
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

std::vector<OpenAIModelEntry> filter_openai_models(std::vector<OpenAIApiModel> models) {
  std::vector<OpenAIModelEntry> entries;
  for (auto& m : models) {
    // The id is tested before it is moved; order and duplicates stay.
    if (is_openai_chat_model(m.id)) entries.push_back({std::move(m.id)});
  }
  return entries;
}

void openai_model_entry_to_json(const OpenAIModelEntry& entry, std::string& out) {
  json::Writer w(out);
  json::write(w, entry);
}

std::string openai_model_entries_to_json(const std::vector<OpenAIModelEntry>& entries) {
  return json::to_text(entries);
}

}  // namespace quorvel::llm::openai
