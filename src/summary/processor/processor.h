// The summary passes: one meeting's transcript into the template-shaped
// Markdown report.
//
//   auto result = summary::generate_summary_markdown(inputs, stop);
//   if (!result && result.error().find("cancelled") != std::string::npos) ...
//
// Pass 1 always writes English: a cached English report, one request, or,
// for long transcripts sent to a local model, one request per chunk, a
// combine request and the final request. Pass 2 translates into the target
// language or, for an English target, softly normalizes stray non-English
// prose (skipped when the transcript was detected as English).
//
// Requests go strictly one after another on the caller's thread, each with
// the caller's model settings and stop token unchanged. A stop ends the run
// with an error text containing "cancelled", which is how the summary job
// tells a cancellation from a failure. Logs under
// "app_lib::summary::processor".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "llm/client.h"
#include "records/template_records.h"

namespace quorvel::summary {

// Everything the summary job hands over for one run.
struct SummaryMarkdownInputs {
  // The job's HTTP client settings, the same for every request.
  llm::LlmClientSettings client{};
  llm::LLMProvider provider = llm::LLMProvider::OpenAI;
  std::string model_name{};
  // Empty for providers without one.
  std::string api_key{};
  std::string transcript{};
  // The user's extra context; empty when none.
  std::string custom_prompt{};
  // Only logged.
  std::string template_id{};
  Template summary_template{};
  // Estimated tokens at or above which a local model gets the chunked path.
  uint64_t token_threshold = 0;
  std::optional<std::string> ollama_endpoint{};
  std::optional<std::string> custom_endpoint{};
  std::optional<uint32_t> max_tokens{};
  std::optional<float> temperature{};
  std::optional<float> top_p{};
  std::optional<std::filesystem::path> app_data_dir{};
  // The summary language code chosen for this run.
  std::optional<std::string> target_language{};
  // The language code detected for the transcript.
  std::optional<std::string> detected_language{};
  // The English report of an earlier run with the same inputs, as stored.
  std::optional<std::string> cached_english_markdown{};
};

struct SummaryMarkdownResult {
  // The report in the target language.
  std::string markdown;
  // The English report for the English-summary cache.
  std::string english_markdown;
  // 1 for the cached and single-pass paths, else the chunks that succeeded.
  std::size_t chunk_count = 0;
  friend bool operator==(const SummaryMarkdownResult&, const SummaryMarkdownResult&) = default;
};

// The one chat request the passes make; generate_llm_completion in the
// product, a scripted double in tests.
using ChatCall = std::function<Result<std::string>(const llm::LlmCompletionRequest&, std::stop_token,
                                                   const llm::LlmClientSettings&)>;

// What the summary job calls: generate_summary_markdown, or a double.
using SummaryProcessor = std::function<Result<SummaryMarkdownResult>(const SummaryMarkdownInputs&, std::stop_token)>;

// A stop token that never fires stands for "no token".
Result<SummaryMarkdownResult> generate_summary_markdown(const SummaryMarkdownInputs& inputs, std::stop_token stop);
Result<SummaryMarkdownResult> generate_summary_markdown_with(const SummaryMarkdownInputs& inputs, std::stop_token stop,
                                                             const ChatCall& chat);

// ceil(characters x 0.35), characters being Unicode scalar values. A text
// that is not valid UTF-8 counts its bytes other than continuation bytes.
uint64_t estimate_summary_tokens(std::string_view text);

// The chunk size for a threshold: threshold - 300, and 0 for a threshold of
// 300 or less.
uint64_t summary_chunk_tokens(uint64_t threshold);

// One labelled request of pass 2: "Summary generation was cancelled" when the
// token has fired, else the chat call; its reply without think blocks, or
// "{label} failed: {error}".
Result<std::string> call_llm_cancellable(std::string_view label, const SummaryMarkdownInputs& inputs,
                                         std::string system_prompt, std::string user_prompt, std::stop_token stop,
                                         const ChatCall& chat);

}  // namespace quorvel::summary
