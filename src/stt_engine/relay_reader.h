// The live session's reader: turns the relay's frames into
// "transcript-update" events and decides how the session's reading ends.
//
//   auto reading = runtime::spawn([app, &ws](std::stop_token stop) {
//     return read_relay_messages(app, ws, stop);
//   });
//
// The reader only receives on the socket; the session sends on it from its
// own task, as the WebSocket client allows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "net/websocket.h"
#include "stt_engine/relay_messages.h"
#include "stt_engine/relay_segments.h"
#include "stt_engine/transcript_update.h"

namespace quorvel::stt_engine {

inline constexpr std::string_view kTranscriptUpdateEvent = "transcript-update";

// Sequence ids of every update of the process, partial and final alike;
// never reset, so the recording's listener can key segments by them.
inline std::atomic<std::uint64_t> NEXT_SEQUENCE_ID{1};

// The wall clock the updates' "%H:%M:%S" local times come from; empty means
// the system clock.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Builds one update of these tokens (none for no tokens or a blank text),
// gives it the next sequence id and emits it. A failed emission is logged
// and otherwise ignored.
void emit_relay_transcript_update(const framework::AppHandle& app, const std::vector<RelayToken>& tokens,
                                  bool is_partial, std::optional<std::string> speaker, const WallClock& clock = {});

// Reads until the stream ends. Success: "finished", a close other than the
// two refusals, the end of the stream or a transport error (each after the
// open segment was emitted as final). Errors: the relay's "error" text;
// "relay frame too large: ..." for a message over the read limit (after the
// open segment was emitted);
// "device_unauthorized: relay refused the device token: {reason}" for close
// 4401; "stt_not_provisioned" for close 4503; the open segment is dropped
// then, as the saved audio is transcribed later. A stop ends it at once,
// emitting nothing more.
Status read_relay_messages(const framework::AppHandle& app, net::WebSocket& reader, std::stop_token stop = {},
                           const WallClock& clock = {});

}  // namespace quorvel::stt_engine
