// The re-transcription commands. No re-transcription job exists behind them:
// a start is logged and refused, nothing is ever in progress, and there is
// nothing to cancel. A saved recording is transcribed again through
// api_recover_transcript instead.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "framework/app.h"

namespace quorvel::audio {

// Always fails with the same text, after one log line naming the meeting id.
// The other arguments are read and dropped.
Status start_retranscription_command(framework::AppHandle app, std::string meeting_id,
                                     std::string meeting_folder_path, std::optional<std::string> language,
                                     std::optional<std::string> model, std::optional<std::string> provider);
bool is_retranscription_in_progress_command();
Status cancel_retranscription_command();

}  // namespace quorvel::audio
