// The Anthropic model list: the reply of its models endpoint, the filter, the
// built-in fallback entries and the entries the model picker receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"

namespace quorvel::llm::anthropic {

struct AnthropicApiModel {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> created_at;
};

struct AnthropicApiResponse {
  std::vector<AnthropicApiModel> data;
};

constexpr auto json_record(json::Tag<AnthropicApiModel>) {
  using T = AnthropicApiModel;
  return json::record("AnthropicApiModel", json::field("id", &T::id),
                      json::field("display_name", &T::display_name), json::field("created_at", &T::created_at));
}
constexpr auto json_record(json::Tag<AnthropicApiResponse>) {
  return json::record("AnthropicApiResponse", json::field("data", &AnthropicApiResponse::data));
}

Result<AnthropicApiResponse> anthropic_api_response_from_json(std::string_view body);

struct AnthropicModelEntry {
  std::string id;
  std::optional<std::string> display_name;
  friend bool operator==(const AnthropicModelEntry&, const AnthropicModelEntry&) = default;
};

constexpr auto json_record(json::Tag<AnthropicModelEntry>) {
  using T = AnthropicModelEntry;
  return json::record("AnthropicModelEntry", json::field("id", &T::id),
                      json::field("display_name", &T::display_name));
}

// Keeps the models whose id, lower-cased, begins with "claude-"; the id is
// kept as sent.
std::vector<AnthropicModelEntry> filter_anthropic_models(std::vector<AnthropicApiModel> models);
// The list answered when the provider's own list cannot be used.
std::vector<AnthropicModelEntry> collect_anthropic_model_entries();

void anthropic_model_entry_to_json(const AnthropicModelEntry& entry, std::string& out);
std::string anthropic_model_entries_to_json(const std::vector<AnthropicModelEntry>& entries);

}  // namespace quorvel::llm::anthropic
