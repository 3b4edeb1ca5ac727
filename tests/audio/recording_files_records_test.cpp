/*
 * Pins the exact JSON text written for stored transcript segments and for recording metadata.
 * Segments have two forms: a compact list appended to a string, and a JSON value with sorted keys.
 * Metadata is written as indented text, checked once as a whole and then field by field. The cases
 * centre on forms that readers of the files could trip over: missing values, NaN, whole numbers
 * and escaped characters.
 */
#include "audio/recording_files_records.h"

#include "json/writer.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace quorvel::audio {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Varies the two fields whose written form changes and fixes the rest. The values go by position,
// so they must follow the order of the struct's fields.
StoredTranscriptSegment segment(float confidence, std::optional<std::string> speaker) {
  return {"seg-7", "hello", 1.5, 3.0, 1.5, "14:03:09", confidence, 7, std::move(speaker)};
}

// The list keeps confidence in its short float form, 0.9, and a whole number keeps its decimal,
// 1.0. NaN has no JSON form and becomes null, while a missing speaker drops its key altogether.
TEST(StoredTranscriptSegmentTest, CompactListWritesShortConfidence) {
  struct Case {
    std::vector<StoredTranscriptSegment> segments;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{segment(0.9f, std::nullopt)},
       R"([{"id":"seg-7","text":"hello","audio_start_time":1.5,"audio_end_time":3.0,"duration":1.5,)"
       R"("display_time":"14:03:09","confidence":0.9,"sequence_id":7}])"},
      {{segment(std::numeric_limits<float>::quiet_NaN(), "S1"), segment(1.0f, std::nullopt)},
       R"([{"id":"seg-7","text":"hello","audio_start_time":1.5,"audio_end_time":3.0,"duration":1.5,)"
       R"("display_time":"14:03:09","confidence":null,"sequence_id":7,"speaker":"S1"},)"
       R"({"id":"seg-7","text":"hello","audio_start_time":1.5,"audio_end_time":3.0,"duration":1.5,)"
       R"("display_time":"14:03:09","confidence":1.0,"sequence_id":7}])"},
  };
  for (const auto& c : cases) {
    // Starting with text in the string shows that the writer appends and does not clear what is
    // there.
    std::string out = "prefix:";
    stored_transcript_segments_to_json(c.segments, out);
    EXPECT_EQ(out, "prefix:" + c.expected);
  }
}

TEST(StoredTranscriptSegmentTest, ValueIsSortedAndWidened) {
  // Here confidence passes through double, so the float nearest 0.9 appears as 0.8999999761581421
  // and not as 0.9.
  EXPECT_EQ(json::to_text(stored_transcript_segment_to_value(segment(0.9f, "S1"))),
            R"({"audio_end_time":3.0,"audio_start_time":1.5,"confidence":0.8999999761581421,)"
            R"("display_time":"14:03:09","duration":1.5,"id":"seg-7","sequence_id":7,"speaker":"S1","text":"hello"})");
  auto no_speaker = segment(std::numeric_limits<float>::quiet_NaN(), std::nullopt);
  no_speaker.audio_end_time = kNaN;
  EXPECT_EQ(json::to_text(stored_transcript_segment_to_value(no_speaker)),
            R"({"audio_end_time":null,"audio_start_time":1.5,"confidence":null,)"
            R"("display_time":"14:03:09","duration":1.5,"id":"seg-7","sequence_id":7,"text":"hello"})");
}

// Compares the whole text, which fixes key order, two-space indentation and the lack of a final
// newline. The version, transcript file, sample rate and null fields are not set here, so they
// must be filled in without the caller.
TEST(RecordingMetadataTest, GoldenFileWithDevices) {
  RecordingMetadata metadata;
  metadata.meeting_name = "Weekly planning";
  metadata.created_at = "2025-06-02T09:30:00.123456700+00:00";
  metadata.devices = {"Headset Microphone", "Speakers"};
  metadata.audio_file = "audio.mp4";
  metadata.status = "recording";
  EXPECT_EQ(write_metadata_json(metadata), R"({
  "version": "1.0",
  "meeting_id": null,
  "meeting_name": "Weekly planning",
  "created_at": "2025-06-02T09:30:00.123456700+00:00",
  "completed_at": null,
  "duration_seconds": null,
  "devices": {
    "microphone": "Headset Microphone",
    "system_audio": "Speakers"
  },
  "audio_file": "audio.mp4",
  "transcript_file": "transcripts.json",
  "sample_rate": 48000,
  "status": "recording"
})");
}

// Each row changes one field of the same base record and looks for its complete line, with
// indentation and comma. The system_audio line has no comma because it is the last in its object.
TEST(RecordingMetadataTest, FieldForms) {
  struct Case {
    std::function<void(RecordingMetadata&)> change;
    std::string line;
  };
  const Case cases[] = {
      {[](auto& m) { m.devices.system_audio.reset(); }, "    \"system_audio\": null\n"},
      {[](auto& m) { m.duration_seconds = 3600; }, "  \"duration_seconds\": 3600.0,\n"},
      {[](auto& m) { m.duration_seconds = 1834.5; }, "  \"duration_seconds\": 1834.5,\n"},
      {[](auto& m) { m.duration_seconds = kNaN; }, "  \"duration_seconds\": null,\n"},
      {[](auto& m) { m.meeting_name = "Q\"3\nRéunion"; }, "  \"meeting_name\": \"Q\\\"3\\nRéunion\",\n"},
      {[](auto& m) { m.audio_file = ""; }, "  \"audio_file\": \"\",\n"},
      {[](auto& m) { m.meeting_id = "meeting-1"; }, "  \"meeting_id\": \"meeting-1\",\n"},
  };
  for (const auto& c : cases) {
    RecordingMetadata metadata;
    metadata.created_at = "2025-06-02T09:30:00+00:00";
    metadata.devices = {"Mic", "Out"};
    metadata.status = "completed";
    // Runs after the base values are set, so that the row's change is the one written.
    c.change(metadata);
    std::string text = write_metadata_json(metadata);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_EQ(text.back(), '}');
  }
}

}  // namespace
}  // namespace quorvel::audio
