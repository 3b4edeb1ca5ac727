// The front end's stop of the active recording: a thin shell around the
// recording stop that also makes sure the save path's folder exists.
#pragma once

#include "base/result.h"
#include "config/recording_preferences.h"
#include "framework/app.h"

namespace quorvel::shell {

// Success at once when nothing records; otherwise the stop, whose failure
// comes back as "Failed to stop recording: {}". A save folder that cannot
// be created is only logged: the recording is stopped and saved by then.
Status stop_recording(framework::AppHandle app, config::RecordingArgs args);

}  // namespace quorvel::shell
