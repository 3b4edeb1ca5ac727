// Text helpers of the summary processor: chunking a transcript by estimated
// tokens, naming summary languages, cleaning model replies, finding a
// summary's title, and settling the English normalization pass.
//
// All are pure functions of their arguments apart from their log lines
// (target "app_lib::summary::processor"), never fail, and may be called from
// any number of threads. Text sizes count Unicode scalar values
// ("characters"), never bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::summary {

// Characters per estimated token: the reciprocal of the 0.35 tokens per
// character that the summary work estimates.
inline constexpr double kCharsPerToken = 2.857142857142857;

// ceil(tokens * kCharsPerToken), saturating at the largest uint64_t.
uint64_t tokens_to_chars(uint64_t tokens);

// Splits `text` into chunks of at most tokens_to_chars(chunk_size)
// characters that share about tokens_to_chars(overlap) characters with the
// next one. Each chunk is a copy of one byte range of `text` that starts and
// ends on character boundaries. A chunk whose window does not reach the end
// of the text is cut after its last ". " or, failing that, its last space,
// but only when that break lies in the second half of the window. The next
// chunk starts the overlap before the end of the chunk just made, so no
// character is left out; the overlap is at most a quarter of the chunk.
// Empty text or a chunk size of 0 gives no chunks.
std::vector<std::string> chunk_text_by_tokens(std::string_view text, uint64_t chunk_size, uint64_t overlap);

// The byte ranges [begin, end) of `text` that chunk_text_by_tokens copies,
// without its log lines.
struct ChunkRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};
std::vector<ChunkRange> chunk_ranges_by_tokens(std::string_view text, uint64_t chunk_size, uint64_t overlap);

// The English name of a summary language code ("en", "pt-BR", "ZH_tw"), or
// nothing when the code is not supported. A code is supported exactly when
// this names it.
std::optional<std::string_view> summary_language_name(std::string_view code);

// Removes every <think>/<thinking> block (shortest match, across lines); an
// opening tag without its closing tag stays. Nothing else changes.
std::string remove_think_blocks(std::string_view text);

// Removes every <think>/<thinking> block, trims, and unwraps one code fence
// ("```markdown\n" or "```\n" ... "```") around the whole reply.
std::string strip_think_blocks(std::string_view text);

// The text of the first "# " heading line (level 1 only), with every
// leading "# " removed and trimmed; nothing when there is none.
std::optional<std::string> extract_title_from_markdown(std::string_view markdown);

// The outcome of the optional English normalization call: its text; a
// cancellation error unchanged; any other error logged and replaced by the
// pass-1 markdown, so that a failed normalization never fails the summary.
Result<std::string> english_normalization_pass(std::string_view pass1_markdown, Result<std::string> outcome);

}  // namespace quorvel::summary
