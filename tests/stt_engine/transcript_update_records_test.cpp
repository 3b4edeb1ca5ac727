/*
 * Fixes the JSON form of a transcript update in both directions. Writing is checked against exact
 * text, reading against whole records, and the two are joined by round trips. The speaker is the
 * one optional field: it is left out when absent, and null is read as absent. Malformed input must
 * fail with a precise message, while numbers that JSON cannot express are replaced when writing.
 */
#include "stt_engine/transcript_update.h"

#include <limits>

#include <gtest/gtest.h>

#include "support/record_expect.h"

namespace quorvel::stt_engine {
namespace {

using quorvel::testing::has_text_error;

// Values follow the declaration order of the fields. Start, end and duration agree with each other
// (2.25 - 1.5 = 0.75), and all are exact in binary, so round trips can be compared with ==.
TranscriptUpdate sample(std::optional<std::string> speaker) {
  return TranscriptUpdate{"hello there", "14:03:09", "relay", 7, 1.5, false, 0.85f,
                          1.5,           2.25,       0.75,    std::move(speaker)};
}

constexpr std::string_view kWithSpeaker =
    R"({"text":"hello there","timestamp":"14:03:09","source":"relay","sequence_id":7,)"
    R"("chunk_start_time":1.5,"is_partial":false,"confidence":0.85,"audio_start_time":1.5,)"
    R"("audio_end_time":2.25,"duration":0.75,"speaker":"S1"})";
constexpr std::string_view kWithoutSpeaker =
    R"({"text":"hello there","timestamp":"14:03:09","source":"relay","sequence_id":7,)"
    R"("chunk_start_time":1.5,"is_partial":false,"confidence":0.85,"audio_start_time":1.5,)"
    R"("audio_end_time":2.25,"duration":0.75})";

// The confidence is a 32-bit float and must be written as 0.85, not with the extra digits that
// widening it to double would bring out.
TEST(TranscriptUpdateTest, WritesDeclarationOrderAndLeavesOutAbsentSpeaker) {
  EXPECT_EQ(serialize_transcript_update(sample("S1")), kWithSpeaker);
  EXPECT_EQ(serialize_transcript_update(sample(std::nullopt)), kWithoutSpeaker);
}

TEST(TranscriptUpdateTest, ReadsBackWhatItWrites) {
  for (const auto& update : {sample("S1"), sample(std::nullopt)}) {
    auto back = parse_transcript_update(serialize_transcript_update(update));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, update);
  }
}

TEST(TranscriptUpdateTest, NullSpeakerMeansNone) {
  std::string text(kWithoutSpeaker);
  // Inserts just before the closing brace, which makes the null speaker the last field of an
  // otherwise valid object.
  text.insert(text.size() - 1, R"(,"speaker":null)");
  auto update = parse_transcript_update(text);
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(update->speaker, std::nullopt);
  EXPECT_EQ(serialize_transcript_update(*update), kWithoutSpeaker);
}

// An array is read by position, in the same order in which the object form is written.
TEST(TranscriptUpdateTest, ArrayFormEqualsObjectForm) {
  auto update = parse_transcript_update(
      R"(["hello there","14:03:09","relay",7,1.5,false,0.85,1.5,2.25,0.75,"S1"])");
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(*update, sample("S1"));
}

// JSON has no NaN or infinity, so these are written as 0.0 and the text can be parsed again. The
// original value is lost: reading back gives 0, not NaN.
TEST(TranscriptUpdateTest, NonFiniteConfidenceIsWrittenReadably) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto update = sample(std::nullopt);
    update.confidence = bad;
    std::string text = serialize_transcript_update(update);
    EXPECT_NE(text.find(R"("confidence":0.0,)"), std::string::npos) << text;
    auto back = parse_transcript_update(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->confidence, 0.0f);
  }
  // A confidence beyond the 32-bit range reads as infinity.
  auto huge = parse_transcript_update(
      R"({"text":"a","timestamp":"t","source":"relay","sequence_id":1,"chunk_start_time":0,)"
      R"("is_partial":false,"confidence":1e39,"audio_start_time":0,"audio_end_time":1,"duration":1})");
  // 1e39 fits a double but exceeds the largest float, about 3.4e38. Parsing accepts it, and the
  // replacement happens on writing.
  ASSERT_TRUE(huge) << huge.error();
  EXPECT_NE(serialize_transcript_update(*huge).find(R"("confidence":0.0,)"), std::string::npos);
}

// The same rule holds for the four double fields, including negative infinity, while the finite
// confidence beside them is kept.
TEST(TranscriptUpdateTest, NonFiniteTimesAreWrittenAsZero) {
  const double inf = std::numeric_limits<double>::infinity();
  auto update = sample(std::nullopt);
  update.chunk_start_time = inf;
  update.audio_start_time = inf;
  update.audio_end_time = -inf;
  update.duration = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(serialize_transcript_update(update),
            R"({"text":"hello there","timestamp":"14:03:09","source":"relay","sequence_id":7,)"
            R"("chunk_start_time":0.0,"is_partial":false,"confidence":0.85,"audio_start_time":0.0,)"
            R"("audio_end_time":0.0,"duration":0.0})");
}

TEST(TranscriptUpdateTest, RefusesMalformedPayloads) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Leaves out sequence_id, is_partial and duration, so that each case can supply them correctly,
  // wrongly or not at all.
  const std::string head =
      R"({"text":"a","timestamp":"t","source":"relay","chunk_start_time":0,"confidence":1,)"
      R"("audio_start_time":0,"audio_end_time":1,)";
  // Types are strict: 3.0 is no integer and "false" is no boolean. An array needs exactly 11
  // elements, so with 10 the speaker may not be dropped as it may in an object, and a twelfth
  // counts as trailing characters.
  const Case cases[] = {
      {head + R"("sequence_id":1,"is_partial":true})", "missing field `duration`"},
      {head + R"("sequence_id":-1,"is_partial":true,"duration":1})",
       "invalid value: integer `-1`, expected u64"},
      {head + R"("sequence_id":3.0,"is_partial":true,"duration":1})",
       "invalid type: floating point `3.0`, expected u64"},
      {head + R"("sequence_id":1,"is_partial":"false","duration":1})",
       R"(invalid type: string "false", expected a boolean)"},
      {head + R"("sequence_id":1,"is_partial":true,"duration":1,"text":"b"})",
       "duplicate field `text`"},
      {head + R"("sequence_id":1,"is_partial":true,"duration":1,"speaker":3})",
       "invalid type: integer `3`, expected a string"},
      {head + R"("sequence_id":1,"is_partial":true,"duration":1} x)", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct TranscriptUpdate"},
      {R"(["a","t","relay",1,0,true,1,0,1,1])",
       "invalid length 10, expected struct TranscriptUpdate with 11 elements"},
      {R"(["a","t","relay",1,0,true,1,0,1,1,null,null])", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has_text_error(parse_transcript_update(c.text), c.error)) << c.text;
}

}  // namespace
}  // namespace quorvel::stt_engine
