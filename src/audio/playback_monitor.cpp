/*
 * Classifies the default output device purely by substrings of its name. The name is lower-cased
 * once and passed to both tests, which are independent of each other: "BT Headphones" matches "bt
 * " and "headphone", so it is reported as Bluetooth and "Headphones".
 */
#include "audio/playback_monitor.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/unicode.h"
#include "platform/audio_host.h"

namespace quorvel::audio {
namespace {

using unicode::contains;

}  // namespace

bool is_bluetooth_output_name(std::string_view lower_name) {
  // The blank in "bt " is part of the mark: "bt speaker" matches, a name that ends in "bt" does
  // not.
  constexpr std::array<std::string_view, 6> kMarks = {"bluetooth", "wireless", "bt ", "airpods", "wh-", "headset"};
  return std::any_of(kMarks.begin(), kMarks.end(), [&](std::string_view mark) { return contains(lower_name, mark); });
}

std::string_view output_kind_from_name(std::string_view lower_name) {
  // The order decides for names with several marks: "headset speaker" gives "Speaker".
  if (contains(lower_name, "speaker")) return "Speaker";
  if (contains(lower_name, "headphone") || contains(lower_name, "headset")) return "Headphones";
  return "Unknown";
}

Result<ActiveAudioOutput> get_audio_output_info() {
  auto host = platform::audio_hosts()->default_host();
  auto device = host->default_output_device();
  if (!device) return Err("No default output device found");
  ActiveAudioOutput output;
  output.device_name = (*device)->name().value_or("Unknown");
  if (auto config = (*device)->default_output_config()) output.sample_rate = config->sample_rate;
  // The marks are lower case and the tests compare case exactly; the reported name keeps its own
  // spelling.
  std::string lower = unicode::to_lower(output.device_name);
  output.is_bluetooth = is_bluetooth_output_name(lower);
  output.device_type = std::string(output_kind_from_name(lower));
  return output;
}

}  // namespace quorvel::audio
