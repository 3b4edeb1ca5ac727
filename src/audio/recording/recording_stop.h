// The end of the active recording: capture, mixing and device monitoring
// stop, the transcription task is waited for (bounded), the meeting's files
// are saved (bounded) and "recording-stopped" names the folder and meeting.
// Progress goes out as "recording-shutdown-progress" (20, 40, 90, 100).
//
//   TRY(audio::stop_recording(app, save_path));   // from the command or the tray
//   stop_when_stopped_by_itself(app, state);      // a start's commit: at an error limit
//
// One stop runs at a time: a stop that starts while another runs waits for
// it and answers success without doing anything itself.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "framework/app.h"

namespace quorvel::audio {

class RecordingState;

// `save_path` is accepted and not used. Fails only when "recording-stopped"
// cannot be emitted, with that failure's text.
Status stop_recording(const framework::AppHandle& app, const std::string& save_path);

// The same stop with the exit's shorter transcription bound, run by the
// exit clean-up while IS_RECORDING is set.
Status stop_recording_for_exit(const framework::AppHandle& app);

// Has the active recording's own stop run, as a task, once its state stops
// itself at an error limit (at once when it already has). That stop is the
// user's, for that recording alone: one that was stopped or replaced
// meanwhile is left alone. The page is told why ("recording-error"), and
// the saved meeting's status is "stopped_on_error".
void stop_when_stopped_by_itself(const framework::AppHandle& app, const std::shared_ptr<RecordingState>& state);

// The stop's progress ticker while it waits for transcription: every
// interval the "processing_transcripts" stage with the whole seconds since
// it began. Ends only when `stop` is requested.
void emit_shutdown_progress_ticker(const framework::AppHandle& app, std::chrono::milliseconds interval,
                                   std::stop_token stop);

}  // namespace quorvel::audio
