/*
 * Lists the default audio host's output devices by name, asking the host on each call, and answers
 * the standalone capture entry with a fixed error.
 */
#include "audio/capture/system.h"

#include "platform/audio_host.h"

namespace quorvel::audio {

Result<std::vector<std::string>> list_system_audio_devices() {
  auto outputs = platform::audio_hosts()->default_host()->output_devices();
  // Only a failed enumeration is an error; a host without outputs gives an empty list.
  if (!outputs) return Errf("Failed to enumerate output devices: {}", outputs.error());
  std::vector<std::string> names;
  for (const auto& device : *outputs) {
    if (auto name = device->name()) names.push_back(std::move(*name));
  }
  return names;
}

Status start_system_audio_capture() { return Err("System audio capture not yet implemented for this platform"); }

}  // namespace quorvel::audio
