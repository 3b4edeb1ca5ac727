// TranscriptUpdate: one piece of live transcript, the payload of the
// "transcript-update" event. Written as compact JSON when the event is
// emitted; read back by the recording's listener, which keeps final updates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/record.h"

namespace quorvel::stt_engine {

struct TranscriptUpdate {
  std::string text;
  std::string timestamp;  // local wall-clock time, "%H:%M:%S"
  std::string source;     // "relay" for the live cloud relay
  std::uint64_t sequence_id = 0;
  double chunk_start_time = 0.0;
  bool is_partial = false;
  float confidence = 0.0f;
  double audio_start_time = 0.0;
  double audio_end_time = 0.0;
  double duration = 0.0;
  std::optional<std::string> speaker;

  bool operator==(const TranscriptUpdate&) const = default;
};

constexpr auto json_record(json::Tag<TranscriptUpdate>) {
  using T = TranscriptUpdate;
  return json::record("TranscriptUpdate", json::field("text", &T::text),
                      json::field("timestamp", &T::timestamp), json::field("source", &T::source),
                      json::field("sequence_id", &T::sequence_id),
                      json::field("chunk_start_time", &T::chunk_start_time),
                      json::field("is_partial", &T::is_partial),
                      json::field("confidence", &T::confidence),
                      json::field("audio_start_time", &T::audio_start_time),
                      json::field("audio_end_time", &T::audio_end_time),
                      json::field("duration", &T::duration),
                      json::skip_if_none("speaker", &T::speaker));
}

// Compact JSON text. A non-finite confidence or time is written as 0.0: null
// would make the payload unreadable for the listener and drop a final
// segment.
std::string serialize_transcript_update(const TranscriptUpdate& update);

Result<TranscriptUpdate> parse_transcript_update(std::string_view text);

}  // namespace quorvel::stt_engine
