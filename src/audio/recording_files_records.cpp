/*
 * Turns transcript segments and recording metadata into JSON; the json_record descriptions in the
 * header decide the fields, so a field added there needs no change here.
 */
#include "audio/recording_files_records.h"

namespace quorvel::audio {

json::Value stored_transcript_segment_to_value(const StoredTranscriptSegment& segment) {
  return json::to_value(segment);
}

void stored_transcript_segments_to_json(const std::vector<StoredTranscriptSegment>& segments,
                                        std::string& out) {
  json::Writer writer(out);
  json::write(writer, segments);
}

std::string write_metadata_json(const RecordingMetadata& metadata) { return json::to_pretty_text(metadata); }

}  // namespace quorvel::audio
