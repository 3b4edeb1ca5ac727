// The cached English first-pass summary and the description of what it was
// made from. Both live as a JSON value under "english_cache" in the summary
// result document, so they are built as values (sorted keys, 32-bit floats
// widened) and decoded from values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"

namespace quorvel::summary {

struct SummaryCacheSource {
  std::string transcript_fingerprint;
  std::string custom_prompt_fingerprint;
  std::string template_id;
  std::string template_fingerprint;
  uint64_t token_threshold = 0;
  std::string model_provider;
  std::string model_name;
  std::optional<std::string> ollama_endpoint;
  std::optional<std::string> custom_openai_endpoint;
  std::optional<uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  // Equal on all twelve fields; a cache serves a run only with an equal source.
  friend bool operator==(const SummaryCacheSource&, const SummaryCacheSource&) = default;
};

struct EnglishSummaryCache {
  std::string markdown;
  SummaryCacheSource source;
  // The English name of the language the final summary was made in ("German").
  std::optional<std::string> output_language;
  friend bool operator==(const EnglishSummaryCache&, const EnglishSummaryCache&) = default;
};

constexpr auto json_record(json::Tag<SummaryCacheSource>) {
  using T = SummaryCacheSource;
  return json::record("SummaryCacheSource",
                      json::field("transcript_fingerprint", &T::transcript_fingerprint),
                      json::field("custom_prompt_fingerprint", &T::custom_prompt_fingerprint),
                      json::field("template_id", &T::template_id),
                      json::field("template_fingerprint", &T::template_fingerprint),
                      json::field("token_threshold", &T::token_threshold),
                      json::field("model_provider", &T::model_provider),
                      json::field("model_name", &T::model_name),
                      json::field("ollama_endpoint", &T::ollama_endpoint),
                      json::field("custom_openai_endpoint", &T::custom_openai_endpoint),
                      json::field("max_tokens", &T::max_tokens),
                      json::field("temperature", &T::temperature),
                      json::field("top_p", &T::top_p));
}

constexpr auto json_record(json::Tag<EnglishSummaryCache>) {
  using T = EnglishSummaryCache;
  return json::record("EnglishSummaryCache", json::field("markdown", &T::markdown),
                      json::field("source", &T::source), json::field("output_language", &T::output_language));
}

json::Value summary_cache_source_to_value(const SummaryCacheSource& source);
json::Value english_summary_cache_to_value(const EnglishSummaryCache& cache);

// An object by key or an array by position; any other value fails.
Result<SummaryCacheSource> summary_cache_source_from_value(const json::Value& value);
Result<EnglishSummaryCache> english_summary_cache_from_value(const json::Value& value);

}  // namespace quorvel::summary
