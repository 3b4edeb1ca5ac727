// The IPC commands about the system-audio capture backend (this platform has
// exactly one, "screencapturekit") and about the recordings folder. The
// backend commands answer from constants and change nothing.
#pragma once

#include <string>
#include <vector>

#include "audio/device_replies.h"
#include "base/result.h"
#include "framework/app.h"
#include "platform/opener.h"
#include "platform/paths.h"

namespace quorvel::audio {

// Null for "screencapturekit" (byte for byte); nothing is stored.
Status set_audio_backend(std::string backend);
std::string get_current_audio_backend();
std::vector<std::string> get_available_audio_backends();
std::vector<AudioBackendInfo> get_audio_backend_info();

// Shows no dialog: the folder reaches the back end through
// set_recording_preferences.
void select_recording_folder(framework::AppHandle app);

// Opens the preferred recordings folder in the file manager, creating it
// first when it is missing. Only a folder is handed over: an existing entry
// of another kind is refused, since the opener would run a file's handler.
Status open_recordings_folder(framework::AppHandle app);
Status open_recordings_folder_with(const framework::AppHandle& app, const platform::Paths& paths,
                                   platform::Opener& opener);

// The default recordings folder as text (not created).
std::string get_default_recordings_folder_path();

}  // namespace quorvel::audio
