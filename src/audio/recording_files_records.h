// The files a recording leaves in its meeting folder: the segment entries of
// "transcripts.json" (also the get_transcript_history reply) and
// "metadata.json".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace quorvel::audio {

// A final live segment as the recording saver keeps it.
struct StoredTranscriptSegment {
  std::string id;
  std::string text;
  double audio_start_time = 0.0;
  double audio_end_time = 0.0;
  double duration = 0.0;
  std::string display_time;
  float confidence = 0.0f;
  std::uint64_t sequence_id = 0;
  std::optional<std::string> speaker;  // key left out when absent

  bool operator==(const StoredTranscriptSegment&) const = default;
};

constexpr auto json_record(json::Tag<StoredTranscriptSegment>) {
  using T = StoredTranscriptSegment;
  return json::record("StoredTranscriptSegment", json::field("id", &T::id), json::field("text", &T::text),
                      json::field("audio_start_time", &T::audio_start_time),
                      json::field("audio_end_time", &T::audio_end_time),
                      json::field("duration", &T::duration), json::field("display_time", &T::display_time),
                      json::field("confidence", &T::confidence), json::field("sequence_id", &T::sequence_id),
                      json::skip_if_none("speaker", &T::speaker));
}

// One entry of "transcripts.json": sorted keys, confidence widened to 64 bits.
json::Value stored_transcript_segment_to_value(const StoredTranscriptSegment& segment);
// Appends the compact array (declaration order, confidence at 32 bits).
void stored_transcript_segments_to_json(const std::vector<StoredTranscriptSegment>& segments,
                                        std::string& out);

struct RecordingDevices {
  std::optional<std::string> microphone;
  std::optional<std::string> system_audio;

  bool operator==(const RecordingDevices&) const = default;
};

constexpr auto json_record(json::Tag<RecordingDevices>) {
  return json::record("RecordingDevices", json::field("microphone", &RecordingDevices::microphone),
                      json::field("system_audio", &RecordingDevices::system_audio));
}

struct RecordingMetadata {
  std::string version = "1.0";
  std::optional<std::string> meeting_id;
  std::optional<std::string> meeting_name;
  std::string created_at;
  std::optional<std::string> completed_at;
  std::optional<double> duration_seconds;
  RecordingDevices devices;
  std::string audio_file;
  std::string transcript_file = "transcripts.json";
  std::uint32_t sample_rate = 48000;
  // "recording", "completed", "stopped_on_error" (saved, but the program
  // stopped it after audio errors), or "failed" (the audio is not in the folder)
  std::string status;

  bool operator==(const RecordingMetadata&) const = default;
};

constexpr auto json_record(json::Tag<RecordingMetadata>) {
  using T = RecordingMetadata;
  return json::record("RecordingMetadata", json::field("version", &T::version),
                      json::field("meeting_id", &T::meeting_id), json::field("meeting_name", &T::meeting_name),
                      json::field("created_at", &T::created_at), json::field("completed_at", &T::completed_at),
                      json::field("duration_seconds", &T::duration_seconds),
                      json::field("devices", &T::devices), json::field("audio_file", &T::audio_file),
                      json::field("transcript_file", &T::transcript_file),
                      json::field("sample_rate", &T::sample_rate), json::field("status", &T::status));
}

// The pretty text of "metadata.json": declaration order, absent values as null,
// no line feed after the final brace.
std::string write_metadata_json(const RecordingMetadata& metadata);

}  // namespace quorvel::audio
