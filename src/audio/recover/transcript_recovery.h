// A transcript for a stored meeting made from its saved recording: the whole
// audio file goes to the cloud service as a transcription job, the job is
// polled until it ends, and its final tokens replace the meeting's transcript
// rows in one transaction. Each status the job reports reaches the front end
// as "transcript-recovery-progress".
//
//   auto reply = TRY(recover_meeting_transcript(app, pool, " meeting-1 ", /*force=*/false));
//   // {"count":3,"recovered":true}, {"reason":"no_speech","recovered":false}
//   // or {"count":2,"error":"already_has_transcript"}
//
// Nothing cancels the remote job and nothing serialises two runs for one
// meeting: the count taken inside the transaction decides which one writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "database/manager.h"
#include "database/pool.h"
#include "framework/app.h"
#include "json/value.h"

namespace quorvel::audio {

// Recordings above this size are refused before anything is read or sent.
inline constexpr std::uint64_t kTranscriptionSizeLimit = 26'214'400;  // 25 MiB

// Periods and limits of one run. An app may manage its own value (tests
// shorten them); else these defaults hold.
struct TranscriptRecoverySettings {
  // Slept before every poll of the job, the first one included.
  std::chrono::milliseconds poll_interval{2'000};
  // From the accepted submit, on the monotonic clock; tested before a poll.
  std::chrono::milliseconds deadline{600'000};
  // One tool call, from connecting until its reply has been read.
  std::chrono::milliseconds tool_timeout{30'000};
};

TranscriptRecoverySettings transcript_recovery_settings(const framework::AppHandle& app);

// The whole run; the reply object or the text the front end shows. Up to
// the transaction at its end nothing local changes, whatever the failure.
Result<json::Value> recover_meeting_transcript(const framework::AppHandle& app, const database::Pool& pool,
                                               std::string_view meeting_id, bool force);

// IPC: `force` absent or null is false.
Result<json::Value> api_recover_transcript(framework::AppHandle app, std::shared_ptr<database::AppState> state,
                                           std::string meeting_id, std::optional<bool> force);

}  // namespace quorvel::audio
