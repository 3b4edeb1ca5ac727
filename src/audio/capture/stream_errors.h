// What a failing capture stream reports: its error text classified into one
// AudioError kind and counted by the recording. Also the callbacks of the
// short microphone permission probe, whose errors reach no recording.
#pragma once

#include <string_view>

#include "audio/capture/processor.h"
#include "platform/audio_host.h"
#include "records/audio_types.h"

namespace quorvel::audio {

// Logs the error, classifies its lower-cased text (device loss, permission,
// closed channel, stream failure, in that order; anything else is a stream
// failure) and reports the kind to the processor's recording.
void handle_stream_error(const CaptureProcessor& processor, std::string_view error);

// The permission probe's data callback ignores its buffers; its error
// callback only logs.
platform::DataCallback permission_probe_data_callback();
platform::ErrorCallback permission_probe_error_callback();

}  // namespace quorvel::audio
