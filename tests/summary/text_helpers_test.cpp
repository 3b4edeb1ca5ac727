/*
 * Pins down the text handling around a meeting summary: turning token budgets into character
 * counts, cutting a long text into overlapping chunks, naming the output language, and cleaning up
 * the markdown a model returns. Most tests walk a table of inputs and exact outputs and print the
 * failing input, so a new rule is usually one more row. The chunking tests rest on the token
 * conversion, since a window of 7 tokens is 20 characters, and they count characters while the
 * cuts are byte offsets. A randomized test then checks the properties that hold for whatever text
 * comes in. Where log lines are part of the expected behaviour, a scoped capture collects them for
 * comparison.
 */
#include "summary/text_helpers.h"

#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/unicode.h"
#include "support/log_expect.h"

namespace quorvel::summary {
namespace {

using Chunks = std::vector<std::string>;

TEST(TokensToCharsTest, Table) {
  // The expected counts agree with tokens divided by 0.35, rounded up: 7 gives exactly 20, 1 gives
  // 2.86 and so 3, 100 gives 285.7 and so 286. For 2^63 the quotient no longer fits in 64 bits, so
  // the result stays at the maximum instead of wrapping to a small window.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0},         {1, 3},         {7, 20},       {100, 286}, {3700, 10572}, {32168, 91909},
      {99700, 284858}, {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()},
      {uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()},
  };
  for (auto [tokens, chars] : cases) EXPECT_EQ(tokens_to_chars(tokens), chars) << tokens;
}

TEST(ChunkTextTest, NothingOrOneChunk) {
  log::ScopedCapture logs;
  EXPECT_TRUE(chunk_text_by_tokens("", 7, 1).empty());
  EXPECT_TRUE(chunk_text_by_tokens("some text", 0, 1).empty());
  // The whole captured text is compared, so an empty text and a chunk size of 0 must each log the
  // opening line and nothing after it.
  EXPECT_EQ(logs->text(),
            "Chunking text with token-based chunk_size: 7 and overlap: 1\n"
            "Chunking text with token-based chunk_size: 0 and overlap: 1\n");
  logs->clear();
  // Exactly chunk_chars characters (7 tokens: 20), counted as characters.
  const std::string twenty = "ünïcödé wörds ärë ok";
  // Guards the test's own premise: seven of the 20 characters take two bytes, so the string is 27
  // bytes long and a limit counted in bytes would split it.
  ASSERT_EQ(unicode::count_chars(twenty), 20u);
  EXPECT_EQ(chunk_text_by_tokens(twenty, 7, 100), Chunks{twenty});
  EXPECT_EQ(logs->text(),
            "Chunking text with token-based chunk_size: 7 and overlap: 100\n"
            "Text is shorter than chunk size, returning as a single chunk.\n");
  // Both sizes convert to the largest 64-bit value, so arithmetic that adds them to a position
  // could wrap; a one-character text must still come back whole.
  EXPECT_EQ(chunk_text_by_tokens("x", std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()),
            Chunks{"x"});
}

TEST(ChunkTextTest, Breaks) {
  struct Case {
    const char* what;
    std::string text;
    uint64_t chunk_tokens;
    uint64_t overlap_tokens;
    Chunks chunks;
  };
  const std::string letters(50, 'a');
  const std::string b20(20, 'b');
  const std::string spaced = "aaaaaaaaaaaa " + b20;  // a space in the second half of the first window
  // Cuts the half-open range from `from` to `to`. It works on bytes, so it is used here only on
  // ASCII texts, where bytes and characters agree.
  auto sub = [](const std::string& text, std::size_t from, std::size_t to) { return text.substr(from, to - from); };
  const std::string early = "A. " + std::string(40, 'b');
  // With 7 tokens the window is 20 characters, and a break counts only in its second half. Traced
  // for `spaced` with an overlap of 1 token: the window 0 to 20 has its space at 12, so the chunk
  // ends at 13; the next starts 3 back at 10 and finds that space at offset 2, too early, so it
  // runs the full 20 to 30; the last goes from 27 to the end at 33.
  const Case cases[] = {
      // 10 tokens: a window of 29 characters ending inside "Third".
      {"last full stop and space", "First part. Second part. Third part and more", 10, 0,
       {"First part. Second part. ", "Third part and more"}},
      {"last space, space included", spaced, 7, 0, {"aaaaaaaaaaaa ", b20}},
      {"a full stop without space is no break", "aaaaaaaaaaaa.bbbb cccccccccccccccccc", 7, 0,
       {"aaaaaaaaaaaa.bbbb ", "cccccccccccccccccc"}},
      {"only U+0020 counts", "aaaaaaaaaaaa\t" + std::string(24, 'b'), 7, 0,
       {"aaaaaaaaaaaa\t" + std::string(7, 'b'), std::string(17, 'b')}},
      {"spaces only: the cut after the last space is the window's end", std::string(50, ' '), 7, 0,
       {std::string(20, ' '), std::string(20, ' '), std::string(10, ' ')}},
      {"letters only: exactly chunk_chars", letters, 7, 0, {sub(letters, 0, 20), sub(letters, 20, 40), sub(letters, 40, 50)}},
      // The overlap (1 token: 3 characters) is taken back from where the
      // chunk ended, also after a cut; the space of the second window lies
      // in its first half and is not used.
      {"overlap after a cut", spaced, 7, 1, {sub(spaced, 0, 13), sub(spaced, 10, 30), sub(spaced, 27, 33)}},
      // A break in the first half of the window is not used: cutting there
      // with a start that moves in fixed steps would leave characters out.
      {"early break ignored", early, 7, 0, {sub(early, 0, 20), sub(early, 20, 40), sub(early, 40, 43)}},
      {"early full stop, later space", "A. bbbbbbbbbbbbb cccccccccccccccccccc", 7, 0,
       {"A. bbbbbbbbbbbbb ", "cccccccccccccccccccc"}},
      // An overlap as large as the chunk is capped at a quarter (5 of 20),
      // instead of a step of one character.
      {"overlap capped", letters, 7, 7, {sub(letters, 0, 20), sub(letters, 15, 35), sub(letters, 30, 50)}},
      {"multibyte", "日本語の会議記録は長いです。今日の議題は予算と採用と来期の計画でした。", 7, 1,
       {"日本語の会議記録は長いです。今日の議題は", "議題は予算と採用と来期の計画でした。"}},
  };
  for (const auto& c : cases) {
    const Chunks chunks = chunk_text_by_tokens(c.text, c.chunk_tokens, c.overlap_tokens);
    EXPECT_EQ(chunks, c.chunks) << c.what;
    // Equality with the table already fixes the bytes; this also catches a row whose expected
    // chunk was itself split inside a character.
    for (const auto& chunk : chunks) EXPECT_TRUE(unicode::is_valid_utf8(chunk)) << c.what;
  }
}

TEST(ChunkTextTest, LogsTheNumberOfChunks) {
  log::ScopedCapture logs;
  EXPECT_EQ(chunk_text_by_tokens(std::string(50, 'a'), 7, 0).size(), 3u);
  EXPECT_TRUE(logged(logs, "Created 3 chunks from text"));
}

TEST(ChunkTextTest, WithoutCutsTheProcessorsChunksStepByChunkMinusOverlap) {
  // 3700 tokens: 10572 characters; 100 tokens: 286. Emoji without spaces.
  std::string text;
  // The characters take 4, 2 and 1 bytes in turn, so a position counted in characters and one
  // counted in bytes drift apart at once. With no space or full stop, every cut falls at the
  // window's end.
  for (int i = 0; i < 30000; ++i) text += (i % 3 == 0) ? "😀" : (i % 3 == 1 ? "é" : "x");
  const auto chunks = chunk_text_by_tokens(text, 3700, 100);
  ASSERT_EQ(chunks.size(), 3u);
  std::vector<std::string> expected;
  std::size_t pos = 0;
  std::vector<std::size_t> starts;
  // Records the byte offset of each character, so that the character positions below can be turned
  // into byte ranges.
  while (pos < text.size()) {
    starts.push_back(pos);
    unicode::next_char(text, pos);
  }
  // Each start is 10572 - 286 = 10286 characters after the one before. The third window would end
  // at 31144, past the 30000 characters, so it is clipped to the text's end and no fourth chunk
  // follows.
  for (std::size_t start : {0, 10286, 20572}) {
    const std::size_t stop = std::min<std::size_t>(start + 10572, starts.size());
    const std::size_t end = stop == starts.size() ? text.size() : starts[stop];
    expected.push_back(text.substr(starts[start], end - starts[start]));
  }
  EXPECT_EQ(chunks, expected);
}

// Random texts of words, full stops, several scripts and broken bytes: the
// chunks are increasing byte ranges on character boundaries, at most
// chunk_chars long, that together hold every byte of the text.
TEST(ChunkTextTest, NoCharacterIsLost) {
  std::mt19937 random(4711);
  // The space is listed twice to make breaks more frequent. The byte 0xff cannot occur in valid
  // UTF-8, so these chunks are checked for character boundaries and not for validity.
  const std::vector<std::string> pieces = {"a", "bb", "word", " ", " ", ". ", ".", "é", "日本", "😀", "\xff", "\t"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int length = std::uniform_int_distribution<int>(0, 400)(random);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    // Both ranges reach past the ordinary: a chunk size of 0 yields nothing, and the overlap may
    // exceed the chunk size, which exercises the cap.
    const uint64_t chunk_tokens = std::uniform_int_distribution<uint64_t>(0, 40)(random);
    const uint64_t overlap_tokens = std::uniform_int_distribution<uint64_t>(0, 50)(random);
    const auto ranges = chunk_ranges_by_tokens(text, chunk_tokens, overlap_tokens);
    const auto chunks = chunk_text_by_tokens(text, chunk_tokens, overlap_tokens);
    SCOPED_TRACE(::testing::Message() << "round " << round << " chunk " << chunk_tokens << " overlap "
                                    << overlap_tokens);
    ASSERT_EQ(chunks.size(), ranges.size());
    if (text.empty() || chunk_tokens == 0) {
      EXPECT_TRUE(ranges.empty());
      continue;
    }
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front().begin, 0u);
    EXPECT_EQ(ranges.back().end, text.size());
    // One slot more than there are bytes, because a range's end is exclusive and may equal the
    // text's size.
    std::vector<bool> boundary(text.size() + 1, false);
    for (std::size_t pos = 0; pos < text.size();) {
      boundary[pos] = true;
      unicode::next_char(text, pos);
    }
    boundary[text.size()] = true;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const auto& r = ranges[i];
      EXPECT_LT(r.begin, r.end);
      EXPECT_TRUE(boundary[r.begin] && boundary[r.end]);
      EXPECT_LE(unicode::count_chars(chunks[i]), tokens_to_chars(chunk_tokens));
      EXPECT_EQ(chunks[i], text.substr(r.begin, r.end - r.begin));
      if (i > 0) {
        // Strictly increasing starts show that the loop makes progress even with a large overlap.
        // Together with the first start at 0, the last end at the text's size and no start beyond
        // the previous end, they prove that every byte is covered.
        EXPECT_GT(r.begin, ranges[i - 1].begin);
        EXPECT_LE(r.begin, ranges[i - 1].end) << "a gap between chunks";
      }
    }
  }
}

TEST(SummaryLanguageNameTest, Table) {
  // The code before the separator decides, in either case and with `-` or `_`. Only `zh` followed
  // by exactly `tw` gets a name of its own; `zh-Hant`, `zh-HK` and `zh-tw-x` fall back to plain
  // Chinese.
  const std::pair<const char*, const char*> named[] = {
      {"en", "English"},    {"zh", "Chinese"},     {"es", "Spanish"},    {"de", "German"},     {"fr", "French"},
      {"ja", "Japanese"},   {"ko", "Korean"},      {"ru", "Russian"},    {"pt", "Portuguese"}, {"it", "Italian"},
      {"nl", "Dutch"},      {"pl", "Polish"},      {"ar", "Arabic"},     {"hi", "Hindi"},      {"bn", "Bengali"},
      {"ta", "Tamil"},      {"tr", "Turkish"},     {"vi", "Vietnamese"}, {"th", "Thai"},       {"id", "Indonesian"},
      {"sv", "Swedish"},    {"cs", "Czech"},       {"da", "Danish"},     {"fi", "Finnish"},    {"el", "Greek"},
      {"he", "Hebrew"},     {"hu", "Hungarian"},   {"no", "Norwegian"},  {"ro", "Romanian"},   {"uk", "Ukrainian"},
      {"EN", "English"},    {"en-US", "English"},  {"en_gb", "English"}, {"en-", "English"},   {"pt-BR", "Portuguese"},
      {"zh-Hant", "Chinese"}, {"zh-HK", "Chinese"}, {"ZH_tw", "Traditional Chinese"}, {"zh-tw", "Traditional Chinese"},
      {"zh_CN", "Chinese"}, {"zh-tw-x", "Chinese"}, {"NO", "Norwegian"},
  };
  for (auto [code, name] : named) EXPECT_EQ(summary_language_name(code), std::optional<std::string_view>(name)) << code;
  // The language part must match a known code as a whole: `eng` is not shortened to `en`, a
  // leading space is not trimmed, and a leading separator leaves the part before it empty.
  for (const char* code : {"", "eng", "-en", " en", "nb", "e", "xx", "ÉN"}) {
    EXPECT_EQ(summary_language_name(code), std::nullopt) << code;
  }
}

TEST(StripThinkBlocksTest, Table) {
  // Think blocks go first, then outer whitespace, then one enclosing fence, then whitespace again,
  // as the row ending in `body` shows. An opening `<think>` may be closed by `</thinking>`. Tags
  // and the fence's `markdown` label match in lower case only, and the label must be followed
  // directly by a line feed, so a fence with a carriage return or another language stays.
  const std::pair<std::string, std::string> cases[] = {
      {"<think>plan\nmore</think>\n\n# Heading", "# Heading"},
      {"<thinking>a</think>b", "b"},
      {"<think>a</thinking>b<thinking>c</thinking>d", "bd"},
      {"<think>a</think>1<think>b</think>2", "12"},  // lazy: each block ends at its first closing tag
      {"x <think>never closed", "x <think>never closed"},
      {"<THINK>kept</THINK> y", "<THINK>kept</THINK> y"},
      {"```markdown\n# T\n```", "# T"},
      {"  \n```\n# T\n```\n ", "# T"},
      {"<think>r</think>\n```markdown\n  body  \n```", "body"},
      {"```json\n{}\n```", "```json\n{}\n```"},
      {"```markdown\r\n# T\n```", "```markdown\r\n# T\n```"},
      {"```Markdown\n# T\n```", "```Markdown\n# T\n```"},
      {"```markdown\n```markdown\nx\n```\n```", "```markdown\nx\n```"},  // one fence only
      {"\u3000 text \u00a0", "text"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_think_blocks(in), out) << in;
}

TEST(ExtractTitleTest, Table) {
  // The first line that starts with `# ` at its very beginning wins, even when nothing follows the
  // marker: the result is then an empty title, which differs from no title at all. A lone `#`
  // without the space is passed over, and a repeated marker is dropped from the title.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"## Agenda\n# Sprint review\n", "Sprint review"},
      {"#Title", std::nullopt},
      {" # Title", std::nullopt},
      {"# Title\r\nbody", "Title"},
      {"# # Weekly sync", "Weekly sync"},
      {"# ", ""},
      {"text\n#\n# \n# Later", ""},
      {"intro\n#  Spaced title  ", "Spaced title"},
      {"", std::nullopt},
      {"no heading\n### deep", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(extract_title_from_markdown(in), out) << in;
}

TEST(EnglishNormalizationTest, Outcomes) {
  log::ScopedCapture logs;
  EXPECT_EQ(english_normalization_pass("pass 1", std::string("normalized")).value(), "normalized");
  // A cancellation is passed on as an error so that the caller stops, while another failure falls
  // back to the first pass's text. Both arrive as plain messages here, so this exact wording is
  // what tells them apart.
  EXPECT_EQ(english_normalization_pass("pass 1", Err("Summary generation was cancelled")).error(),
            "Summary generation was cancelled");
  EXPECT_TRUE(logs->records().empty());
  EXPECT_EQ(english_normalization_pass("pass 1", Err("HTTP 500")).value(), "pass 1");
  ASSERT_EQ(logs->records().size(), 1u);
  EXPECT_EQ(logs->records()[0].level, log::Level::Error);
  EXPECT_EQ(logs->records()[0].message,
            "English normalization pass failed; returning pass-1 markdown without hard fail: HTTP 500");
}

}  // namespace
}  // namespace quorvel::summary
