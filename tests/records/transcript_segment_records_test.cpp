/*
 * Feeds JSON texts to the decoder for one transcript segment and to its list form, and compares
 * either the whole struct or the exact error text. A case text first becomes a JSON value through
 * value_of, and that value goes to the decoder. Two forms are accepted: an object looked up by key
 * and an array of seven elements read by position.
 */
#include "records/transcript_segment.h"

#include <gtest/gtest.h>

#include "support/record_expect.h"

namespace quorvel::api {
namespace {

using quorvel::testing::has_error;
using quorvel::testing::value_of;

// Leaves both audio times and the speaker unset; a case that needs them spells out the whole
// struct instead.
TranscriptSegment segment(std::string id, std::string text, std::string timestamp,
                          std::optional<double> duration = {}) {
  TranscriptSegment s;
  s.id = std::move(id);
  s.text = std::move(text);
  s.timestamp = std::move(timestamp);
  s.duration = duration;
  return s;
}

TEST(TranscriptSegmentTest, Decodes) {
  struct Case {
    const char* value;
    TranscriptSegment expected;
  };
  // A null and an absent optional key decode alike, the extra key `polished` is skipped, and the
  // integer 12 becomes 12.0. A duration of -1 is kept, as types are checked but not ranges. In the
  // array form the duration is the sixth element, so nulls hold the places before it.
  const Case cases[] = {
      {R"({"id":"s1","text":"hi","timestamp":"00:01"})", segment("s1", "hi", "00:01")},
      {R"({"id":"s1","text":"hi","timestamp":"00:01","speaker":null,"polished":"Hi."})", segment("s1", "hi", "00:01")},
      {R"({"id":"s1","text":"hi","timestamp":"00:01","audio_start_time":12,"audio_end_time":13.5,)"
       R"("duration":-1,"speaker":"A"})",
       {"s1", "hi", "00:01", 12.0, 13.5, -1.0, "A"}},
      {R"(["s1","hi","00:01",null,null,2.5,null])", segment("s1", "hi", "00:01", 2.5)},
  };
  for (const auto& c : cases) {
    auto segment = transcript_segment_from_value(value_of(c.value));
    ASSERT_TRUE(segment) << c.value << ": " << segment.error();
    EXPECT_EQ(*segment, c.expected) << c.value;
  }
}

TEST(TranscriptSegmentTest, Refuses) {
  struct Case {
    const char* value;
    const char* error;
  };
  // Where both `id` and `text` are missing, the error names `id`. An array must have its full
  // length even though its last four elements may be null, so three elements are refused as well
  // as eight.
  const Case cases[] = {
      {R"({"id":"s1","text":"hi","timestamp":"t","speaker":5})", "invalid type: integer `5`, expected a string"},
      {R"({"timestamp":"t"})", "missing field `id`"},
      {R"({"id":"s1","text":"hi"})", "missing field `timestamp`"},
      {R"({"id":"s1","text":"hi","timestamp":"t","duration":"1"})", R"(invalid type: string "1", expected f64)"},
      {R"({"id":"s1","text":"hi","timestamp":"t","audio_start_time":"0"})",
       R"(invalid type: string "0", expected f64)"},
      {R"({"id":null,"text":"hi","timestamp":"t"})", "invalid type: null, expected a string"},
      {R"(["s1","hi","t"])", "invalid length 3, expected struct TranscriptSegment with 7 elements"},
      {R"(["s1","hi","t",null,null,null,null,null])", "invalid length 8, expected fewer elements in array"},
      {R"("s1")", R"(invalid type: string "s1", expected struct TranscriptSegment)"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has_error(transcript_segment_from_value(value_of(c.value)), c.error)) << c.value;
}

TEST(TranscriptSegmentTest, ListStopsAtFirstFailure) {
  // The 5 would fail with a type error of its own, so the expected text shows that the earliest
  // failure is the one reported.
  std::vector<json::Value> values{value_of(R"({"id":"a","text":"x","timestamp":"t"})"),
                                  value_of(R"({"id":"b","timestamp":"t"})"), value_of("5")};
  EXPECT_TRUE(has_error(parse_transcript_segments(std::move(values)), "missing field `text`"));

  // One list may mix the object and the array form.
  std::vector<json::Value> good{value_of(R"({"id":"a","text":"x","timestamp":"t"})"),
                                value_of(R"(["b","y","u",1,2,1,"S"])")};
  auto segments = parse_transcript_segments(std::move(good));
  ASSERT_TRUE(segments) << segments.error();
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0].id, "a");
  EXPECT_EQ((*segments)[1], (TranscriptSegment{"b", "y", "u", 1.0, 2.0, 1.0, "S"}));
  EXPECT_EQ(parse_transcript_segments({}), std::vector<TranscriptSegment>{});
}

}  // namespace
}  // namespace quorvel::api
