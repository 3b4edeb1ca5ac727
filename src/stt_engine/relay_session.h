// The live relay session of one recording: one WebSocket to the speech
// relay, the session config, a streaming WAV header, one 16-bit PCM frame
// per audio window, the end of audio and a bounded wait for the last
// results, which the reader task turns into "transcript-update" events.
//
//   Status outcome = relay_stt_session(app, *config, std::move(receiver));
//
// The session never retries. A failure before streaming releases the
// receiver undrained (the pipeline's later sends then fail); after a failed
// send the rest of the recording is drained, since the saved audio is the
// catch-up source. Neither the credential nor the relay address reaches a
// log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/runtime_channel.h"
#include "framework/app.h"
#include "records/audio_types.h"
#include "stt_engine/relay_config.h"

namespace quorvel::stt_engine {

using AudioReceiver = runtime::Receiver<audio::AudioChunk>;

inline constexpr std::string_view kRelayLivePath = "/api/stt/live";
inline constexpr std::string_view kRelayKeyHeader = "x-vorlis-key";

// The session's time limits. An app may manage its own value (tests shorten
// them); else these defaults hold.
struct RelaySessionSettings {
  // Resolution, TCP, TLS and the handshake together.
  std::chrono::milliseconds connect_timeout{15000};
  // One frame written and flushed, and the closing handshake.
  std::chrono::milliseconds send_timeout{30000};
  // For the reader once the end of audio is sent.
  std::chrono::milliseconds finish_wait{30000};
  // For the reader after a failed send and the drain.
  std::chrono::milliseconds failed_send_wait{2000};
};

RelaySessionSettings relay_session_settings(const framework::AppHandle& app);

// The relay's address under a base URL: the first "https://" becomes
// "wss://", then the first "http://" becomes "ws://", and "/api/stt/live"
// follows.
std::string relay_live_url(std::string_view base_url);

// The 44-byte header of a WAV stream of open length (both sizes
// 0xFFFFFFFF), mono 16-bit; rates below 8001 are written as 8000.
std::string streaming_wav_header(std::uint32_t sample_rate);

// Little-endian signed 16-bit samples, 2 bytes each: clamped to -1..1,
// scaled by 32767 and truncated toward zero; NaN gives 0.
std::vector<std::uint8_t> pcm16_from_f32(std::span<const float> samples);

// Receives and drops chunks until the channel closes, then logs how many
// were not transcribed.
void drain_audio_until_closed(AudioReceiver receiver);

// Runs the whole session; returns once it is over (normally after the
// channel has closed). Errors are the session's texts ("bad relay url: ...",
// "credential not header-safe", "relay connect failed: ...", "session config
// send failed: ...", "header send failed: ...", "audio send failed: ...",
// "relay session error: " + the reader's text, "relay reader failed: ...",
// and the finish timeout). A send that fails ends the live session while the
// recording goes on: `ended`, when given, gets that outcome before the rest
// of the recording is drained, so the session's state is known at once.
using SessionEnded = std::function<void(const Status&)>;
Status relay_stt_session(const framework::AppHandle& app, const RelayConfig& config, AudioReceiver receiver,
                         const SessionEnded& ended = {});

}  // namespace quorvel::stt_engine
