// The transcription task of one recording: runs a live relay session when
// the device is paired, else drops the audio until the recording ends, and
// records a session's outcome in RelayHealth. Nothing here fails or stops
// the recording; the saved audio stays the catch-up source.
//
//   runtime::spawn([app, rx = std::move(transcription_rx)]() mutable {
//     run_relay_engine(app, std::move(rx));
//   });
#pragma once

#include "framework/app.h"
#include "platform/keychain.h"
#include "stt_engine/relay_session.h"

namespace quorvel::stt_engine {

// Returns once the drain has ended, or once the session has ended and
// RelayHealth is written (before its warning). A live session lost while
// the recording runs writes RelayHealth then, not at the recording's end.
void run_relay_engine(const framework::AppHandle& app, AudioReceiver receiver,
                      platform::Keychain& keychain = platform::default_keychain());

}  // namespace quorvel::stt_engine
