/*
 * Watches whether the chosen microphone and system device stay in the system's device list and
 * reports changes as events. start spawns a task running run_device_monitor, which polls the list,
 * counts the misses of each watched device and sends events into a channel; try_next_event takes
 * them out, unless the owner supplied its own sender. The task has its own copies of the devices
 * and settings and shares only the channel and the StopSignal with the owner. stop sets that
 * signal and joins the task, after which start may be called again.
 */
#include "audio/device_monitor.h"

#include <algorithm>

#include "audio/devices/discovery.h"
#include "base/ascii.h"
#include "base/debug_quote.h"
#include "base/format.h"
#include "base/log.h"

namespace quorvel::audio {
namespace {

constexpr std::string_view kDeviceMonitorTarget = "app_lib::audio::device_monitor";

// Merges several lambdas into one callable, so that std::visit picks the handler by the event's
// type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// The flag is worked out before the name is moved into the result: "AirPods Pro" gives true, "USB
// Mic" false. The 0 is the starting count of misses.
MonitoredDevice MonitoredDevice::make(std::string name, DeviceType type) {
  std::string folded = ascii::lower(name);
  bool bluetooth = folded.find("airpods") != std::string::npos || folded.find("bluetooth") != std::string::npos ||
                   folded.find("wireless") != std::string::npos;
  return {std::move(name), 0, type, bluetooth};
}

std::string debug_text(const DeviceEvent& event) {
  auto fields = [](std::string_view kind, const std::string& name, DeviceType type) {
    return quorvel::format("{} {{ device_name: {}, device_type: {} }}", kind, debug_quote(name), debug_name(type));
  };
  return std::visit(Overloaded{
                        [&](const DeviceEventDisconnected& e) {
                          return fields("DeviceDisconnected", e.device_name, e.device_type);
                        },
                        [&](const DeviceEventReconnected& e) {
                          return fields("DeviceReconnected", e.device_name, e.device_type);
                        },
                        [](const DeviceEventListChanged&) { return std::string("DeviceListChanged"); },
                    },
                    event);
}

// Takes the event by value and visits it as an lvalue, so the handlers can move the device name
// out of it instead of copying.
AudioDeviceEvent device_event_to_response(DeviceEvent event) {
  return std::visit(Overloaded{
                        [](DeviceEventDisconnected& e) -> AudioDeviceEvent {
                          return device_event::DeviceDisconnected{
                              {std::move(e.device_name), std::string(display_name(e.device_type))}};
                        },
                        [](DeviceEventReconnected& e) -> AudioDeviceEvent {
                          return device_event::DeviceReconnected{
                              {std::move(e.device_name), std::string(display_name(e.device_type))}};
                        },
                        [](DeviceEventListChanged&) -> AudioDeviceEvent { return device_event::DeviceListChanged{}; },
                    },
                    event);
}

// The flag keeps a notification that comes while nobody waits, so the next wait_for returns at
// once. The lock is released before the wake-up so the woken thread need not wait for it.
void StopSignal::notify_one() {
  {
    std::lock_guard lock(mutex_);
    notified_ = true;
  }
  cv_.notify_one();
}

// True when notified, false when the limit runs out. Clearing the flag makes one notification end
// one wait, which lets the same signal serve the next task.
bool StopSignal::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, limit, [&] { return notified_; })) return false;
  notified_ = false;
  return true;
}

std::string debug_duration(std::chrono::milliseconds interval) {
  auto ms = interval.count();
  if (ms < 1000) return quorvel::format("{}ms", ms);
  if (ms % 1000 == 0) return quorvel::format("{}s", ms / 1000);
  // Padding to three digits keeps the place value before the trailing zeros go: 1050 ms gives
  // "050", then "05", so "1.05s". The remainder is not zero here, so the loop stops at a digit.
  std::string fraction = quorvel::format("{:03}", ms % 1000);
  while (fraction.back() == '0') fraction.pop_back();
  return quorvel::format("{}.{}s", ms / 1000, fraction);
}

void run_device_monitor(std::vector<MonitoredDevice> devices, runtime::Sender<DeviceEvent> sender,
                        std::shared_ptr<StopSignal> stop, DeviceMonitorSettings settings) {
  std::vector<AudioDeviceInfo> previous;
  auto interval = settings.missing_interval;
  // A closed receiver drops the event; sending never blocks on an unbounded channel.
  auto send = [&](DeviceEvent event) { sender.send(std::move(event)); };
  while (true) {
    // The wait comes first, so the first listing happens one interval after the start. A stop
    // during the wait ends it at once; one during a check is seen on the next turn.
    if (stop->wait_for(interval)) {
      log::info(kDeviceMonitorTarget, "Device monitor received stop signal");
      return;
    }
    // The listing cannot fail: it falls back to what the default host has.
    std::vector<AudioDeviceInfo> listed = list_audio_devices();
    // The previous list starts empty, so the first check that finds any device reports a change.
    if (listed.size() != previous.size()) {
      log::debug(kDeviceMonitorTarget, "Device list changed: {} -> {} devices", previous.size(), listed.size());
      send(DeviceEventListChanged{});
    }
    previous = std::move(listed);

    for (auto& device : devices) {
      bool present = std::any_of(previous.begin(), previous.end(),
                                 [&](const AudioDeviceInfo& info) { return info.name == device.name; });
      if (present) {
        // A single miss is enough for this event, so it can arrive without a disconnect event
        // before it.
        if (device.missing_count > 0) {
          log::info(kDeviceMonitorTarget, "✅ Device '{}' reconnected after {} missing checks", device.name,
                    device.missing_count);
          send(DeviceEventReconnected{device.name, device.device_type});
          device.missing_count = 0;
        }
        continue;
      }
      ++device.missing_count;
      log::debug(kDeviceMonitorTarget, "⚠️ Device '{}' missing for {} checks (threshold: {})", device.name,
                 device.missing_count, device.threshold());
      // Equality rather than "at least" sends one event per absence: with a threshold of 3, misses
      // 1 and 2 are silent, the third sends, and later ones are silent until the device returns
      // and resets the count.
      if (device.missing_count == device.threshold()) {
        log::warn(kDeviceMonitorTarget, "❌ Device '{}' ({}) disconnected!", device.name,
                  display_name(device.device_type));
        send(DeviceEventDisconnected{device.name, device.device_type});
      }
    }

    // One missing device is enough to poll at missing_interval; steady_interval applies once all
    // are present.
    bool any_missing = std::any_of(devices.begin(), devices.end(),
                                   [](const MonitoredDevice& d) { return d.missing_count > 0; });
    auto next = any_missing ? settings.missing_interval : settings.steady_interval;
    if (next != interval) {
      log::debug(kDeviceMonitorTarget, "Adjusting monitor interval to {}", debug_duration(next));
      interval = next;
    }
  }
}

AudioDeviceMonitor::AudioDeviceMonitor(DeviceMonitorSettings settings)
    : settings_(settings), stop_signal_(std::make_shared<StopSignal>()) {
  auto [tx, rx] = runtime::channel<DeviceEvent>();
  sender_ = std::move(tx);
  receiver_ = std::move(rx);
}

// Events go to the caller's channel, so receiver_ stays empty and try_next_event returns nothing.
AudioDeviceMonitor::AudioDeviceMonitor(runtime::Sender<DeviceEvent> sender, DeviceMonitorSettings settings)
    : settings_(settings), sender_(std::move(sender)), stop_signal_(std::make_shared<StopSignal>()) {}

AudioDeviceMonitor::~AudioDeviceMonitor() {
  // The task holds the signal and a sender; it must not outlive its owner unseen.
  if (task_.valid()) stop();
}

// Either device may be null, but not both. While a task is held, the call succeeds without change
// and the new devices are ignored.
Status AudioDeviceMonitor::start(std::shared_ptr<const AudioDeviceInfo> microphone,
                                 std::shared_ptr<const AudioDeviceInfo> system) {
  if (task_.valid()) {
    log::warn(kDeviceMonitorTarget, "Device monitor already running");
    return {};
  }
  std::vector<MonitoredDevice> devices;
  if (microphone) {
    devices.push_back(MonitoredDevice::make(microphone->name, DeviceType::Microphone));
    log::info(kDeviceMonitorTarget, "🔍 Monitoring microphone: '{}' (Bluetooth: {})", devices.back().name,
              devices.back().is_bluetooth);
  }
  if (system) {
    devices.push_back(MonitoredDevice::make(system->name, DeviceType::System));
    log::info(kDeviceMonitorTarget, "🔍 Monitoring system audio: '{}' (Bluetooth: {})", devices.back().name,
              devices.back().is_bluetooth);
  }
  if (devices.empty()) return Err("No devices to monitor");
  task_ = runtime::spawn([devices = std::move(devices), sender = sender_, stop = stop_signal_,
                          settings = settings_]() mutable {
    run_device_monitor(std::move(devices), std::move(sender), std::move(stop), settings);
  });
  log::info(kDeviceMonitorTarget, "✅ Device monitor started");
  return {};
}

void AudioDeviceMonitor::stop() {
  log::info(kDeviceMonitorTarget, "Stopping device monitor");
  // Emptying task_ first makes a second stop harmless and lets start run again.
  auto task = std::exchange(task_, {});
  // With no task a stored notification would end the next start's task at once.
  if (task.valid()) {
    // Must come before the join, since the task's loop ends only on this signal.
    stop_signal_->notify_one();
    (void)task.join();
  }
  log::info(kDeviceMonitorTarget, "Device monitor stopped");
}

std::optional<DeviceEvent> AudioDeviceMonitor::try_next_event() {
  if (!receiver_) return std::nullopt;
  auto event = receiver_->try_recv();
  if (!event) return std::nullopt;
  return std::move(*event);
}

}  // namespace quorvel::audio
