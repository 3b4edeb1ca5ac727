/*
 * Turns live transcript updates into JSON text and back, replacing NaN and infinity on the way out
 * only.
 */
#include "stt_engine/transcript_update.h"

#include <cmath>

namespace quorvel::stt_engine {

namespace {

template <class F>
void zero_if_not_finite(F& number) {
  if (!std::isfinite(number)) number = F{0};
}

}  // namespace

std::string serialize_transcript_update(const TranscriptUpdate& update) {
  // The numbers are cleaned in a copy, so the caller's update keeps its original values.
  TranscriptUpdate readable = update;
  zero_if_not_finite(readable.confidence);
  zero_if_not_finite(readable.chunk_start_time);
  zero_if_not_finite(readable.audio_start_time);
  zero_if_not_finite(readable.audio_end_time);
  zero_if_not_finite(readable.duration);
  return json::to_text(readable);
}

Result<TranscriptUpdate> parse_transcript_update(std::string_view text) {
  return json::from_text<TranscriptUpdate>(text);
}

}  // namespace quorvel::stt_engine
