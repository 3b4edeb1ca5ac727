// Watches a recording's microphone and system device while it runs: a
// background task polls the device list, counts the polls on which a device
// is missing and reports disconnects, reconnects and list changes on a
// channel the recording manager drains one event at a time.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/device_info.h"
#include "audio/device_replies.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/runtime_channel.h"
#include "records/audio_types.h"

namespace quorvel::audio {

struct MonitoredDevice {
  std::string name;
  std::uint32_t missing_count = 0;
  DeviceType device_type = DeviceType::Microphone;
  bool is_bluetooth = false;

  // Bluetooth when the lower-cased name has "airpods", "bluetooth" or
  // "wireless"; such devices get one more poll before they count as gone.
  static MonitoredDevice make(std::string name, DeviceType type);
  std::uint32_t threshold() const { return is_bluetooth ? 3 : 2; }
};

struct DeviceEventDisconnected {
  std::string device_name;
  DeviceType device_type = DeviceType::Microphone;
  bool operator==(const DeviceEventDisconnected&) const = default;
};
struct DeviceEventReconnected {
  std::string device_name;
  DeviceType device_type = DeviceType::Microphone;
  bool operator==(const DeviceEventReconnected&) const = default;
};
struct DeviceEventListChanged {
  bool operator==(const DeviceEventListChanged&) const = default;
};
using DeviceEvent = std::variant<DeviceEventDisconnected, DeviceEventReconnected, DeviceEventListChanged>;

// `DeviceDisconnected { device_name: "Mic", device_type: Microphone }`.
std::string debug_text(const DeviceEvent& event);
// The front end's form: the device type as its display text.
AudioDeviceEvent device_event_to_response(DeviceEvent event);

// The monitor's intervals.
struct DeviceMonitorSettings {
  std::chrono::milliseconds missing_interval{2000};  // also the first wait
  std::chrono::milliseconds steady_interval{5000};
};

// One-shot notification that keeps a notify given while nobody waits.
class StopSignal {
 public:
  void notify_one();
  // True when notified (consuming it), false when `limit` passed first.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// "5s", "2s", "100ms", "2.5s".
std::string debug_duration(std::chrono::milliseconds interval);

void run_device_monitor(std::vector<MonitoredDevice> devices, runtime::Sender<DeviceEvent> sender,
                        std::shared_ptr<StopSignal> stop, DeviceMonitorSettings settings = {});

class AudioDeviceMonitor {
 public:
  explicit AudioDeviceMonitor(DeviceMonitorSettings settings = {});
  // Sends into `sender`, whose receiving end the owner keeps; try_next_event
  // then answers none.
  AudioDeviceMonitor(runtime::Sender<DeviceEvent> sender, DeviceMonitorSettings settings = {});
  ~AudioDeviceMonitor();
  AudioDeviceMonitor(const AudioDeviceMonitor&) = delete;
  AudioDeviceMonitor& operator=(const AudioDeviceMonitor&) = delete;

  Status start(std::shared_ptr<const AudioDeviceInfo> microphone, std::shared_ptr<const AudioDeviceInfo> system);
  // Returns once the task has ended.
  void stop();
  // The next event, without waiting.
  std::optional<DeviceEvent> try_next_event();
  bool is_running() const { return task_.valid(); }

 private:
  DeviceMonitorSettings settings_;
  runtime::Sender<DeviceEvent> sender_;
  std::shared_ptr<StopSignal> stop_signal_;
  runtime::JoinHandle<void> task_;
  std::optional<runtime::Receiver<DeviceEvent>> receiver_;
};

}  // namespace quorvel::audio
