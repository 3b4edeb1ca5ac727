/*
 * Pins down how decoded relay tokens become transcript segments: which speaker values count as a
 * label, which tokens are final, and where a run of tokens is cut. Inputs are written as JSON and
 * pass through the real decoder, so null, absent and wrongly typed fields reach the functions
 * under test as they would from a relay message. Results are compared as whole segments, which
 * makes text, speaker, times and confidence all part of each expectation.
 */
#include "stt_engine/relay_segments.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "stt_engine/relay_tokens.h"

namespace quorvel::stt_engine {
namespace {

using quorvel::testing::text_token;

// Decodes a JSON array into tokens. EXPECT is used because ASSERT needs a void function; a
// decoding failure is therefore recorded and an empty list is returned, so the caller's own checks
// still run.
std::vector<RelayToken> tokens(std::string_view array) {
  auto value = json::parse(array);
  EXPECT_TRUE(value) << value.error();
  auto decoded = relay_tokens_from_value(*value);
  EXPECT_TRUE(decoded) << decoded.error();
  return decoded ? *decoded : std::vector<RelayToken>{};
}

// The default confidence of 1.0 is what a segment gets when none of its tokens carries one, so
// only the averaging case passes a value.
RelaySegment seg(std::string text, std::optional<std::string> speaker, double start, double end, double duration,
                 float confidence = 1.0f) {
  return {std::move(text), std::move(speaker), start, end, duration, confidence};
}

TEST(TokenSpeakerLabel, NumbersAndTrimmedStringsOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(7)", "7"},        {R"(-2)", "-2"},     {R"(1.5)", "1.5"},       {R"("7")", "7"},
      {R"("  S 1 ")", "S 1"}, {R"("   ")", std::nullopt}, {R"("")", std::nullopt}, {R"(null)", std::nullopt},
      {R"(true)", std::nullopt}, {R"([1])", std::nullopt}, {R"({"id":1})", std::nullopt},
  };
  for (const auto& [speaker, label] : cases) {
    SCOPED_TRACE(speaker);
    // The case's text is spliced in as raw JSON, so 7 and "7" arrive as different JSON types yet
    // must give the same label.
    auto token = tokens(R"([{"text":"a","speaker":)" + speaker + "}]");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token_speaker_label(token[0]), label);
  }
  EXPECT_EQ(token_speaker_label(text_token("a")), std::nullopt);
}

// The two predicates differ only for null and absent flags: the live one takes "t" alone, the
// saved one drops just the explicit false and keeps "t", "n" and "a" in order.
TEST(FinalTokenPredicates, LiveNeedsTrueSavedAcceptsAbsent) {
  auto list = tokens(R"([{"text":"t","is_final":true},{"text":"f","is_final":false},)"
                     R"({"text":"n","is_final":null},{"text":"a"}])");
  std::string live, saved;
  for (const auto& t : list)
    if (is_live_final_token(t)) live += t.text;
  for (const auto& t : retain_final_relay_tokens(list)) saved += t.text;
  EXPECT_EQ(live, "t");
  EXPECT_EQ(saved, "tna");
}

TEST(GroupTokensIntoSegments, Table) {
  struct Case {
    std::string name;
    std::string tokens;
    std::vector<RelaySegment> segments;
  };
  // Times go in as milliseconds and come out as seconds. A gap of 1000 - 400 = 600 ms after a
  // sentence end cuts, while 1000 - 401 = 599 ms does not; after the comma in "e," even 600 ms
  // joins. Averaging skips tokens without a confidence: (0.5 + 0.25) / 2 = 0.375. Durations such
  // as 0.8 - 0.7 are left as subtractions because the rounded double differs from 0.1.
  const std::vector<Case> cases = {
      {"nothing", "[]", {}},
      {"blank text gives no segment", R"([{"text":"  "},{"text":"\n"}])", {}},
      {"pause of exactly 600 ms after a full stop",
       R"([{"text":"One.","start_ms":0,"end_ms":400},{"text":" Two","start_ms":1000,"end_ms":1500}])",
       {seg("One.", {}, 0.0, 0.4, 0.4), seg(" Two", {}, 1.0, 1.5, 0.5)}},
      {"599 ms is no pause",
       R"([{"text":"One.","start_ms":0,"end_ms":401},{"text":" Two","start_ms":1000,"end_ms":1500}])",
       {seg("One. Two", {}, 0.0, 1.5, 1.5)}},
      {"every sentence end cuts after a pause",
       "[{\"text\":\"a!\",\"end_ms\":100},{\"text\":\"b?\",\"start_ms\":700,\"end_ms\":800},"
       "{\"text\":\"c\u2014\",\"start_ms\":1400,\"end_ms\":1500},{\"text\":\"d\u0964\",\"start_ms\":2100,\"end_ms\":2200},"
       "{\"text\":\"e,\",\"start_ms\":2800,\"end_ms\":2900},{\"text\":\"f\",\"start_ms\":3500,\"end_ms\":3600}]",
       {seg("a!", {}, 0.0, 0.1, 0.1), seg("b?", {}, 0.7, 0.8, 0.8 - 0.7), seg("c\u2014", {}, 1.4, 1.5, 1.5 - 1.4),
        seg("d\u0964", {}, 2.1, 2.2, 2.2 - 2.1), seg("e,f", {}, 2.8, 3.6, 3.6 - 2.8)}},
      {"speaker changes cut whatever the timing; 1 and \"1\" are one speaker",
       R"([{"text":"a","speaker":1},{"text":"b","speaker":"1"},{"text":"c","speaker":2},{"text":"d"}])",
       {seg("ab", "1", 0.0, 0.0, 0.0), seg("c", "2", 0.0, 0.0, 0.0), seg("d", {}, 0.0, 0.0, 0.0)}},
      {"a span of 20000 ms cuts; a token without times joins",
       R"([{"text":"a","start_ms":0,"end_ms":900},{"text":"b"},{"text":"c","start_ms":20000}])",
       {seg("ab", {}, 0.0, 0.9, 0.9), seg("c", {}, 20.0, 20.0, 0.0)}},
      {"the span needs the first token's start",
       R"([{"text":"a","end_ms":900},{"text":"b","start_ms":30000,"end_ms":30500}])",
       {seg("ab", {}, 30.0, 30.5, 0.5)}},
      {"confidences are averaged over those present",
       R"([{"text":"a","confidence":0.5},{"text":"b"},{"text":"c","confidence":0.25}])",
       {seg("abc", {}, 0.0, 0.0, 0.0, 0.375f)}},
      {"the earliest start and the latest end",
       R"([{"text":"a","start_ms":800,"end_ms":1000},{"text":"b","start_ms":500,"end_ms":700}])",
       {seg("ab", {}, 0.5, 1.0, 0.5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(group_tokens_into_segments(tokens(c.tokens)), c.segments);
  }
}

}  // namespace
}  // namespace quorvel::stt_engine
