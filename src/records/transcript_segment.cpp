/*
 * Decodes transcript segments from parsed JSON values, one at a time or as a list.
 */
#include "records/transcript_segment.h"

namespace quorvel::api {

Result<TranscriptSegment> transcript_segment_from_value(const json::Value& value) {
  return json::from_value<TranscriptSegment>(value);
}

Result<std::vector<TranscriptSegment>> parse_transcript_segments(std::vector<json::Value> values) {
  std::vector<TranscriptSegment> segments;
  segments.reserve(values.size());
  // TRY leaves this function with the error at once, so the segments decoded before it are
  // discarded.
  for (const json::Value& value : values) segments.push_back(TRY(transcript_segment_from_value(value)));
  return segments;
}

}  // namespace quorvel::api
