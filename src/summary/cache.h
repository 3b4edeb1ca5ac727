// The summary result document stored in summary_processes.result, and the
// English first pass cached inside it. A later job whose inputs are
// unchanged and which only asks for another output language takes the
// cached English pass and goes straight to the translation.
//
//   auto source = build_summary_cache_source(transcript, prompt, id, template_fingerprint(t), ...);
//   auto english = lookup_cached_english_summary(previous_result, source, language, meeting_id);
//   ... run the processor ...
//   json::to_text(build_summary_result_json(final_md, english_md, source, language));
//
// Pure functions; the only side effect is the warning of the lookup
// (target "app_lib::summary::service").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"
#include "records/template_records.h"
#include "summary/summary_cache_records.h"

namespace quorvel::summary {

// FNV-1a 64 of the UTF-8 bytes as 16 lower-case hex digits, ':', and the
// length in bytes: "" gives "cbf29ce484222325:0".
std::string text_fingerprint(std::string_view text);

// The fingerprint of the skeleton, "\n---SECTION-INSTRUCTIONS---\n" and the
// section instructions: it changes with what the prompt shows of the
// template, not with its name or description.
std::string template_fingerprint(const Template& t);

// The two texts are fingerprinted, the rest copied. Endpoints lose their
// user-info and query, which may hold credentials.
SummaryCacheSource build_summary_cache_source(std::string_view transcript, std::string_view custom_prompt,
                                              std::string template_id, std::string template_fingerprint,
                                              uint64_t token_threshold, std::string model_provider,
                                              std::string model_name, std::optional<std::string> ollama_endpoint,
                                              std::optional<std::string> custom_openai_endpoint,
                                              std::optional<uint32_t> max_tokens, std::optional<float> temperature,
                                              std::optional<float> top_p);

// The cached English pass to reuse for a job with `source` and target
// `summary_language`, or nothing. Reused only for a supported non-English
// target that differs from the stored run's, with an equal source and a
// non-blank cached text. Fails only when `previous_result` is not JSON.
Result<std::optional<std::string>> read_english_summary_cache(std::string_view previous_result,
                                                              const SummaryCacheSource& source,
                                                              const std::optional<std::string>& summary_language);

// read_english_summary_cache over the previous result column (NULL: nothing);
// a result that is not JSON is logged once and gives nothing.
std::optional<std::string> lookup_cached_english_summary(const std::optional<std::string>& previous_result,
                                                         const SummaryCacheSource& source,
                                                         const std::optional<std::string>& summary_language,
                                                         std::string_view meeting_id);

// The final Markdown without a leading level-1 title line, as "markdown".
std::string strip_summary_title(std::string_view markdown);

// {"english_cache": {...}, "markdown": ...} as a generic (key-sorted) value.
json::Value build_summary_result_json(std::string_view final_markdown, std::string english_markdown,
                                      const SummaryCacheSource& source,
                                      const std::optional<std::string>& summary_language);

}  // namespace quorvel::summary
