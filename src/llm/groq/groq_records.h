// The Groq model list: the reply of its models endpoint, the chat-model
// filter and the entries the model picker receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"

namespace quorvel::llm::groq {

// Same keys as the OpenAI model, but in this order and owned_by optional.
struct GroqApiModel {
  std::string id;
  std::optional<std::string> owned_by;
  std::string object;
};

struct GroqApiResponse {
  std::vector<GroqApiModel> data;
};

constexpr auto json_record(json::Tag<GroqApiModel>) {
  using T = GroqApiModel;
  return json::record("GroqApiModel", json::field("id", &T::id), json::field("owned_by", &T::owned_by),
                      json::field("object", &T::object));
}
constexpr auto json_record(json::Tag<GroqApiResponse>) {
  return json::record("GroqApiResponse", json::field("data", &GroqApiResponse::data));
}

Result<GroqApiResponse> groq_api_response_from_json(std::string_view body);

struct GroqModelEntry {
  std::string id;
  std::optional<std::string> owned_by;
  friend bool operator==(const GroqModelEntry&, const GroqModelEntry&) = default;
};

constexpr auto json_record(json::Tag<GroqModelEntry>) {
  using T = GroqModelEntry;
  return json::record("GroqModelEntry", json::field("id", &T::id), json::field("owned_by", &T::owned_by));
}

// A chat model: the lower-cased id names no speech, embedding, guard or
// tool-use model.
bool is_groq_chat_model(std::string_view id);
std::vector<GroqModelEntry> filter_groq_models(std::vector<GroqApiModel> models);

void groq_model_entry_to_json(const GroqModelEntry& entry, std::string& out);
std::string groq_model_entries_to_json(const std::vector<GroqModelEntry>& entries);

}  // namespace quorvel::llm::groq
