/*
 * Decides where one transcript segment stops and the next begins, and folds a run of tokens into
 * one segment with text, times and confidence. Token times are in milliseconds and segment times
 * in seconds. The functions keep no state: the caller holds the open tokens and their speaker and
 * asks about each new token before adding it. The grouping function does this for a whole list, as
 * the live reader does across frames.
 */
#include "stt_engine/relay_segments.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "json/writer.h"

namespace quorvel::stt_engine {

namespace {

// A sentence ends with one of these: ".", "!", "?", em dash, Devanagari danda.
bool ends_sentence(std::string_view text) {
  for (std::string_view mark : {".", "!", "?", "\u2014", "\u0964"})
    if (text.ends_with(mark)) return true;
  return false;
}

}  // namespace

std::optional<std::string> token_speaker_label(const RelayToken& token) {
  if (!token.speaker) return std::nullopt;
  const json::Value& speaker = *token.speaker;
  // A number becomes its JSON text, so labels can be compared as plain strings.
  if (speaker.is_number()) return json::to_text(speaker);
  if (speaker.is_string()) {
    std::string_view trimmed = unicode::trim(speaker.as_string());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

bool is_live_final_token(const RelayToken& token) { return token.is_final == true; }

bool starts_new_segment(const std::vector<RelayToken>& open_tokens, const std::optional<std::string>& open_speaker,
                        const RelayToken& token, const std::optional<std::string>& token_speaker) {
  if (open_tokens.empty()) return false;
  // Two absent labels count as the same speaker, while a label and an absent one differ.
  const bool same_speaker = open_speaker == token_speaker;
  const RelayToken& last = open_tokens.back();
  // Without both times no pause can be measured, and none is assumed. An end at 1000 and a start
  // at 1600 give 600, which is just enough.
  const bool pause = last.end_ms && token.start_ms && *token.start_ms - *last.end_ms >= kSegmentPauseMs;
  const RelayToken& first = open_tokens.front();
  // The span is measured to the new token's end, so the token that would reach the limit opens the
  // next segment. With a first start of 1000, a token ending at 21000 gives 20000 and splits.
  const std::optional<double> reach = token.end_ms ? token.end_ms : token.start_ms;
  const bool span = first.start_ms && reach && *reach - *first.start_ms >= kSegmentSpanMs;
  // A speaker change or a full span cuts even in mid-sentence; a pause alone needs a sentence end
  // before it.
  if (!same_speaker || span) return true;
  if (!pause) return false;
  // A blank last token says nothing: the sentence end is looked for before it.
  for (auto it = open_tokens.rbegin(); it != open_tokens.rend(); ++it) {
    std::string_view text = unicode::trim_end(it->text);
    if (!text.empty()) return ends_sentence(text);
  }
  return false;
}

std::optional<RelaySegment> build_segment_from_tokens(const std::vector<RelayToken>& tokens,
                                                      std::optional<std::string> speaker) {
  if (tokens.empty()) return std::nullopt;
  RelaySegment segment;
  for (const auto& token : tokens) segment.text += token.text;
  if (unicode::is_blank(segment.text)) return std::nullopt;

  std::optional<double> first_start;
  double last_end = 0.0;
  float confidence_sum = 0.0f;
  std::size_t confidences = 0;
  for (const auto& token : tokens) {
    // Takes the earliest start and, below, the latest end, so the result does not depend on token
    // order.
    if (token.start_ms) first_start = first_start ? std::min(*first_start, *token.start_ms) : *token.start_ms;
    if (token.end_ms) last_end = std::max(last_end, *token.end_ms);
    if (token.confidence) {
      confidence_sum += *token.confidence;
      ++confidences;
    }
  }
  segment.start = first_start ? *first_start / 1000.0 : 0.0;
  // Without a usable end the segment ends where it starts and its duration is 0. Tokens at 1200 to
  // 1500 and 1500 to 2100 give 1.2, 2.1 and about 0.9 seconds.
  segment.end = last_end > 0.0 ? last_end / 1000.0 : segment.start;
  segment.duration = segment.end - segment.start > 0.0 ? segment.end - segment.start : 0.0;
  // Averages only the tokens that carry a confidence: 0.5, none and 1.0 give 0.75. With none at
  // all it is 1, which also avoids dividing by zero.
  segment.confidence = confidences ? confidence_sum / static_cast<float>(confidences) : 1.0f;
  segment.speaker = std::move(speaker);
  return segment;
}

std::vector<RelaySegment> group_tokens_into_segments(const std::vector<RelayToken>& tokens) {
  std::vector<RelaySegment> segments;
  std::vector<RelayToken> open;
  std::optional<std::string> open_speaker;
  for (const auto& token : tokens) {
    auto label = token_speaker_label(token);
    if (starts_new_segment(open, open_speaker, token, label)) {
      if (auto segment = build_segment_from_tokens(open, open_speaker)) segments.push_back(std::move(*segment));
      open.clear();
      open_speaker.reset();
    }
    // The label is moved only now, after the comparison above has used it.
    if (open.empty()) open_speaker = std::move(label);
    open.push_back(token);
  }
  // Closes the last segment, which no later token would do; an empty list adds nothing.
  if (auto segment = build_segment_from_tokens(open, open_speaker)) segments.push_back(std::move(*segment));
  return segments;
}

}  // namespace quorvel::stt_engine
