/*
 * Produces a meeting's Markdown summary through a series of chat calls. Pass 1 yields a report
 * from the transcript, which is first cut into chunks, summarised and recombined when a local
 * model would get too much text; a usable cached report replaces this pass. Pass 2 translates that
 * report, normalises its English or leaves it alone. Requests share the caller's inputs, and the
 * stop token goes with each one as well as being tested between steps. Failures come back as error
 * texts, except that a failed chunk is skipped.
 */
#include "summary/processor/processor.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "base/debug_quote.h"
#include "base/log.h"
#include "base/unicode.h"
#include "summary/processor/prompts.h"
#include "summary/templates/loader.h"
#include "summary/text_helpers.h"

namespace quorvel::summary {
namespace {

constexpr std::string_view kProcessorTarget = "app_lib::summary::processor";
constexpr std::string_view kCancelled = "Summary generation was cancelled";
constexpr std::string_view kNoChunks = "Multi-level summarization failed: No chunks were processed successfully.";
constexpr std::string_view kSeparator = "\n---\n";
constexpr uint64_t kChunkReserveTokens = 300;
constexpr uint64_t kChunkOverlapTokens = 100;

// Cancellation is recognised by the text alone, in lower case, so kCancelled must keep this word.
bool is_cancellation(const std::string& error) { return error.find("cancelled") != std::string::npos; }

bool is_local(llm::LLMProvider provider) {
  return provider == llm::LLMProvider::Ollama || provider == llm::LLMProvider::BuiltInAI;
}

// Every request carries the caller's model settings exactly; only the
// prompts differ.
llm::LlmCompletionRequest request_for(const SummaryMarkdownInputs& in, std::string system_prompt,
                                      std::string user_prompt) {
  // Designated initialisers must follow the declaration order of the request's fields, so a
  // reordering there has to be repeated here.
  return {.provider = in.provider,
          .model = in.model_name,
          .api_key = in.api_key,
          .system_prompt = std::move(system_prompt),
          .user_prompt = std::move(user_prompt),
          .ollama_endpoint = in.ollama_endpoint,
          .endpoint = in.custom_endpoint,
          .max_tokens = in.max_tokens,
          .temperature = in.temperature,
          .top_p = in.top_p,
          .app_data_dir = in.app_data_dir};
}

Result<std::string> send(const SummaryMarkdownInputs& in, std::string system_prompt, std::string user_prompt,
                         const std::stop_token& stop, const ChatCall& chat) {
  return chat(request_for(in, std::move(system_prompt), std::move(user_prompt)), stop, in.client);
}

// The cache stands in for pass 1 only when pass 2 is a translation.
bool cache_usable(const SummaryMarkdownInputs& in) {
  // A blank cached report counts as none, so pass 1 runs.
  if (!in.cached_english_markdown || unicode::trim(*in.cached_english_markdown).empty()) return false;
  if (!in.target_language) return false;
  // An unknown code has no name and makes the cache unusable, as an English target does; in both
  // cases the report is made anew from the transcript.
  auto name = summary_language_name(*in.target_language);
  return name && *name != "English";
}

// The count is of summaries that went into the text, not of chunks cut: 5 chunks with 2 failures
// give 3.
struct Pass1 {
  std::string source_text;
  std::size_t chunk_count = 0;
};

// The text the final report is filled from: the chunk summary, or the one
// combined from several.
Result<Pass1> summarize_chunks(const SummaryMarkdownInputs& in, const std::stop_token& stop, const ChatCall& chat) {
  // Neighbouring chunks are asked to share 100 tokens, so that a passage cut at a boundary keeps
  // some context.
  std::vector<std::string> chunks =
      chunk_text_by_tokens(in.transcript, summary_chunk_tokens(in.token_threshold), kChunkOverlapTokens);
  const std::size_t n = chunks.size();
  log::info(kProcessorTarget, "Split transcript into {} chunks", n);

  std::vector<std::string> summaries;
  // Counts from 1 for the log lines, hence the i - 1 when indexing.
  for (std::size_t i = 1; i <= n; ++i) {
    if (stop.stop_requested()) {
      log::info(kProcessorTarget, "Summary generation cancelled during chunk {}/{}", i, n);
      return Err(std::string(kCancelled));
    }
    log::info(kProcessorTarget, "Processing chunk {}/{}", i, n);
    auto reply = send(in, std::string(CHUNK_SYSTEM_PROMPT), chunk_user_prompt(chunks[i - 1]), stop, chat);
    if (reply) {
      summaries.push_back(std::move(*reply));
      log::info(kProcessorTarget, "✓ Chunk {}/{} processed successfully", i, n);
    } else if (is_cancellation(reply.error())) {
      // A cancelled call ends the run at once with its own error; otherwise the loop would treat
      // it as one more failed chunk and go on.
      return Err(std::move(reply.error()));
    } else {
      // The chunk is left out and the rest continue, so the combined text may lack its part of the
      // meeting.
      log::error(kProcessorTarget, "Failed processing chunk {}/{}: {}", i, n, reply.error());
    }
  }
  // Also reached when the transcript gave no chunks at all.
  if (summaries.empty()) return Err(std::string(kNoChunks));

  const std::size_t k = summaries.size();
  log::info(kProcessorTarget, "Successfully processed {} out of {} chunks", k, n);
  // A single surviving summary needs no combining call, even if several chunks were cut.
  if (k == 1) return Pass1{std::move(summaries.front()), 1};

  log::info(kProcessorTarget, "Combining {} chunk summaries into cohesive summary", k);
  std::size_t size = 0;
  // Reserves one separator more than the join uses: three summaries of 100 bytes reserve 315 and
  // fill 310.
  for (const auto& s : summaries) size += s.size() + kSeparator.size();
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < k; ++i) {
    if (i > 0) joined.append(kSeparator);
    joined.append(summaries[i]);
  }
  auto combined = send(in, std::string(COMBINE_SYSTEM_PROMPT), combine_user_prompt(joined), stop, chat);
  // Unlike a failed chunk, a failed combination ends the run, since no other text holds all the
  // summaries together.
  if (!combined) return Err(std::move(combined.error()));
  return Pass1{std::move(*combined), k};
}

Result<std::string> final_report(const SummaryMarkdownInputs& in, std::string_view source_text,
                                 const std::stop_token& stop, const ChatCall& chat) {
  log::info(kProcessorTarget, "Generating final markdown report with template: {}", in.template_id);
  std::string system_prompt = final_system_prompt(template_section_instructions(in.summary_template),
                                                  template_markdown_skeleton(in.summary_template));
  std::string user_prompt = final_user_prompt(source_text, in.custom_prompt);
  // Tested after the prompts are built and right before the request, so that a stop during
  // chunking does not start another model call.
  if (stop.stop_requested()) {
    log::info(kProcessorTarget, "Summary generation cancelled before final summary");
    return Err(std::string(kCancelled));
  }
  auto reply = send(in, std::move(system_prompt), std::move(user_prompt), stop, chat);
  if (!reply) return Err(std::move(reply.error()));
  // Reasoning blocks are removed here, before the report is translated, normalised or returned.
  std::string report = strip_think_blocks(*reply);
  log::info(kProcessorTarget, "Summary pass completed ({} chars)", report.size());
  return report;
}

}  // namespace

uint64_t estimate_summary_tokens(std::string_view text) {
  // Every character has one byte that is not a continuation byte; the
  // transcript is valid UTF-8 (it arrives as JSON text), so counting those
  // bytes counts its characters without decoding them.
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t chars = 0;
  std::size_t pos = 0;
  // Takes eight bytes at a time; memcpy permits the unaligned read, and byte order does not affect
  // the sum. Bits that the shift carries into a neighbouring byte land in its lowest bit, which
  // kHigh masks off. For "éééé" (C3 A9 four times) the four A9 bytes are marked, so 8 - 4 adds 4
  // characters.
  for (; pos + 8 <= text.size(); pos += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + pos, 8);
    // A continuation byte has its top bit set and the one below it clear.
    const uint64_t continuation = word & ~(word << 1) & kHigh;
    // One bit per byte moved to the bottom; the multiply sums them in the top byte.
    chars += 8 - static_cast<std::size_t>(((continuation >> 7) * 0x0101010101010101ULL) >> 56);
  }
  // The remaining bytes, at most seven, are tested singly by the same rule.
  for (; pos < text.size(); ++pos) chars += (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80 ? 1 : 0;
  // Estimates 0.35 tokens per character, rounded up: 10 characters give 3.5 and so 4, and an empty
  // text gives 0.
  return static_cast<uint64_t>(std::ceil(static_cast<double>(chars) * 0.35));
}

// Unsigned subtraction would wrap below 300 and send the whole transcript as
// one oversized chunk.
uint64_t summary_chunk_tokens(uint64_t threshold) {
  // A threshold of 4000 gives chunks of 3700 tokens; 300 or less gives 0.
  return threshold > kChunkReserveTokens ? threshold - kChunkReserveTokens : 0;
}

Result<std::string> call_llm_cancellable(std::string_view label, const SummaryMarkdownInputs& inputs,
                                         std::string system_prompt, std::string user_prompt, std::stop_token stop,
                                         const ChatCall& chat) {
  // A stop seen here returns the bare cancellation text; an error from the call itself gets the
  // label in front.
  if (stop.stop_requested()) return Err(std::string(kCancelled));
  auto reply = send(inputs, std::move(system_prompt), std::move(user_prompt), stop, chat);
  if (!reply) return Errf("{} failed: {}", label, reply.error());
  return strip_think_blocks(*reply);
}

Result<SummaryMarkdownResult> generate_summary_markdown(const SummaryMarkdownInputs& inputs, std::stop_token stop) {
  // Supplies the real chat call; the variant below takes any ChatCall, so the whole flow can run
  // without a model.
  return generate_summary_markdown_with(inputs, std::move(stop), llm::generate_llm_completion);
}

Result<SummaryMarkdownResult> generate_summary_markdown_with(const SummaryMarkdownInputs& in, std::stop_token stop,
                                                             const ChatCall& chat) {
  if (stop.stop_requested()) return Err(std::string(kCancelled));
  log::info(kProcessorTarget, "Starting summary generation with provider: {}, model: {}", llm::plain_name(in.provider),
            in.model_name);
  // Measures the transcript only, not the prompts around it.
  const uint64_t tokens = estimate_summary_tokens(in.transcript);
  log::info(kProcessorTarget, "Transcript length: {} tokens", tokens);

  std::string pass1;
  // Stays 1 when the cached report is used, as no chunking takes place.
  std::size_t chunk_count = 1;
  if (cache_usable(in)) {
    log::info(kProcessorTarget, "✓ Using cached English summary ({} chars), skipping pass 1",
              in.cached_english_markdown->size());
    pass1 = *in.cached_english_markdown;
  } else {
    Pass1 source;
    // Only local providers are split, and reaching the threshold is enough: at 4000, an estimate
    // of 4000 is split and 3999 is not. Other providers get the whole transcript in one request,
    // whatever its length.
    if (is_local(in.provider) && tokens >= in.token_threshold) {
      log::info(kProcessorTarget, "Using multi-level summarization (tokens: {} exceeds threshold: {})", tokens,
                in.token_threshold);
      source = TRY(summarize_chunks(in, stop, chat));
    } else {
      log::info(kProcessorTarget, "Using single-pass summarization (tokens: {}, threshold: {})", tokens,
                in.token_threshold);
      source = {in.transcript, 1};
    }
    chunk_count = source.chunk_count;
    pass1 = TRY(final_report(in, source.source_text, stop, chat));
  }

  std::optional<std::string_view> language;
  // Stays empty for a missing target or an unknown code; both are then handled like an English
  // target.
  if (in.target_language) language = summary_language_name(*in.target_language);

  SummaryMarkdownResult result;
  result.chunk_count = chunk_count;
  if (language && *language != "English") {
    log::info(kProcessorTarget, "Translation pass: target language = {}", *language);
    auto translated = call_llm_cancellable("Translation pass", in, translation_system_prompt(*language),
                                           translation_user_prompt(*language, pass1), stop, chat);
    // The labels nest: a "timeout" error for French reads "Translation to French failed:
    // Translation pass failed: timeout".
    if (!translated) return Errf("Translation to {} failed: {}", *language, translated.error());
    result.markdown = std::move(*translated);
    // The report is moved only now because the translation prompt above was built from it.
    result.english_markdown = std::move(pass1);
  } else if (in.detected_language && summary_language_name(*in.detected_language) == "English") {
    // Copy first, then move: in the opposite order the first field would receive a moved-from
    // string. No second model call is needed, as the transcript was detected as English.
    result.markdown = pass1;
    result.english_markdown = std::move(pass1);
  } else {
    // Also taken when no language was detected, since the report's English is then not vouched
    // for.
    log::info(kProcessorTarget,
              "English target with detected transcript language {}; running soft English normalization",
              debug_optional(in.detected_language));
    log::info(kProcessorTarget, "English normalization pass: preserving Markdown structure");
    auto outcome = call_llm_cancellable("English normalization pass", in, std::string(NORMALIZATION_SYSTEM_PROMPT),
                                        normalization_user_prompt(pass1), stop, chat);
    // Receives the untouched report together with the call's outcome, error included, so this
    // helper decides whether a failed call ends the run; TRY passes on only the error it returns.
    std::string normalized = TRY(english_normalization_pass(pass1, std::move(outcome)));
    // Both fields hold the same text here, so the English copy matches what is shown.
    result.markdown = normalized;
    result.english_markdown = std::move(normalized);
  }
  log::info(kProcessorTarget, "Summary generation completed successfully");
  return result;
}

}  // namespace quorvel::summary
