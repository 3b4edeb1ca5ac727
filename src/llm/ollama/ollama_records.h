// An Ollama server's replies: the installed-model list (GET /api/tags) and
// one model's description (POST /api/show), and the entries that
// get_ollama_models answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"

namespace quorvel::llm::ollama {

struct OllamaApiModel {
  std::string name;
  std::string model;
  std::string modified_at;
  uint64_t size = 0;
};

struct OllamaApiResponse {
  std::vector<OllamaApiModel> models;
};

struct ModelDetails {
  std::string family;
  std::string parameter_size;
};

struct OllamaShowResponse {
  std::string modelfile;
  ModelDetails details;  // defaulted, never null
  // The model's metadata by key; looked up by keys formed from the family.
  std::map<std::string, json::Value, std::less<>> model_info;
};

constexpr auto json_record(json::Tag<OllamaApiModel>) {
  using T = OllamaApiModel;
  return json::record("OllamaApiModel", json::field("name", &T::name), json::field("model", &T::model),
                      json::field("modified_at", &T::modified_at), json::field("size", &T::size));
}
constexpr auto json_record(json::Tag<OllamaApiResponse>) {
  return json::record("OllamaApiResponse", json::field("models", &OllamaApiResponse::models));
}
constexpr auto json_record(json::Tag<ModelDetails>) {
  using T = ModelDetails;
  return json::record("ModelDetails", json::defaulted("family", &T::family),
                      json::defaulted("parameter_size", &T::parameter_size));
}
constexpr auto json_record(json::Tag<OllamaShowResponse>) {
  using T = OllamaShowResponse;
  return json::record("OllamaShowResponse", json::field("modelfile", &T::modelfile),
                      json::defaulted("details", &T::details), json::defaulted("model_info", &T::model_info));
}

Result<OllamaApiResponse> ollama_api_response_from_json(std::string_view body);
Result<OllamaShowResponse> ollama_show_response_from_json(std::string_view body);

struct OllamaModelEntry {
  std::string name;
  std::string id;
  std::string size;      // display text, see format_byte_size
  std::string modified;  // the server's text, unchanged
  friend bool operator==(const OllamaModelEntry&, const OllamaModelEntry&) = default;
};

constexpr auto json_record(json::Tag<OllamaModelEntry>) {
  using T = OllamaModelEntry;
  return json::record("OllamaModelEntry", json::field("name", &T::name), json::field("id", &T::id),
                      json::field("size", &T::size), json::field("modified", &T::modified));
}

// "{n} B" below 1024 (negative counts included), else the count in KB, MB or
// GB (units of 1024) with one decimal.
std::string format_byte_size(int64_t bytes);
std::string format_byte_size(uint64_t bytes);

std::vector<OllamaModelEntry> map_ollama_models(std::vector<OllamaApiModel> models);

void ollama_model_entry_to_json(const OllamaModelEntry& entry, std::string& out);
std::string ollama_model_entries_to_json(const std::vector<OllamaModelEntry>& entries);

}  // namespace quorvel::llm::ollama
