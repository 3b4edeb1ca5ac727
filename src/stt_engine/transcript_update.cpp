#include "stt_engine/transcript_update.h"

#include <cmath>

namespace quorvel::stt_engine {

std::string serialize_transcript_update(const TranscriptUpdate& update) {
  if (std::isfinite(update.confidence)) return json::to_text(update);
  TranscriptUpdate readable = update;
  readable.confidence = 0.0f;
  return json::to_text(readable);
}

Result<TranscriptUpdate> parse_transcript_update(std::string_view text) {
  return json::from_text<TranscriptUpdate>(text);
}

}  // namespace quorvel::stt_engine
