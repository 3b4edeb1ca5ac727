// Replies and payloads about the audio devices: capture backend, device
// events, reconnection, the default output and the level meter. Written once
// as compact JSON, never read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.h"

namespace quorvel::audio {

struct AudioBackendInfo {
  std::string id;
  std::string name;
  std::string description;
};

constexpr auto json_record(json::Tag<AudioBackendInfo>) {
  using T = AudioBackendInfo;
  return json::record("AudioBackendInfo", json::field("id", &T::id), json::field("name", &T::name),
                      json::field("description", &T::description));
}

// The one capture backend get_audio_backend_info reports.
AudioBackendInfo default_audio_backend_info();

// A device event names its kind of device "Microphone" or "SystemAudio".
struct DeviceEventDevice {
  std::string device_name;
  std::string device_type;
};

namespace device_event {
struct DeviceDisconnected : DeviceEventDevice {};
struct DeviceReconnected : DeviceEventDevice {};
struct DeviceListChanged {};

constexpr auto device_event_record(std::string_view name) {
  return json::record(name, json::field("device_name", &DeviceEventDevice::device_name),
                      json::field("device_type", &DeviceEventDevice::device_type));
}
constexpr auto json_record(json::Tag<DeviceDisconnected>) { return device_event_record("DeviceDisconnected"); }
constexpr auto json_record(json::Tag<DeviceReconnected>) { return device_event_record("DeviceReconnected"); }
}  // namespace device_event

// Internally tagged: "type" first, then the kind's own keys.
using AudioDeviceEvent = std::variant<device_event::DeviceDisconnected, device_event::DeviceReconnected,
                                      device_event::DeviceListChanged>;

// Described beside the alternatives, where lookup on the variant finds it.
namespace device_event {
constexpr auto json_enum(json::Tag<AudioDeviceEvent>) {
  return json::internally_tagged("AudioDeviceEvent", "type", "DeviceDisconnected", "DeviceReconnected",
                                 "DeviceListChanged");
}
}  // namespace device_event

// device_type is "Microphone" or "System" here.
struct DisconnectedDevice {
  std::string name;
  std::string device_type;
};

constexpr auto json_record(json::Tag<DisconnectedDevice>) {
  return json::record("DisconnectedDevice", json::field("name", &DisconnectedDevice::name),
                      json::field("device_type", &DisconnectedDevice::device_type));
}

struct ReconnectionStatus {
  bool is_reconnecting = false;
  std::optional<DisconnectedDevice> disconnected_device;
};

constexpr auto json_record(json::Tag<ReconnectionStatus>) {
  return json::record("ReconnectionStatus", json::field("is_reconnecting", &ReconnectionStatus::is_reconnecting),
                      json::field("disconnected_device", &ReconnectionStatus::disconnected_device));
}

struct ActiveAudioOutput {
  std::string device_name;
  bool is_bluetooth = false;
  std::optional<std::uint32_t> sample_rate;
  std::string device_type;  // "Speaker", "Headphones" or "Unknown"
};

constexpr auto json_record(json::Tag<ActiveAudioOutput>) {
  using T = ActiveAudioOutput;
  return json::record("ActiveAudioOutput", json::field("device_name", &T::device_name),
                      json::field("is_bluetooth", &T::is_bluetooth), json::field("sample_rate", &T::sample_rate),
                      json::field("device_type", &T::device_type));
}

struct DeviceLevel {
  std::string device_name;
  std::string device_type;
  float rms_level = 0.0f;
  float peak_level = 0.0f;
  bool is_active = false;
};

constexpr auto json_record(json::Tag<DeviceLevel>) {
  using T = DeviceLevel;
  return json::record("DeviceLevel", json::field("device_name", &T::device_name),
                      json::field("device_type", &T::device_type), json::field("rms_level", &T::rms_level),
                      json::field("peak_level", &T::peak_level), json::field("is_active", &T::is_active));
}

// Payload of "audio-levels".
struct AudioLevels {
  std::uint64_t timestamp = 0;  // ms since the Unix epoch
  std::vector<DeviceLevel> levels;
};

constexpr auto json_record(json::Tag<AudioLevels>) {
  return json::record("AudioLevels", json::field("timestamp", &AudioLevels::timestamp),
                      json::field("levels", &AudioLevels::levels));
}

std::string write_audio_backend_info_list(const std::vector<AudioBackendInfo>& backends);
// "null" when no event is pending.
std::string write_audio_device_event(const std::optional<AudioDeviceEvent>& event);
std::string write_reconnection_status(const ReconnectionStatus& status);
std::string write_active_audio_output(const ActiveAudioOutput& output);
std::string write_audio_levels(const AudioLevels& levels);

}  // namespace quorvel::audio
