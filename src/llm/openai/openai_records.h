// The OpenAI model list: the reply of its models endpoint, the chat-model
// filter and the entries the model picker receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"

namespace quorvel::llm::openai {

struct OpenAIApiModel {
  std::string id;
  std::string object;
  std::string owned_by;
};

struct OpenAIApiResponse {
  std::vector<OpenAIApiModel> data;
};

constexpr auto json_record(json::Tag<OpenAIApiModel>) {
  using T = OpenAIApiModel;
  return json::record("OpenAIApiModel", json::field("id", &T::id), json::field("object", &T::object),
                      json::field("owned_by", &T::owned_by));
}
constexpr auto json_record(json::Tag<OpenAIApiResponse>) {
  return json::record("OpenAIApiResponse", json::field("data", &OpenAIApiResponse::data));
}

Result<OpenAIApiResponse> openai_api_response_from_json(std::string_view body);

struct OpenAIModelEntry {
  std::string id;
  friend bool operator==(const OpenAIModelEntry&, const OpenAIModelEntry&) = default;
};

constexpr auto json_record(json::Tag<OpenAIModelEntry>) {
  return json::record("OpenAIModelEntry", json::field("id", &OpenAIModelEntry::id));
}

// A chat model: the lower-cased id begins with a chat prefix and names no
// embedding, speech, image or completion-only family.
bool is_openai_chat_model(std::string_view id);
std::vector<OpenAIModelEntry> filter_openai_models(std::vector<OpenAIApiModel> models);

void openai_model_entry_to_json(const OpenAIModelEntry& entry, std::string& out);
std::string openai_model_entries_to_json(const std::vector<OpenAIModelEntry>& entries);

}  // namespace quorvel::llm::openai
