/*
 * Feeds database rows and hand-built records through the collect and build functions and compares
 * the JSON made from them with exact text. The point that recurs is how an absent value appears:
 * some replies leave the key out, others write null, and the expected texts fix which. Search hits
 * are built through a callback supplied by the caller, and the final test covers the trimming,
 * deduplication and limit applied to context terms.
 */
#include "records/meeting_data_records.h"

#include <limits>

#include <gtest/gtest.h>

#include "database/models.h"
#include "json/json.h"

namespace quorvel::api {
namespace {

using database::DateTimeUtc;
using database::MeetingRow;
using database::TranscriptRow;

TEST(MeetingDataRecordsTest, MeetingListKeepsIdAndTitle) {
  // The rows arrive with the later meeting first and must leave in that order, since the collector
  // does not sort. The times can come from the clock because they never reach the output.
  auto items = collect_meeting_list_items(std::vector<MeetingRow>{
      {"meeting-2", "Later", DateTimeUtc::now(), DateTimeUtc::now(), "/rec/later"},
      {"meeting-1", "Earlier", DateTimeUtc::now(), DateTimeUtc::now(), std::nullopt}});
  EXPECT_EQ(meeting_list_items_to_json(items),
            R"([{"id":"meeting-2","title":"Later"},{"id":"meeting-1","title":"Earlier"}])");
  EXPECT_EQ(meeting_list_items_to_json({}), "[]");
}

TEST(MeetingDataRecordsTest, TranscriptsLeaveOutAbsentValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // The first row fills the three columns after the timestamp with sum, act and key, none of which
  // may appear in the API record. The third holds an infinite end time, to separate a value that
  // is present but unwritable from one that is absent.
  auto transcripts = collect_api_transcripts(std::vector<TranscriptRow>{
      {"transcript-1", "meeting-1", "Hello", "10:00:01", "sum", "act", "key", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"transcript-2", "meeting-1", "World", "10:00:02", std::nullopt, std::nullopt, std::nullopt, 1.5, 3.0,
       1.5, "Speaker 1", "World."},
      {"transcript-3", "meeting-1", "x", "t", std::nullopt, std::nullopt, std::nullopt, 0.0, inf, std::nullopt,
       std::nullopt, std::nullopt},
  });
  ASSERT_EQ(transcripts.size(), 3u);
  EXPECT_EQ(transcripts[1], (ApiTranscript{"transcript-2", "World", "10:00:02", 1.5, 3.0, 1.5, "Speaker 1",
                                           "World."}));
  std::string out;
  // The writer appends to `out` without clearing it or adding a separator, which is why the
  // expected text is three objects run together. A caller building an array has to add the commas.
  for (const auto& t : transcripts) api_transcript_to_json(t, out);
  // Absent values lose their key, but the infinite end time keeps its key and is written as null.
  // A start time of 0.0 counts as present and is written.
  EXPECT_EQ(out,
            R"({"id":"transcript-1","text":"Hello","timestamp":"10:00:01"})"
            R"({"id":"transcript-2","text":"World","timestamp":"10:00:02","audio_start_time":1.5,)"
            R"("audio_end_time":3.0,"duration":1.5,"speaker":"Speaker 1","polished":"World."})"
            R"({"id":"transcript-3","text":"x","timestamp":"t","audio_start_time":0.0,"audio_end_time":null})");

  // The total is 3 though the page holds one transcript, so the count comes from the record and
  // not from the length of the list.
  EXPECT_EQ(transcripts_page_to_json({{transcripts[0]}, 3, true}),
            R"({"transcripts":[{"id":"transcript-1","text":"Hello","timestamp":"10:00:01"}],)"
            R"("total_count":3,"has_more":true})");
  EXPECT_EQ(meeting_details_to_json({"meeting-1", "Weekly", "2025-03-04T10:20:30.123+00:00",
                                     "2025-03-04T10:20:30+00:00", {}}),
            R"({"id":"meeting-1","title":"Weekly","created_at":"2025-03-04T10:20:30.123+00:00",)"
            R"("updated_at":"2025-03-04T10:20:30+00:00","transcripts":[]})");
}

TEST(MeetingDataRecordsTest, MetadataAndConfigReplies) {
  // An absent folder_path leaves its key out, unlike the apiKey of the model config below, which
  // is written as null.
  EXPECT_EQ(meeting_metadata_to_json({"m", "T", "c", "u", std::nullopt}),
            R"({"id":"m","title":"T","created_at":"c","updated_at":"u"})");
  EXPECT_EQ(meeting_metadata_to_json({"m", "T", "c", "u", "/rec/T"}),
            R"({"id":"m","title":"T","created_at":"c","updated_at":"u","folder_path":"/rec/T"})");

  // A missing config is a valid reply, the bare JSON null, and not an empty object.
  EXPECT_EQ(model_config_reply_to_json(std::nullopt), "null");
  EXPECT_EQ(model_config_reply_to_json(ModelConfigReply{"ollama", "llama3", "large-v3", std::nullopt,
                                                        "http://127.0.0.1:11434"}),
            R"({"provider":"ollama","model":"llama3","whisperModel":"large-v3","apiKey":null,)"
            R"("ollamaEndpoint":"http://127.0.0.1:11434"})");
  EXPECT_EQ(transcript_config_reply_to_json(std::nullopt), "null");
  EXPECT_EQ(transcript_config_reply_to_json(TranscriptConfigReply{"vorlis", "stt", "k"}),
            R"({"provider":"vorlis","model":"stt","apiKey":"k"})");
  EXPECT_EQ(legacy_database_check_to_json(std::nullopt), "null");
  EXPECT_EQ(legacy_database_check_to_json(LegacyDatabaseCheck{true, 40960}), R"({"exists":true,"size":40960})");
}

TEST(MeetingDataRecordsTest, SearchHitsOnePerRow) {
  std::vector<std::pair<std::string, std::string>> asked;
  // Stands in for the real context function: it records each pair of arguments and returns a short
  // marker, so \"alpha beta\" gives \"...alp\". The capture is by reference, so `asked` must
  // outlive the calls.
  MatchContextFn context = [&](std::string_view text, std::string_view query) {
    asked.emplace_back(text, query);
    return "..." + std::string(text.substr(0, 3));
  };
  auto hits = collect_transcript_search_hits({{"meeting-1", "Weekly", "alpha beta", "10:00"},
                                              {"meeting-1", "Weekly", "beta gamma", "10:05"},
                                              {"meeting-2", "Other", "Beta", "11:00"}},
                                             "Beta", context);
  // Two rows of the same meeting stay two hits, because nothing is merged by meeting id.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (TranscriptSearchHit{"meeting-1", "Weekly", "...alp", "10:00"}));
  EXPECT_EQ(hits[1], (TranscriptSearchHit{"meeting-1", "Weekly", "...bet", "10:05"}));
  // Both text and query reach the callback in their original case, so any case folding is left to
  // the callback.
  EXPECT_EQ(asked.at(2), (std::pair<std::string, std::string>{"Beta", "Beta"}));
  EXPECT_EQ(transcript_search_hits_to_json({hits[2]}),
            R"([{"id":"meeting-2","title":"Other","matchContext":"...Bet","timestamp":"11:00"}])");
}

TEST(MeetingDataRecordsTest, TranscriptFileEntriesNumberTheSegments) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<TranscriptSegment> segments = {
      {"transcript-a", "Hi", "10:00:00", 0.0, 1.25, 1.25, "Speaker 1"},
      {"transcript-b", "x", "10:00:01", std::nullopt, 2.0, nan, std::nullopt},
      {"transcript-c", "y", "10:00:02", 3.0, std::nullopt, std::nullopt, ""},
  };
  // In these entries absent times and speakers are written as null instead of being left out, and
  // a NaN duration becomes null too. The sequence_id is the position in the list, counted from 0.
  // An empty speaker stays an empty string, distinct from null.
  EXPECT_EQ(json::to_text(json::Value(build_transcript_json_entries(segments))),
            R"([{"audio_end_time":1.25,"audio_start_time":0.0,"duration":1.25,"id":"transcript-a",)"
            R"("sequence_id":0,"speaker":"Speaker 1","text":"Hi","timestamp":"10:00:00"},)"
            R"({"audio_end_time":2.0,"audio_start_time":null,"duration":null,"id":"transcript-b",)"
            R"("sequence_id":1,"speaker":null,"text":"x","timestamp":"10:00:01"},)"
            R"({"audio_end_time":null,"audio_start_time":3.0,"duration":null,"id":"transcript-c",)"
            R"("sequence_id":2,"speaker":"","text":"y","timestamp":"10:00:02"}])");
  EXPECT_TRUE(build_transcript_json_entries({}).empty());
}

TEST(MeetingDataRecordsTest, ContextTerms) {
  using V = std::vector<std::string>;
  // Terms are trimmed, blank ones are skipped, and repeats are found without regard to case. The
  // first spelling wins, so Alpha is kept and alpha dropped.
  EXPECT_EQ(collect_context_terms({"  Alpha ", "alpha", "", "Beta", "BETA", "   "}), (V{"Alpha", "Beta"}));
  // The leading bytes are an ideographic space, so trimming goes beyond ASCII, and so does case
  // folding, as École and ÉCOLE count as one term. Accents still matter, which leaves Ecole as a
  // term of its own.
  EXPECT_EQ(collect_context_terms({"\xE3\x80\x80" "École\t", "école", "ÉCOLE", "Ecole"}), (V{"École", "Ecole"}));
  EXPECT_EQ(collect_context_terms({}), V{});

  V many;
  for (int i = 0; i < 100; ++i) many.push_back("term" + std::to_string(i));
  V kept = collect_context_terms(many);
  // The limit is 64 and the earliest terms are kept, so the last one is term63.
  ASSERT_EQ(kept.size(), kMaxContextTerms);
  EXPECT_EQ(kept.front(), "term0");
  EXPECT_EQ(kept.back(), "term63");

  // Skipped terms do not count against the limit.
  V with_repeats;
  // Makes 140 entries of which 70 are distinct. If repeats used up places, the first 64 entries
  // would end at t31 and not at t63.
  for (int i = 0; i < 70; ++i) {
    with_repeats.push_back("t" + std::to_string(i));
    with_repeats.push_back("T" + std::to_string(i));
  }
  EXPECT_EQ(collect_context_terms(with_repeats).back(), "t63");
}

}  // namespace
}  // namespace quorvel::api
