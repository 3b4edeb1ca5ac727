// The process-wide system-audio capture backend. This platform has exactly
// one, so the setting decides nothing; streams read it for their logs.
#pragma once

#include <string_view>

namespace quorvel::audio {

enum class CaptureBackend { ScreenCaptureKit };

// "ScreenCaptureKit".
std::string_view display_name(CaptureBackend backend);

// Under the setting's read lock.
CaptureBackend get_current_capture_backend();
// Under its write lock.
void set_current_capture_backend(CaptureBackend backend);

}  // namespace quorvel::audio
