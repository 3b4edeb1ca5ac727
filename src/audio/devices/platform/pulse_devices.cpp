/*
 * Lists the audio devices of the Windows host and finds the endpoint and stream configuration for
 * a given device. A search strips the direction suffix from the name, ranks the endpoints with
 * matches, then settles on a configuration. The two directions differ: find_output works through
 * the candidates until one yields a configuration and then tries the default output, while
 * find_input commits to the best candidate and takes the default input only when no name matched.
 * Listing instead widens its source step by step for as long as the list is still empty.
 */
#include "audio/devices/platform/pulse_devices.h"

#include <algorithm>
#include <string>

#include "base/log.h"

namespace quorvel::audio {
namespace {

constexpr std::string_view kWindowsTarget = "app_lib::audio::devices::platform::windows";
// Both suffixes start with a space, so stripping one leaves no trailing blank on the name. They
// equal what audio_device_string appends.
constexpr std::string_view kInputSuffix = " (input)";
constexpr std::string_view kOutputSuffix = " (output)";
using platform::SampleFormat;

// Endpoints whose name can't be read are left out, so a list of devices may add nothing to `out`.
void append(std::vector<AudioDeviceInfo>& out, const std::vector<AudioDeviceHandle>& devices,
            DeviceDirection direction) {
  for (const auto& device : devices) {
    if (auto name = device->name()) out.push_back({std::move(*name), direction});
  }
}

// Strips repeats of one suffix only, matching case: "Mic (input) (input)" gives "Mic", but "Mic
// (output) (input)" gives "Mic (output)", because the loop stops after the first suffix that fits.
std::string base_name(std::string_view name) {
  for (std::string_view suffix : {kInputSuffix, kOutputSuffix}) {
    if (!name.ends_with(suffix)) continue;
    while (name.ends_with(suffix)) name.remove_suffix(suffix.size());
    break;
  }
  return std::string(name);
}

// An endpoint with the name read while matching, kept so that later warnings and errors can quote
// it without asking the device again.
struct Candidate {
  AudioDeviceHandle device;
  std::string name;
};

// The endpoints that match `base`: exact names first, then names that
// contain it, each in enumeration order. A name that merely contains the
// base ("Mic 2 (USB)" for "Mic") must not win over the exact one.
std::vector<Candidate> matches(const std::vector<AudioDeviceHandle>& devices, const std::string& base,
                               std::string_view checking) {
  std::vector<Candidate> exact, containing;
  for (const auto& device : devices) {
    auto name = device->name();
    if (!name) continue;
    log::info(kWindowsTarget, "{}{}", checking, *name);
    if (*name == base) {
      exact.push_back({device, std::move(*name)});
    } else if (name->find(base) != std::string::npos) {
      containing.push_back({device, std::move(*name)});
    }
  }
  exact.insert(exact.end(), containing.begin(), containing.end());
  return exact;
}

// Stereo F32, else any F32, else the first; `first_only` says the first was
// taken for want of an F32 range.
const StreamConfigRange& choose_range(const std::vector<StreamConfigRange>& ranges, bool& stereo_f32,
                                      bool& first_only) {
  // Both flags stay false when an F32 range that isn't stereo is taken. With I16 stereo, F32 mono
  // and F32 stereo in that order, the third range wins; without the third, the second does.
  stereo_f32 = first_only = false;
  for (const auto& r : ranges) {
    if (r.sample_format == SampleFormat::F32 && r.channels == 2) {
      stereo_f32 = true;
      return r;
    }
  }
  for (const auto& r : ranges) {
    if (r.sample_format == SampleFormat::F32) return r;
  }
  first_only = true;
  // `ranges` must not be empty here; callers make sure of that first. The result refers into
  // `ranges`, which therefore has to outlive it.
  return ranges.front();
}

// The ranges of a candidate when it lists any; warns when it does not.
std::optional<std::vector<StreamConfigRange>> usable_ranges(Result<std::vector<StreamConfigRange>> ranges,
                                                            const std::string& name, std::string_view direction) {
  // A failed query and an empty list both give nullopt, so a caller that gets a value may pass it
  // straight to choose_range.
  if (!ranges) {
    log::warn(kWindowsTarget, "Could not enumerate supported configurations for device: {}", name);
    return std::nullopt;
  }
  if (ranges->empty()) {
    log::warn(kWindowsTarget, "No supported {} configurations found for device: {}", direction, name);
    return std::nullopt;
  }
  return std::move(*ranges);
}

Result<FoundDevice> find_output(platform::AudioHost& host, const AudioDeviceInfo& device, const std::string& base) {
  auto not_found = [&] { return Err("Device not found or no compatible configuration available: " + device.name); };
  // A failed enumeration ends the search with its error; the default output is tried only after a
  // list was obtained.
  auto outputs = TRY(host.output_devices());
  for (auto& candidate : matches(outputs, base, "Checking output device: ")) {
    if (auto ranges = usable_ranges(candidate.device->supported_output_configs(), candidate.name, "output")) {
      bool stereo_f32 = false, first_only = false;
      auto config = DeviceStreamConfig::from_range(choose_range(*ranges, stereo_f32, first_only));
      if (stereo_f32) log::info(kWindowsTarget, "Using stereo F32 output config: {}", platform::describe(config));
      return FoundDevice{candidate.device, config};
    }
    // Reached when the candidate lists no ranges. If it has no default configuration either, the
    // loop moves on to the next candidate.
    if (auto config = candidate.device->default_output_config()) return FoundDevice{candidate.device, *config};
  }
  log::info(kWindowsTarget, "No matching output device found, trying default output device");
  auto fallback = host.default_output_device();
  if (!fallback) return not_found();
  // The default output needs a readable name to be accepted, even though the result doesn't carry
  // it.
  auto name = (*fallback)->name();
  if (!name) return not_found();
  log::info(kWindowsTarget, "Using default output device: {}", *name);
  // The order is reversed from the loop above: the default configuration comes first, and the
  // listed ranges serve only when it fails, with the first one taken whatever its format.
  if (auto config = (*fallback)->default_output_config()) return FoundDevice{*fallback, *config};
  auto ranges = (*fallback)->supported_output_configs();
  if (ranges && !ranges->empty()) return FoundDevice{*fallback, DeviceStreamConfig::from_range(ranges->front())};
  return not_found();
}

Result<FoundDevice> find_input(platform::AudioHost& host, const AudioDeviceInfo& device, const std::string& base) {
  auto inputs = TRY(host.input_devices());
  auto candidates = matches(inputs, base, "Checking input device: ");
  if (!candidates.empty()) {
    // The best match decides; later endpoints are not tried.
    auto& chosen = candidates.front();
    // Inputs prefer the device's own default configuration, so the F32 preference of choose_range
    // applies only when that query fails.
    auto config = chosen.device->default_input_config();
    if (config) return FoundDevice{chosen.device, *config};
    log::warn(kWindowsTarget, "Failed to get default input config: {}. Trying supported configs...", config.error());
    if (auto ranges = usable_ranges(chosen.device->supported_input_configs(), chosen.name, "input")) {
      bool stereo_f32 = false, first_only = false;
      auto chosen_config = DeviceStreamConfig::from_range(choose_range(*ranges, stereo_f32, first_only));
      if (first_only) log::info(kWindowsTarget, "Using fallback input config: {}", platform::describe(chosen_config));
      return FoundDevice{chosen.device, chosen_config};
    }
    // A matching input without a usable configuration is an error; the search doesn't switch to
    // the default input, which would record from a different device than the one named.
    return Err("No compatible input configuration found for device: " + chosen.name);
  }
  log::info(kWindowsTarget, "No matching input device found, trying default input device");
  auto not_found = [&] { return Err("Device not found or no compatible configuration available: " + device.name); };
  auto fallback = host.default_input_device();
  if (!fallback || !(*fallback)->name()) return not_found();
  if (auto config = (*fallback)->default_input_config()) return FoundDevice{*fallback, *config};
  auto ranges = (*fallback)->supported_input_configs();
  if (ranges && !ranges->empty()) return FoundDevice{*fallback, DeviceStreamConfig::from_range(ranges->front())};
  return not_found();
}

}  // namespace

std::vector<AudioDeviceInfo> list_windows_audio_devices(platform::AudioHost& fallback) {
  log::debug(kWindowsTarget, "Using WASAPI host for Windows audio device enumeration");
  std::vector<AudioDeviceInfo> devices;
  auto host = platform::audio_hosts()->windows_host();
  if (auto outputs = host->output_devices()) {
    append(devices, *outputs, DeviceDirection::Output);
  } else {
    log::warn(kWindowsTarget, "Failed to enumerate WASAPI output devices");
  }
  if (auto inputs = host->input_devices()) {
    append(devices, *inputs, DeviceDirection::Input);
  } else {
    log::warn(kWindowsTarget, "Failed to enumerate WASAPI input devices");
  }
  // The fallback host is asked only when both directions gave nothing. If the outputs fail but two
  // inputs are found, those two are the whole result.
  if (devices.empty()) {
    log::debug(kWindowsTarget, "WASAPI device enumeration failed or returned no devices, falling back to default host");
    if (auto inputs = fallback.input_devices()) {
      append(devices, *inputs, DeviceDirection::Input);
    } else {
      log::warn(kWindowsTarget, "Failed to enumerate input devices from default host");
    }
    if (auto outputs = fallback.output_devices()) {
      append(devices, *outputs, DeviceDirection::Output);
    } else {
      log::warn(kWindowsTarget, "Failed to enumerate output devices from default host");
    }
  }
  // Last resort when neither host listed a named device. append skips unreadable names here too,
  // so the result can still be empty.
  if (devices.empty()) {
    log::warn(kWindowsTarget, "No audio devices found, adding default devices only");
    if (auto input = fallback.default_input_device()) append(devices, {*input}, DeviceDirection::Input);
    if (auto output = fallback.default_output_device()) append(devices, {*output}, DeviceDirection::Output);
  }
  log::debug(kWindowsTarget, "Found {} Windows audio devices", devices.size());
  return devices;
}

Result<FoundDevice> find_windows_device(const AudioDeviceInfo& device) {
  std::string base = base_name(device.name);
  log::info(kWindowsTarget, "Looking for Windows device with base name: {}", base);
  auto host = platform::audio_hosts()->windows_host();
  if (device.device_type == DeviceDirection::Output) return find_output(*host, device, base);
  return find_input(*host, device, base);
}

}  // namespace quorvel::audio
