/*
 * Decides the kind of an audio endpoint in three steps and stops at the first that answers. The
 * lower-cased name is searched for the driver phrases of kEndpointRules, then for the patterns of
 * kNameRules. Only a name that matches neither gets to the latency estimate, where a middling
 * latency or a zero input leaves the answer Unknown. No state is kept between calls.
 */
#include "audio/device_detection.h"

#include <array>
#include <string>

#include "base/log.h"
#include "base/unicode.h"

namespace quorvel::audio {
namespace {

constexpr std::string_view kDeviceDetectionTarget = "app_lib::audio::device_detection";

// The pattern has to be lower case, since it is compared with a lower-cased name. With prefix set
// it must open the name; otherwise it may stand anywhere in it. The label goes only to the log.
struct EndpointRule {
  std::string_view pattern;
  bool prefix;
  AudioDeviceKind kind;
  std::string_view label;
};

// Endpoint names of common drivers, tested first.
constexpr std::array kEndpointRules = {
    EndpointRule{"bluetooth audio", true, AudioDeviceKind::Bluetooth, "Bluetooth Audio prefix"},
    EndpointRule{"bluetooth hands-free", false, AudioDeviceKind::Bluetooth, "Bluetooth Hands-Free"},
    EndpointRule{"bluetooth stereo", false, AudioDeviceKind::Bluetooth, "Bluetooth Stereo"},
    EndpointRule{"usb audio", false, AudioDeviceKind::Wired, "USB Audio"},
    EndpointRule{"realtek", false, AudioDeviceKind::Wired, "Built-in audio"},
    EndpointRule{"conexant", false, AudioDeviceKind::Wired, "Built-in audio"},
};

// Tiers 1 to 3 all answer Bluetooth and differ only in how the match is logged; Virtual answers
// Wired.
enum class Table { Tier1, Tier2, Tier3, Virtual };

struct NameRule {
  std::string_view pattern;
  Table table;
};

// The first match wins, so order matters: "Bluetooth Monitor" meets "bluetooth" before "monitor"
// and counts as Bluetooth. The space in "bt " and " bt" keeps a word such as "subtle" from
// matching.
constexpr std::array kNameRules = {
    NameRule{"airpods", Table::Tier1},       NameRule{"airpods pro", Table::Tier1},
    NameRule{"airpods max", Table::Tier1},   NameRule{"bluetooth", Table::Tier2},
    NameRule{"wh-1000xm", Table::Tier2},     NameRule{"quietcomfort", Table::Tier2},
    NameRule{"freebuds", Table::Tier2},      NameRule{"galaxy buds", Table::Tier2},
    NameRule{"surface headphones", Table::Tier2}, NameRule{"beats", Table::Tier2},
    NameRule{"jabra", Table::Tier2},         NameRule{"plantronics", Table::Tier2},
    NameRule{"bt ", Table::Tier3},           NameRule{" bt", Table::Tier3},
    NameRule{"wireless", Table::Tier3},      NameRule{"blackhole", Table::Virtual},
    NameRule{"vb-audio", Table::Virtual},    NameRule{"virtual", Table::Virtual},
    NameRule{"loopback", Table::Virtual},    NameRule{"monitor", Table::Virtual},
};

}  // namespace

AudioDeviceKind detect_audio_device_kind(std::string_view name, std::uint32_t buffer_size, std::uint32_t sample_rate) {
  log::info(kDeviceDetectionTarget, "🔍 Detecting device type for: '{}'", name);
  std::string lower = unicode::to_lower(name);

  for (const auto& rule : kEndpointRules) {
    bool holds = rule.prefix ? lower.starts_with(rule.pattern) : lower.find(rule.pattern) != std::string::npos;
    if (!holds) continue;
    log::info(kDeviceDetectionTarget, "✅ Windows WASAPI: {} detected for '{}'", rule.label, name);
    return rule.kind;
  }

  for (const auto& rule : kNameRules) {
    if (lower.find(rule.pattern) == std::string::npos) continue;
    switch (rule.table) {
      case Table::Tier1:
        log::info(kDeviceDetectionTarget, "🎧 Tier 1 Bluetooth pattern matched: '{}' (pattern: '{}')", name,
                  rule.pattern);
        return AudioDeviceKind::Bluetooth;
      case Table::Tier2:
        log::info(kDeviceDetectionTarget, "🎧 Tier 2 Bluetooth pattern matched: '{}' (pattern: '{}')", name,
                  rule.pattern);
        return AudioDeviceKind::Bluetooth;
      case Table::Tier3:
        log::warn(kDeviceDetectionTarget,
                  "⚠️ Tier 3 Bluetooth pattern matched: '{}' (pattern: '{}') - lower confidence", name,
                  rule.pattern);
        return AudioDeviceKind::Bluetooth;
      case Table::Virtual:
        log::info(kDeviceDetectionTarget, "🔌 Virtual audio device detected: '{}' (pattern: '{}') - treating as Wired",
                  name, rule.pattern);
        return AudioDeviceKind::Wired;
    }
  }

  // With either value at zero there is no latency to work out, and a zero rate would be a division
  // by zero.
  if (buffer_size != 0 && sample_rate != 0) {
    // How long one buffer lasts, in milliseconds: 512 frames at 48000 Hz give about 10.7 ms
    // (Wired), at 16000 Hz 32 ms (undecided), at 8000 Hz 64 ms (Bluetooth).
    double latency = static_cast<double>(buffer_size) / static_cast<double>(sample_rate) * 1000.0;
    if (latency > 50.0) {
      log::warn(kDeviceDetectionTarget,
                "⚠️ High buffer latency detected: {:.2f}ms (buffer_size={}, sample_rate={})", latency, buffer_size,
                sample_rate);
      log::warn(kDeviceDetectionTarget, "   Treating as Bluetooth device (buffer size heuristic)");
      return AudioDeviceKind::Bluetooth;
    }
    if (latency < 20.0) {
      log::debug(kDeviceDetectionTarget, "✓ Low buffer latency: {:.2f}ms - likely wired device", latency);
      return AudioDeviceKind::Wired;
    }
    log::debug(kDeviceDetectionTarget,
               "⚠️ Ambiguous buffer latency: {:.2f}ms - cannot determine device type from buffer size", latency);
  }
  log::warn(kDeviceDetectionTarget,
            "⚠️ Could not determine device type for '{}', using conservative (Bluetooth-like) settings", name);
  return AudioDeviceKind::Unknown;
}

}  // namespace quorvel::audio
