#include "summary/text_helpers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <re2/re2.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/unicode.h"

namespace quorvel::summary {
namespace {

constexpr std::string_view kTextHelpersTarget = "app_lib::summary::processor";

// Byte offset of every character of `text`, plus text.size() at the end.
std::vector<std::size_t> char_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    offsets.push_back(pos);
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      unicode::next_char(text, pos);
    }
  }
  offsets.push_back(text.size());
  return offsets;
}

// The byte just past the break of the window [from, to): after its last
// ". ", else after its last space, where the space lies at or after
// `half`. Nothing when there is no such break.
std::optional<std::size_t> find_break(std::string_view text, std::size_t from, std::size_t half, std::size_t to) {
  std::optional<std::size_t> last_space;
  std::size_t limit = to;
  while (limit > half) {
    const void* hit = memrchr(text.data() + half, ' ', limit - half);
    if (!hit) break;
    const std::size_t space = static_cast<const char*>(hit) - text.data();
    if (!last_space) last_space = space + 1;
    if (space > from && text[space - 1] == '.') return space + 1;
    limit = space;
  }
  return last_space;
}

struct Language {
  std::string_view code;
  std::string_view name;
};

constexpr std::array<Language, 30> kLanguages = {{
    {"en", "English"},   {"zh", "Chinese"},   {"es", "Spanish"},   {"de", "German"},     {"fr", "French"},
    {"ja", "Japanese"},  {"ko", "Korean"},    {"ru", "Russian"},   {"pt", "Portuguese"}, {"it", "Italian"},
    {"nl", "Dutch"},     {"pl", "Polish"},    {"ar", "Arabic"},    {"hi", "Hindi"},      {"bn", "Bengali"},
    {"ta", "Tamil"},     {"tr", "Turkish"},   {"vi", "Vietnamese"}, {"th", "Thai"},      {"id", "Indonesian"},
    {"sv", "Swedish"},   {"cs", "Czech"},     {"da", "Danish"},    {"fi", "Finnish"},    {"el", "Greek"},
    {"he", "Hebrew"},    {"hu", "Hungarian"}, {"no", "Norwegian"}, {"ro", "Romanian"},   {"uk", "Ukrainian"},
}};

// Compiled once, on first use (a static local is built thread-safely). The
// tags are ASCII, so matching bytes (Latin-1) finds the same blocks as
// matching characters, and also copes with bytes that are not UTF-8.
const RE2& think_block_pattern() {
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return RE2("(?s)<think(?:ing)?>.*?</think(?:ing)?>", options);
  }();
  return pattern;
}

// The text between `open` and a final "```", trimmed; nothing when the
// text is not fenced that way.
std::optional<std::string_view> unfence(std::string_view text, std::string_view open) {
  constexpr std::string_view kClose = "```";
  if (text.size() < open.size() + kClose.size() || !text.starts_with(open) || !text.ends_with(kClose)) {
    return std::nullopt;
  }
  return unicode::trim(text.substr(open.size(), text.size() - open.size() - kClose.size()));
}

}  // namespace

uint64_t tokens_to_chars(uint64_t tokens) {
  const double chars = std::ceil(static_cast<double>(tokens) * kCharsPerToken);
  // 2^64 is the first double above every uint64_t.
  if (chars >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(chars);
}

std::vector<ChunkRange> chunk_ranges_by_tokens(std::string_view text, uint64_t chunk_size, uint64_t overlap) {
  if (text.empty() || chunk_size == 0) return {};
  const uint64_t chunk_chars = tokens_to_chars(chunk_size);
  const std::vector<std::size_t> offsets = char_offsets(text);
  const std::size_t n = offsets.size() - 1;
  if (n <= chunk_chars) return {{0, text.size()}};
  // From here chunk_chars < n, so it fits a size_t. The overlap is a quarter
  // at most, so that every chunk moves the start on by a quarter window.
  const std::size_t window = static_cast<std::size_t>(chunk_chars);
  const std::size_t overlap_chars = static_cast<std::size_t>(std::min<uint64_t>(tokens_to_chars(overlap), window / 4));

  std::vector<ChunkRange> ranges;
  std::size_t start = 0;
  while (start < n) {
    const bool last = window >= n - start;
    std::size_t end = last ? n : start + window;
    ChunkRange range{offsets[start], offsets[end]};
    if (!last) {
      // A break in the first half would make a short chunk and, in steps
      // of the overlap, a long run of model calls; there the window is cut
      // hard instead.
      const std::size_t half = start + window / 2;
      if (auto cut = find_break(text, range.begin, offsets[half], range.end)) {
        range.end = *cut;
        end = static_cast<std::size_t>(std::lower_bound(offsets.begin() + static_cast<std::ptrdiff_t>(half),
                                                        offsets.begin() + static_cast<std::ptrdiff_t>(end + 1),
                                                        range.end) -
                                       offsets.begin());
      }
    }
    ranges.push_back(range);
    if (last) break;
    start = std::max(start + 1, end - overlap_chars);
  }
  return ranges;
}

std::vector<std::string> chunk_text_by_tokens(std::string_view text, uint64_t chunk_size, uint64_t overlap) {
  log::info(kTextHelpersTarget, "Chunking text with token-based chunk_size: {} and overlap: {}", chunk_size, overlap);
  if (text.empty() || chunk_size == 0) return {};
  const std::vector<ChunkRange> ranges = chunk_ranges_by_tokens(text, chunk_size, overlap);
  if (ranges.size() == 1 && ranges[0].end == text.size()) {
    log::info(kTextHelpersTarget, "Text is shorter than chunk size, returning as a single chunk.");
    return {std::string(text)};
  }
  std::vector<std::string> chunks;
  chunks.reserve(ranges.size());
  for (const auto& r : ranges) chunks.emplace_back(text.substr(r.begin, r.end - r.begin));
  log::info(kTextHelpersTarget, "Created {} chunks from text", chunks.size());
  return chunks;
}

std::optional<std::string_view> summary_language_name(std::string_view code) {
  std::string normal = ascii::lower(code);
  std::replace(normal.begin(), normal.end(), '_', '-');
  if (normal == "zh-cn") return "Chinese";
  if (normal == "zh-tw") return "Traditional Chinese";
  const std::string_view primary = std::string_view(normal).substr(0, normal.find('-'));
  if (primary.size() != 2) return std::nullopt;
  for (const auto& language : kLanguages) {
    if (language.code == primary) return language.name;
  }
  return std::nullopt;
}

std::string remove_think_blocks(std::string_view text) {
  std::string cleaned(text);
  // Most replies hold no block: skip the regular expression for them.
  if (cleaned.find("<think") != std::string::npos) RE2::GlobalReplace(&cleaned, think_block_pattern(), "");
  return cleaned;
}

std::string strip_think_blocks(std::string_view text) {
  const std::string cleaned = remove_think_blocks(text);
  const std::string_view trimmed = unicode::trim(cleaned);
  if (auto inner = unfence(trimmed, "```markdown\n")) return std::string(*inner);
  if (auto inner = unfence(trimmed, "```\n")) return std::string(*inner);
  return std::string(trimmed);
}

std::optional<std::string> extract_title_from_markdown(std::string_view markdown) {
  std::size_t pos = 0;
  while (pos <= markdown.size()) {
    std::size_t end = markdown.find('\n', pos);
    const bool final_line = end == std::string_view::npos;
    if (final_line) end = markdown.size();
    std::string_view line = markdown.substr(pos, end - pos);
    if (!final_line && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 2 && line.starts_with("# ")) {
      while (line.starts_with("# ")) line.remove_prefix(2);
      return std::string(unicode::trim(line));
    }
    if (final_line) break;
    pos = end + 1;
  }
  return std::nullopt;
}

Result<std::string> english_normalization_pass(std::string_view pass1_markdown, Result<std::string> outcome) {
  if (outcome) return outcome;
  if (outcome.error().find("cancelled") != std::string::npos) return outcome;
  log::error(kTextHelpersTarget, "English normalization pass failed; returning pass-1 markdown without hard fail: {}",
             outcome.error());
  return std::string(pass1_markdown);
}

}  // namespace quorvel::summary
