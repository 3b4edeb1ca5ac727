/*
 * Builds the stored summary document and decides when the English pass inside it can serve a later
 * job. build_summary_cache_source condenses a job's inputs into a record, and
 * build_summary_result_json stores that record beside the English text. On the next run the lookup
 * compares the stored record with a fresh one, so an input that affects the summary has to be part
 * of the record, or a stale text would be reused.
 */
#include "summary/cache.h"

#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "json/json.h"
#include "llm/ollama/ollama.h"
#include "summary/templates/loader.h"
#include "summary/text_helpers.h"

namespace quorvel::summary {
namespace {

constexpr std::string_view kCacheTarget = "app_lib::summary::service";

// Nothing comes back both for a missing language and for one that summary_language_name does not
// know; callers treat the two alike.
std::optional<std::string_view> target_language_name(const std::optional<std::string>& summary_language) {
  if (!summary_language) return std::nullopt;
  return summary_language_name(unicode::trim(*summary_language));
}

std::optional<std::string> without_credentials(std::optional<std::string> endpoint) {
  if (endpoint) *endpoint = llm::ollama::endpoint_for_display(*endpoint);
  return endpoint;
}

}  // namespace

std::string text_fingerprint(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  // Read as unsigned, so a byte of 0x80 or more is not sign-extended into the upper bits of the
  // hash.
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return quorvel::format("{:016x}:{}", hash, text.size());
}

std::string template_fingerprint(const Template& t) {
  // The separator line marks where the skeleton ends, so text moving from one part to the other
  // changes the fingerprint.
  return text_fingerprint(template_markdown_skeleton(t) + "\n---SECTION-INSTRUCTIONS---\n" +
                          template_section_instructions(t));
}

SummaryCacheSource build_summary_cache_source(std::string_view transcript, std::string_view custom_prompt,
                                              std::string template_id, std::string template_fingerprint,
                                              uint64_t token_threshold, std::string model_provider,
                                              std::string model_name, std::optional<std::string> ollama_endpoint,
                                              std::optional<std::string> custom_openai_endpoint,
                                              std::optional<uint32_t> max_tokens, std::optional<float> temperature,
                                              std::optional<float> top_p) {
  // The values are matched to the members by position, so this order must follow the declaration
  // of SummaryCacheSource. Several neighbours share a type, and a swap would still compile.
  return SummaryCacheSource{text_fingerprint(transcript),
                            text_fingerprint(custom_prompt),
                            std::move(template_id),
                            std::move(template_fingerprint),
                            token_threshold,
                            std::move(model_provider),
                            std::move(model_name),
                            without_credentials(std::move(ollama_endpoint)),
                            without_credentials(std::move(custom_openai_endpoint)),
                            max_tokens,
                            temperature,
                            top_p};
}

Result<std::optional<std::string>> read_english_summary_cache(std::string_view previous_result,
                                                              const SummaryCacheSource& source,
                                                              const std::optional<std::string>& summary_language) {
  const auto name = target_language_name(summary_language);
  // Tested before parsing: without a supported non-English target, even a previous result that is
  // not JSON gives nothing rather than an error.
  if (!name || *name == "English") return std::nullopt;
  const json::Value parsed = TRY(json::parse(previous_result));
  const json::Value* member = parsed.find("english_cache");
  if (!member) return std::nullopt;
  auto cache = english_summary_cache_from_value(*member);
  // An entry that cannot be read as a cache record counts as no cache, not as a failure.
  if (!cache) return std::nullopt;
  // Float members compare as numbers: a NaN never matches.
  if (!(cache->source == source)) return std::nullopt;
  // Asking for the same language again gives no reuse: stored "French" and target "French" runs
  // the English pass anew, while stored "German" and target "French" reuses it. A stored run
  // without an output language also passes this test.
  if (cache->output_language == *name) return std::nullopt;
  if (unicode::is_blank(cache->markdown)) return std::nullopt;
  return std::move(cache->markdown);
}

std::optional<std::string> lookup_cached_english_summary(const std::optional<std::string>& previous_result,
                                                         const SummaryCacheSource& source,
                                                         const std::optional<std::string>& summary_language,
                                                         std::string_view meeting_id) {
  if (!previous_result) return std::nullopt;
  auto cached = read_english_summary_cache(*previous_result, source, summary_language);
  // A broken previous result must not stop the new job, so the error ends here as a warning.
  if (!cached) {
    log::warn(kCacheTarget, "Cached summary result for meeting_id={} is not valid JSON ({}); ignoring cache.",
              meeting_id, cached.error());
    return std::nullopt;
  }
  return std::move(*cached);
}

std::string strip_summary_title(std::string_view markdown) {
  const std::string_view rest = unicode::trim_start(markdown);
  // Only a single "#" followed by a space counts as a title: "# Title\n\nBody" becomes "Body",
  // while "## Part" stays. Without a title the original text is returned, leading whitespace
  // included; a title with no line after it leaves an empty string.
  if (!rest.starts_with("# ")) return std::string(markdown);
  const std::size_t line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return {};
  return std::string(unicode::trim_start(rest.substr(line_end + 1)));
}

json::Value build_summary_result_json(std::string_view final_markdown, std::string english_markdown,
                                      const SummaryCacheSource& source,
                                      const std::optional<std::string>& summary_language) {
  std::optional<std::string> output_language;
  // Stays unset when the language is missing or unsupported. The resolved name is stored, since
  // read_english_summary_cache compares it with a name resolved the same way.
  if (auto name = target_language_name(summary_language)) output_language.emplace(*name);
  EnglishSummaryCache cache{std::move(english_markdown), source, std::move(output_language)};
  // Only the final text loses its title; the cached English text is stored as it was passed in.
  return json::Object{{"english_cache", english_summary_cache_to_value(cache)},
                      {"markdown", strip_summary_title(final_markdown)}};
}

}  // namespace quorvel::summary
