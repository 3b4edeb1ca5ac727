/*
 * Pins the exact JSON text of the replies about summaries: language detection, generation status,
 * the started notice and the stored language choice. Each test fills a reply struct by hand and
 * compares the whole string, so key spelling, key order and explicit nulls are part of what
 * callers get. The tests share no state.
 */
#include "summary/summary_reply_records.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace quorvel::summary {
namespace {

TEST(SummaryRepliesTest, LanguageDetection) {
  using R = LanguageDetectionReason;
  struct Case {
    LanguageDetection detection;
    const char* text;
  };
  const Case cases[] = {
      {{"de", R::Detected}, R"({"language":"de","reason":"detected"})"},
      {{std::nullopt, R::Tie}, R"({"language":null,"reason":"tie"})"},
      {{std::nullopt, R::LowConfidence}, R"({"language":null,"reason":"low_confidence"})"},
      {{std::nullopt, R::Unsupported}, R"({"language":null,"reason":"unsupported"})"},
      {{std::nullopt, R::Empty}, R"({"language":null,"reason":"empty"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(language_detection_to_json(c.detection), c.text);
}

TEST(SummaryRepliesTest, SummaryStatusEmbedsTheResultAsAValue) {
  // The three trailing nullopt values are end, data and error; each must appear as null and not be
  // left out.
  SummaryStatus status{"completed", "Weekly", "meeting-1", "2026-01-01T10:00:00+00:00", std::nullopt,
                       std::nullopt, std::nullopt};
  EXPECT_EQ(summary_status_to_json(status),
            R"({"status":"completed","meetingName":"Weekly","meeting_id":"meeting-1",)"
            R"("start":"2026-01-01T10:00:00+00:00","end":null,"data":null,"error":null})");
  // The parsed value goes in as JSON and not as quoted text. Its keys come out with english_cache
  // first although markdown was parsed first, so the order of the source text is not kept.
  status.data = json::parse(R"({"markdown":"# S","english_cache":null})").value();
  status.meeting_name.reset();
  status.error = "boom";
  EXPECT_EQ(summary_status_to_json(status),
            R"({"status":"completed","meetingName":null,"meeting_id":"meeting-1",)"
            R"("start":"2026-01-01T10:00:00+00:00","end":null,)"
            R"("data":{"english_cache":null,"markdown":"# S"},"error":"boom"})");
}

TEST(SummaryRepliesTest, StartedAndLanguageReplies) {
  EXPECT_EQ(process_started_to_json({"Summary generation started", "meeting-1"}),
            R"({"message":"Summary generation started","process_id":"meeting-1"})");
  EXPECT_EQ(summary_language_reply_to_json({"de", SummaryLanguageStorage::Metadata}),
            R"({"language":"de","storage":"metadata"})");
  EXPECT_EQ(summary_language_reply_to_json({std::nullopt, SummaryLanguageStorage::LocalFallback}),
            R"({"language":null,"storage":"local_fallback"})");
}

}  // namespace
}  // namespace quorvel::summary
