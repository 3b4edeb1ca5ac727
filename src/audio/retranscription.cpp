/*
 * Answers the three retranscription commands with fixed replies and keeps no state; only a start
 * leaves a trace, in the log.
 */
#include "audio/retranscription.h"

#include "base/debug_quote.h"
#include "base/log.h"

namespace quorvel::audio {
namespace {
constexpr std::string_view kRetranscriptionTarget = "app_lib::audio::retranscription";
}  // namespace

Status start_retranscription_command(framework::AppHandle, std::string meeting_id, std::string,
                                     std::optional<std::string>, std::optional<std::string>,
                                     std::optional<std::string>) {
  // The id as given, untrimmed; escaped so that one request stays one line.
  std::string quoted = debug_quote(meeting_id);
  // Drops the quote at each end, which takes for granted that the quoted text has at least two
  // characters. The view points into `quoted`, which therefore has to outlive the log call.
  std::string_view shown = std::string_view(quoted).substr(1, quoted.size() - 2);
  log::info(kRetranscriptionTarget, "stt: retranscription requested for meeting {} but the relay engine is pending",
            shown);
  return Err("transcription queued — the async catch-up path is not wired into this flow yet");
}

bool is_retranscription_in_progress_command() { return false; }

Status cancel_retranscription_command() { return Err("No retranscription in progress"); }

}  // namespace quorvel::audio
