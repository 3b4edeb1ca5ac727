/*
 * Receives frames in a loop and keeps one open segment of final tokens between them. Each decoded
 * frame without an error adds its final tokens to that segment, then a partial update shows the
 * segment followed by the frame's interim tokens. The segment goes out as final when a token must
 * start a new one or when the stream ends normally. The segment rules themselves are shared with
 * the transcription of saved recordings.
 */
#include "stt_engine/relay_reader.h"


#include <utility>

#include "base/log.h"
#include "base/time.h"

namespace quorvel::stt_engine {

namespace {

constexpr std::string_view kRelayReaderTarget = "app_lib::stt_engine";
constexpr std::uint16_t kCloseUnauthorized = 4401;
constexpr std::uint16_t kCloseNotProvisioned = 4503;

std::string local_time_text(std::chrono::system_clock::time_point at) { return time::format_local(at, "%H:%M:%S"); }

// The open segment: final tokens not yet emitted, and their speaker.
struct OpenSegment {
  std::vector<RelayToken> tokens;
  std::optional<std::string> speaker;

  // Leaves the segment empty even when its text was blank and nothing was emitted. The reset is
  // needed because a moved-from optional still holds a value.
  void emit_final(const framework::AppHandle& app, const WallClock& clock) {
    emit_relay_transcript_update(app, tokens, false, std::move(speaker), clock);
    tokens.clear();
    speaker.reset();
  }
};

}  // namespace

void emit_relay_transcript_update(const framework::AppHandle& app, const std::vector<RelayToken>& tokens,
                                  bool is_partial, std::optional<std::string> speaker, const WallClock& clock) {
  auto segment = build_segment_from_tokens(tokens, std::move(speaker));
  // Leaving here, before the sequence id is taken, means a blank update uses up no number.
  if (!segment) return;
  TranscriptUpdate update{
      .text = std::move(segment->text),
      .timestamp = local_time_text(clock ? clock() : std::chrono::system_clock::now()),
      .source = "relay",
      .sequence_id = NEXT_SEQUENCE_ID.fetch_add(1),
      .chunk_start_time = segment->start,
      .is_partial = is_partial,
      .confidence = segment->confidence,
      .audio_start_time = segment->start,
      .audio_end_time = segment->end,
      .duration = segment->duration,
      .speaker = std::move(segment->speaker),
  };
  if (auto sent = app.emit(kTranscriptUpdateEvent, serialize_transcript_update(update)); !sent)
    log::warn(kRelayReaderTarget, "stt relay: failed to emit transcript-update: {}", sent.error());
}

Status read_relay_messages(const framework::AppHandle& app, net::WebSocket& reader, std::stop_token stop,
                           const WallClock& clock) {
  OpenSegment open;
  for (;;) {
    // No stall limit is set, so a long silence does not end the session.
    auto message = reader.receive({.stall = std::nullopt, .stop = stop});
    if (!message) {
      // Tested before the final emission, since a stop must emit nothing.
      if (message.error().kind == net::ErrorKind::Cancelled) return Ok();
      open.emit_final(app, clock);
      // The relay broke the protocol's bound, and the stream has closed the
      // connection: say so, rather than leave the next send to fail with
      // the stream's "Operation canceled".
      if (message.error().kind == net::ErrorKind::TooLarge) {
        log::warn(kRelayReaderTarget, "stt relay: relay frame too large ({}); session ends", message.error().message);
        return Errf("relay frame too large: {}", message.error().message);
      }
      return Ok();
    }
    if (message->type == net::Message::Type::Binary) continue;
    if (message->type == net::Message::Type::Close) {
      if (message->close_code == kCloseUnauthorized)
        return Errf("{}: relay refused the device token: {}", "device_unauthorized", message->data);
      if (message->close_code == kCloseNotProvisioned) return Err("stt_not_provisioned");
      open.emit_final(app, clock);
      return Ok();
    }

    auto frame = parse_relay_message(message->data);
    // A frame that does not decode is skipped and the session goes on.
    if (!frame) continue;
    // Looked at before the tokens, so tokens in the same frame as an error are ignored.
    if (frame->error) {
      log::warn(kRelayReaderTarget, "stt relay: upstream reported '{}'; session ends", *frame->error);
      return Err(std::move(*frame->error));
    }
    // Interim tokens live for one frame only. If "Hello" is final and " wor" interim, the update
    // reads "Hello wor"; when the next frame brings " world" as final, it reads "Hello world" with
    // nothing doubled.
    std::vector<RelayToken> interim;
    for (auto& token : frame->tokens) {
      if (!is_live_final_token(token)) {
        interim.push_back(std::move(token));
        continue;
      }
      auto label = token_speaker_label(token);
      // Must run before the token is added: the open segment is closed without it, and the token
      // then begins the next one.
      if (starts_new_segment(open.tokens, open.speaker, token, label)) open.emit_final(app, clock);
      // The first token names the speaker of the whole segment.
      if (open.tokens.empty()) open.speaker = std::move(label);
      open.tokens.push_back(std::move(token));
    }
    // A copy, because the final tokens must stay open for later frames.
    std::vector<RelayToken> shown = open.tokens;
    shown.insert(shown.end(), std::make_move_iterator(interim.begin()), std::make_move_iterator(interim.end()));
    // With no final token open there is no speaker, so an update of interim tokens alone carries
    // none.
    emit_relay_transcript_update(app, shown, true, open.speaker, clock);
    // Comes after the tokens, so those sent with the closing frame are still included.
    if (frame->finished == true) {
      open.emit_final(app, clock);
      return Ok();
    }
  }
}

}  // namespace quorvel::stt_engine
