/*
 * Turns the error text of a capture stream into one AudioError kind by searching it for known
 * phrases. handle_stream_error logs the text, classifies it, marks the source as missing from the
 * mix and then reports the kind to the recording, in that order. The two probe callbacks stand
 * apart and touch no processor.
 */
#include "audio/capture/stream_errors.h"

#include <array>
#include <string>

#include "base/log.h"
#include "base/unicode.h"

namespace quorvel::audio {
namespace {

constexpr std::string_view kStreamErrorsTarget = kCapturePipelineTarget;
constexpr std::string_view kDiscoveryTarget = "app_lib::audio::devices::discovery";

// Compared with text that is already lower-cased, so a phrase with a capital letter would never
// match.
constexpr std::array<std::string_view, 6> kDeviceLossPhrases = {
    "device is no longer available", "device not found",   "device disconnected",
    "no such device",                "device unavailable", "device removed",
};

using unicode::contains;

struct Classified {
  AudioError kind;
  bool matched;  // false: no rule knew the text
};

// The first rule that matches wins: "stream failed: device not found" gives DeviceDisconnected,
// not StreamFailed, because the loss phrases are tried first.
Classified classify(std::string_view lower) {
  for (std::string_view phrase : kDeviceLossPhrases)
    if (contains(lower, phrase)) return {AudioError::DeviceDisconnected, true};
  if (contains(lower, "permission") || contains(lower, "access denied")) return {AudioError::PermissionDenied, true};
  if (contains(lower, "channel closed")) return {AudioError::ChannelClosed, true};
  if (contains(lower, "stream") && contains(lower, "failed")) return {AudioError::StreamFailed, true};
  // The same kind as the rule above, but `matched` is false, so the caller also logs the text as
  // unknown.
  return {AudioError::StreamFailed, false};
}

}  // namespace

void handle_stream_error(const CaptureProcessor& processor, std::string_view error) {
  const std::string& name = processor.device->name;
  log::error(kStreamErrorsTarget, "Audio stream error for {}: {}", name, error);
  const Classified found = classify(unicode::to_lower(error));
  if (found.kind == AudioError::DeviceDisconnected)
    log::warn(kStreamErrorsTarget, "🔌 Device disconnect detected for: {}", name);
  if (!found.matched) log::warn(kStreamErrorsTarget, "Unknown audio error: {}", error);
  // A stream delivers nothing after its error: the mix no longer waits for it.
  processor.recording_state->set_stream_missing(processor.device_type, true);
  processor.recording_state->report_error(found.kind);
}

platform::DataCallback permission_probe_data_callback() {
  return [](const platform::InputBuffer&) {};
}

platform::ErrorCallback permission_probe_error_callback() {
  return [](const std::string& error) { log::error(kDiscoveryTarget, "Error in audio stream: {}", error); };
}

}  // namespace quorvel::audio
