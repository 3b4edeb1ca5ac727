/*
 * Loads the pairing and, by what it finds, either drains the audio or hands it to a live session.
 * The two drain paths first take the waiting session context and leave the health as it was, so
 * the status keeps telling how the last session went. The session path turns the outcome, a plain
 * Status, into a health value and, on failure, one warning.
 */
#include "stt_engine/relay_engine.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "stt_engine/relay_config.h"
#include "stt_engine/session_context.h"

namespace quorvel::stt_engine {

namespace {

constexpr std::string_view kRelayEngineTarget = "app_lib::stt_engine";

// The health is written before the warning, so a status asked for on seeing
// the warning already tells it.
void record_session_outcome(const Status& outcome) {
  if (outcome) {
    set_relay_health(RelayHealth::ready);
    return;
  }
  const std::string& error = outcome.error();
  // The refusals are known by their text alone. A search is used rather than a comparison because
  // the reader adds the close reason, as in "device_unauthorized: relay refused the device token:
  // ...".
  if (error.find("stt_not_provisioned") != std::string::npos) {
    set_relay_health(RelayHealth::stt_not_provisioned);
    log::warn(kRelayEngineTarget,
              "stt relay: transcription isn't configured on the Vorlis server (stt_not_provisioned); recording "
              "unaffected — transcription runs once the server is provisioned");
  } else if (error.find("device_unauthorized") != std::string::npos) {
    set_relay_health(RelayHealth::device_unauthorized);
    log::warn(kRelayEngineTarget,
              "stt relay: the Vorlis server refused this device's credential mid-session (revoked?); recording "
              "unaffected — disconnect and pair again with a new code");
  } else {
    set_relay_health(RelayHealth::degraded);
    log::warn(kRelayEngineTarget,
              "stt relay: live session degraded ({}); recording unaffected — transcription will catch up from the "
              "saved audio",
              error);
  }
}

}  // namespace

void run_relay_engine(const framework::AppHandle& app, AudioReceiver receiver, platform::Keychain& keychain) {
  auto pairing = load_relay_config(app, keychain);
  if (!pairing) {
    // A context meant for this recording must not reach a later one.
    take_session_context();
    log::warn(kRelayEngineTarget,
              "stt: OS credential storage unavailable ({}); recording continues, transcription queues until the "
              "keychain is accessible",
              pairing.error());
    drain_audio_until_closed(std::move(receiver));
    return;
  }
  if (!*pairing) {
    take_session_context();
    log::info(kRelayEngineTarget, "stt: not paired — recording continues, transcription queues until pairing");
    drain_audio_until_closed(std::move(receiver));
    return;
  }

  // Set once the session has reported through the callback, which may happen before it returns.
  // The callback holds this local by reference, so it must not be called after this function has
  // ended.
  bool recorded = false;
  auto record = [&recorded](const Status& outcome) {
    recorded = true;
    record_session_outcome(outcome);
  };
  Status outcome = relay_stt_session(app, **pairing, std::move(receiver), record);
  // Covers a session that returned without reporting; after a report, a second call would repeat
  // the warning or overwrite the health.
  if (!recorded) record_session_outcome(outcome);
}

}  // namespace quorvel::stt_engine
