// The OpenRouter model list: the reply of its models endpoint and the entries
// the model picker receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"

namespace quorvel::llm::openrouter {

// The nested provider part of a model. Both the part and its length can be absent, so a reader has
// to test the two levels in turn.
struct TopProvider {
  std::optional<uint32_t> context_length;
};

// Prices stay text from the reply to the entry; nothing here converts them to numbers, so no
// digits are lost to rounding.
struct Pricing {
  std::optional<std::string> prompt;
  std::optional<std::string> completion;
};

// One model as the service describes it. Only the id is a plain value; the optionals keep "not
// given" apart from an empty text or a zero until map_openrouter_models settles what the picker
// sees.
struct OpenRouterApiModel {
  std::string id;
  std::optional<std::string> name;
  std::optional<uint32_t> context_length;
  std::optional<TopProvider> top_provider;  // defaulted: may end the array form
  std::optional<Pricing> pricing;           // defaulted likewise
};

struct OpenRouterResponse {
  std::vector<OpenRouterApiModel> data;
};

// The json_record overloads stand in the namespace of their types, where argument-dependent lookup
// on json::Tag can find them.
constexpr auto json_record(json::Tag<TopProvider>) {
  return json::record("TopProvider", json::field("context_length", &TopProvider::context_length));
}
constexpr auto json_record(json::Tag<Pricing>) {
  return json::record("Pricing", json::field("prompt", &Pricing::prompt),
                      json::field("completion", &Pricing::completion));
}
// The two defaulted fields come last, after those declared with json::field; keep that order when
// adding one.
constexpr auto json_record(json::Tag<OpenRouterApiModel>) {
  using T = OpenRouterApiModel;
  return json::record("OpenRouterApiModel", json::field("id", &T::id), json::field("name", &T::name),
                      json::field("context_length", &T::context_length),
                      json::defaulted("top_provider", &T::top_provider),
                      json::defaulted("pricing", &T::pricing));
}
constexpr auto json_record(json::Tag<OpenRouterResponse>) {
  return json::record("OpenRouterResponse", json::field("data", &OpenRouterResponse::data));
}

Result<OpenRouterResponse> openrouter_response_from_json(std::string_view body);

// The flat form for the picker. The name is a plain string because the mapping fills in a
// substitute, while the length and the prices can still be unset.
struct OpenRouterModelEntry {
  std::string id;
  std::string name;
  std::optional<uint32_t> context_length;
  std::optional<std::string> prompt_price;
  std::optional<std::string> completion_price;
  // Compares every member: an unset length differs from 0, and the prices "0.1" and "0.10" differ
  // because they are texts.
  friend bool operator==(const OpenRouterModelEntry&, const OpenRouterModelEntry&) = default;
};

// The JSON keys are these literals, so renaming a member does not change what the picker receives,
// but changing a literal does.
constexpr auto json_record(json::Tag<OpenRouterModelEntry>) {
  using T = OpenRouterModelEntry;
  return json::record("OpenRouterModelEntry", json::field("id", &T::id), json::field("name", &T::name),
                      json::field("context_length", &T::context_length),
                      json::field("prompt_price", &T::prompt_price),
                      json::field("completion_price", &T::completion_price));
}

// Every model passes; the top provider's context length wins over the
// model's own; a model without a name is "Unknown".
std::vector<OpenRouterModelEntry> map_openrouter_models(std::vector<OpenRouterApiModel> models);

void openrouter_model_entry_to_json(const OpenRouterModelEntry& entry, std::string& out);
std::string openrouter_model_entries_to_json(const std::vector<OpenRouterModelEntry>& entries);

}  // namespace quorvel::llm::openrouter
