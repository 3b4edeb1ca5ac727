// How recognised tokens become transcript segments: one speaker, one stretch
// of speech, cut at a sentence end after a pause or when a segment grows too
// long. The live reader applies these rules token by token; a saved
// recording's transcription applies them to its finished token list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "stt_engine/relay_messages.h"

namespace quorvel::stt_engine {

// A pause of this many milliseconds after a sentence end starts a segment.
inline constexpr double kSegmentPauseMs = 600.0;
// A segment never spans this many milliseconds from its first start.
inline constexpr double kSegmentSpanMs = 20000.0;

// One segment of a finished token list; times in seconds.
struct RelaySegment {
  std::string text;
  std::optional<std::string> speaker;
  double start = 0.0;
  double end = 0.0;
  double duration = 0.0;
  float confidence = 1.0f;
  bool operator==(const RelaySegment&) const = default;
};

// A number as JSON writes it, or a string trimmed and not blank; anything
// else gives no label. So 7 and "7" are the same speaker.
std::optional<std::string> token_speaker_label(const RelayToken& token);

// In the live stream a token is final only when it says so; a saved
// recording's job counts an absent flag as final (retain_final_relay_tokens).
bool is_live_final_token(const RelayToken& token);

// Whether `token` (with label `token_speaker`) must open a new segment
// instead of joining the open one.
bool starts_new_segment(const std::vector<RelayToken>& open_tokens, const std::optional<std::string>& open_speaker,
                        const RelayToken& token, const std::optional<std::string>& token_speaker);

// The segment of these tokens; none for no tokens or a blank text.
std::optional<RelaySegment> build_segment_from_tokens(const std::vector<RelayToken>& tokens,
                                                      std::optional<std::string> speaker);

// `tokens` are final already (the caller chose them); segments in order.
std::vector<RelaySegment> group_tokens_into_segments(const std::vector<RelayToken>& tokens);

}  // namespace quorvel::stt_engine
