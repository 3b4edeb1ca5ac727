/*
 * Finds out about the microphone by using it: the probe goes from host to device to configuration
 * to a running stream, and the first step that fails is logged and answered as a likely denial.
 * The system-audio and screen-recording answers involve no device and are fixed. The system-audio
 * command alone runs its check on a spawned task and waits for it, so it can also return an error.
 */
#include "audio/permissions.h"

#include <memory>
#include <thread>

#include "audio/capture/stream_errors.h"
#include "base/log.h"
#include "base/runtime.h"
#include "platform/audio_host.h"

namespace quorvel::audio {
namespace {

constexpr std::string_view kDiscovery = "app_lib::audio::devices::discovery";
constexpr std::string_view kPermissions = "app_lib::audio::permissions";

}  // namespace

bool trigger_audio_permission(PermissionProbeSettings settings) {
  auto host = platform::audio_hosts()->default_host();
  auto device = host->default_input_device();
  if (!device) {
    log::info(kDiscovery, "[trigger_audio_permission] No default input device found - permission likely denied");
    return false;
  }
  auto config = (*device)->default_input_config();
  if (!config) {
    log::info(kDiscovery, "[trigger_audio_permission] Failed to get input config: {} - permission likely denied",
              config.error());
    return false;
  }
  // Rate and channel count are the device's own defaults, so the probe does not ask for a layout
  // the device may lack; the sample format is F32 whatever the configuration says.
  platform::StreamConfig probe{std::nullopt, config->sample_rate, config->channels, platform::SampleFormat::F32};
  auto stream = (*device)->build_input_stream(probe, permission_probe_data_callback(), permission_probe_error_callback());
  if (!stream) {
    log::info(kDiscovery, "[trigger_audio_permission] Failed to build input stream: {} - permission likely denied",
              stream.error());
    return false;
  }
  if (auto played = (*stream)->play(); !played) {
    log::info(kDiscovery, "[trigger_audio_permission] Failed to play stream: {} - permission likely denied",
              played.error());
    stream->reset();
    return false;
  }
  // The answer is already settled once play() succeeds; the hold only keeps the stream running
  // before it is released.
  std::this_thread::sleep_for(settings.hold);
  log::info(kDiscovery, "[trigger_audio_permission] Stream played successfully - permission granted");
  stream->reset();
  return true;
}

bool check_system_audio_permissions() {
  log::info(kPermissions, "System audio permissions not required on this platform");
  return true;
}

Result<bool> trigger_system_audio_permission_command() {
  auto checked = runtime::spawn([] { return check_system_audio_permissions(); }).join();
  // An error means the task gave no result, which is different from a finished check that answered
  // false.
  if (!checked) return Err("Task join error: " + checked.error());
  return *checked;
}

bool check_screen_recording_permission_command() { return true; }

void request_screen_recording_permission_command() {}

}  // namespace quorvel::audio
