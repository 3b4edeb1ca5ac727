// TranscriptSegment: a segment the front end sends with api_save_transcript.
// Only decoded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/record.h"

namespace quorvel::api {

struct TranscriptSegment {
  std::string id;
  std::string text;
  std::string timestamp;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker;

  bool operator==(const TranscriptSegment&) const = default;
};

// The optional fields have no default: the array form needs all seven.
constexpr auto json_record(json::Tag<TranscriptSegment>) {
  using T = TranscriptSegment;
  return json::record("TranscriptSegment", json::field("id", &T::id), json::field("text", &T::text),
                      json::field("timestamp", &T::timestamp),
                      json::field("audio_start_time", &T::audio_start_time),
                      json::field("audio_end_time", &T::audio_end_time),
                      json::field("duration", &T::duration), json::field("speaker", &T::speaker));
}

Result<TranscriptSegment> transcript_segment_from_value(const json::Value& value);

// Decodes every value in order; the first failure is the whole result, and the
// values after it are not looked at.
Result<std::vector<TranscriptSegment>> parse_transcript_segments(std::vector<json::Value> values);

}  // namespace quorvel::api
