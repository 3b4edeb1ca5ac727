// The shell's own device, transcript-file, level and language commands: thin
// bodies over the audio services, adding the error wording and, for
// save_transcript, the file handling.
#pragma once

#include <string>
#include <vector>

#include "audio/device_info.h"
#include "base/result.h"
#include "framework/app.h"

namespace quorvel::shell {

// Writes `content` to `file_path`, creating missing parent folders first
// ("Failed to create directory: {}"). The file is replaced through a
// temporary file beside it, so a failed write ("Failed to write transcript:
// {}") keeps what was there.
Status save_transcript(std::string file_path, std::string content);

// Inputs and outputs in one list; never fails.
std::vector<audio::AudioDeviceInfo> get_audio_devices();

// A short probe of the default microphone; every failure answers false.
bool trigger_microphone_permission();

// Restarts the synthetic level events for these names; returns once the
// monitoring flag is set again.
void start_audio_level_monitoring(framework::AppHandle app, std::vector<std::string> device_names);
void stop_audio_level_monitoring();
bool is_audio_level_monitoring();

// Only logged: the transcription languages are a preference of their own.
void set_language_preference(std::string language);

}  // namespace quorvel::shell
