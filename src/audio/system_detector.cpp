/*
 * Starting only logs a warning and drops the callback, so stopping has nothing to undo.
 */
#include "audio/system_detector.h"

#include "base/log.h"

namespace quorvel::audio {

void SystemAudioDetector::start(SystemAudioCallback callback) {
  log::warn("app_lib::audio::system_detector", "System audio detection is only supported on macOS");
  callback = nullptr;
}

void SystemAudioDetector::stop() {}

}  // namespace quorvel::audio
