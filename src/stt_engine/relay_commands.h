// The IPC commands over the device's pairing: pair by a one-time code, set
// or clear a pairing by hand, forget it, show it, the engine status, and the
// calendar meetings the service knows for the paired account.
//
// The credential travels only over https, or plain http to this machine;
// another base URL is refused before anything is sent.
#pragma once

#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "json/value.h"
#include "stt_engine/status_replies.h"

namespace quorvel::stt_engine {

// Exchanges the code at "{base}/api/pairing/exchange" for a credential and
// stores the pairing; RelayHealth starts over at ready.
Result<VorlisSyncStatus> vorlis_sync_pair(const framework::AppHandle& app, const std::string& base_url,
                                          const std::string& code);

// Both given: stored as the pairing (tenant and device name removed); both
// blank: the pairing is cleared. RelayHealth stays as it is.
Status vorlis_sync_set_relay(const framework::AppHandle& app, const std::string& base_url,
                             const std::string& credential);

// Clears the pairing; RelayHealth is ready afterwards whatever the outcome.
Status vorlis_sync_unpair(const framework::AppHandle& app);

VorlisSyncStatus vorlis_sync_get_status(const framework::AppHandle& app);

// Whether live transcription can work now, and why not, in one sentence.
SttEngineStatus stt_engine_status(const framework::AppHandle& app);

// The service's "result" for list_gcal_meetings up to seven days ahead
// (null when the reply has none), passed on unchanged.
Result<json::Value> vorlis_sync_list_meetings(const framework::AppHandle& app);

}  // namespace quorvel::stt_engine
