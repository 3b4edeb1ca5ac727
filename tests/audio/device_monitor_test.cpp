// The device monitor on scripted device lists, one list per poll.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "audio/device_monitor.h"
#include "base/log.h"
#include "support/fake_audio_host.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {

using quorvel::testing::fake_input;
using quorvel::testing::fake_output;
using quorvel::testing::FakeAudioHosts;
using quorvel::testing::ScopedAudioHosts;

// Each device listing opens one default host: that call moves on to the next
// scripted list. On the last list the stop signal is given, so the monitor
// ends right after that poll.
class PollScript : public platform::AudioHosts {
 public:
  // Turns each list into its own pair of hosts with equal endpoints, so both hosts agree within a
  // poll. At least one list is required, because the index is clamped to size() - 1, which would
  // wrap around for an empty script.
  PollScript(std::vector<std::vector<quorvel::testing::FakeEndpoint>> polls, std::shared_ptr<StopSignal> stop)
      : stop_(std::move(stop)) {
    for (auto& endpoints : polls) {
      FakeAudioHosts::Script script;
      // Copied here and moved on the next line; the other order would leave the default host with
      // an emptied list.
      script.default_host.endpoints = endpoints;
      script.windows.endpoints = std::move(endpoints);
      hosts_.push_back(std::make_shared<FakeAudioHosts>(std::move(script)));
    }
  }
  // Serves the list picked by the latest default_host call and does not advance. A Windows host
  // opened before the default host in the same poll would still show the previous list.
  std::unique_ptr<platform::AudioHost> windows_host() override { return current()->windows_host(); }
  std::unique_ptr<platform::AudioHost> default_host() override {
    // The old count is the number of this poll, starting at 0. With three lists, polls 0, 1 and 2
    // use lists 0, 1 and 2, and the stop signal goes out in poll 2. A further poll would see the
    // last list again without a second signal.
    std::size_t poll = polls_++;
    index_ = std::min(poll, hosts_.size() - 1);
    if (poll + 1 == hosts_.size()) stop_->notify_one();
    return current()->default_host();
  }
  std::size_t polls() const { return polls_; }

 private:
  std::shared_ptr<FakeAudioHosts> current() { return hosts_[index_]; }
  std::shared_ptr<StopSignal> stop_;
  std::vector<std::shared_ptr<FakeAudioHosts>> hosts_;
  std::atomic<std::size_t> polls_{0};
  std::atomic<std::size_t> index_{0};
};

// The first interval applies while a watched device is missing, the second otherwise.
constexpr DeviceMonitorSettings kFastPolling{std::chrono::milliseconds(2), std::chrono::milliseconds(5)};

struct MonitorRun {
  std::vector<std::string> events;
  std::string log;
};

// Runs the monitor on the calling thread until the script gives the stop signal, then returns the
// events as debug text together with the log. The scripted hosts have to be installed before the
// run, since the monitor looks for devices from its first poll.
MonitorRun run_polls(std::vector<MonitoredDevice> watched, std::vector<std::vector<quorvel::testing::FakeEndpoint>> polls) {
  log::set_max_level(log::Level::Debug);
  log::ScopedCapture capture;
  auto stop = std::make_shared<StopSignal>();
  auto script = std::make_shared<PollScript>(std::move(polls), stop);
  ScopedAudioHosts installed(script);
  auto [tx, rx] = runtime::channel<DeviceEvent>();
  run_device_monitor(std::move(watched), std::move(tx), stop, kFastPolling);
  // The monitor has returned by now, so the queue is complete and can be emptied without waiting.
  MonitorRun run;
  while (auto event = rx.try_recv()) run.events.push_back(debug_text(*event));
  run.log = capture->text();
  return run;
}

const std::string kChanged = "DeviceListChanged";
const std::string kMicGone = R"(DeviceDisconnected { device_name: "Mic", device_type: Microphone })";
const std::string kMicBack = R"(DeviceReconnected { device_name: "Mic", device_type: Microphone })";
const std::string kBudsGone = R"(DeviceDisconnected { device_name: "Bluetooth Buds", device_type: Microphone })";

// Checks the exact order of events, so a surplus event fails a row just as a lacking one does.
TEST(DeviceMonitor, EventSequencesFollowTheDeviceLists) {
  auto mic = fake_input("Mic");
  auto buds = fake_input("Bluetooth Buds");
  auto speakers = fake_output("Speakers");
  auto other = fake_output("Other");
  struct Case {
    std::string name;
    std::string watched;
    std::vector<std::vector<quorvel::testing::FakeEndpoint>> polls;
    std::vector<std::string> events;
  };
  // A list change is noticed by the number of devices: it starts at 0, so an empty first list
  // reports nothing, and swapping Speakers for Other stays silent. "Mic" is gone on its second
  // missing poll in a row, "Bluetooth Buds" on its third. For {mic}, {}, {}, {mic} the count goes
  // 1, 0, 0, 1, which gives three list changes, with the loss reported on the third poll. A return
  // is reported even if the loss never reached the threshold.
  const std::vector<Case> cases = {
      {"first poll reports the list", "Mic", {{mic, speakers}}, {kChanged}},
      {"no devices listed, nothing changed", "Mic", {{}}, {}},
      {"wired gone after two polls", "Mic", {{mic, speakers}, {speakers}, {speakers}, {speakers}},
       {kChanged, kChanged, kMicGone}},
      {"bluetooth gone after three polls", "Bluetooth Buds",
       {{buds, speakers}, {speakers}, {speakers}, {speakers}},
       {kChanged, kChanged, kBudsGone}},
      {"bluetooth back before its threshold", "Bluetooth Buds",
       {{buds}, {speakers}, {speakers}, {buds}},
       {kChanged, R"(DeviceReconnected { device_name: "Bluetooth Buds", device_type: Microphone })"}},
      {"missing once then back", "Mic", {{mic, speakers}, {speakers}, {mic, speakers}},
       {kChanged, kChanged, kChanged, kMicBack}},
      {"gone then back", "Mic", {{mic}, {}, {}, {mic}}, {kChanged, kChanged, kMicGone, kChanged, kMicBack}},
      {"replaced device keeps the count", "Mic", {{mic, speakers}, {mic, other}}, {kChanged}},
      {"namesake of the other direction counts", "Mic", {{fake_output("Mic")}, {fake_output("Mic")}}, {kChanged}},
  };
  for (const auto& c : cases) {
    // The device is watched as a microphone, yet an output named "Mic" satisfies it in the last
    // row, since presence goes by name and not by direction.
    auto run = run_polls({MonitoredDevice::make(c.watched, DeviceType::Microphone)}, c.polls);
    EXPECT_EQ(run.events, c.events) << c.name;
  }
}

// Present, missing, present again has to move the interval from 5 ms to 2 ms and back to 5 ms.
TEST(DeviceMonitor, IntervalShortWhileMissingLongOtherwise) {
  auto mic = fake_input("Mic");
  auto run = run_polls({MonitoredDevice::make("Mic", DeviceType::Microphone)}, {{mic}, {}, {mic}});
  EXPECT_NE(run.log.find("Adjusting monitor interval to 5ms"), std::string::npos) << run.log;
  auto to_short = run.log.find("Adjusting monitor interval to 2ms");
  ASSERT_NE(to_short, std::string::npos) << run.log;
  // Searching from the switch to 2 ms is what proves the order; without that start position the
  // earlier 5 ms line would match again.
  EXPECT_NE(run.log.find("Adjusting monitor interval to 5ms", to_short), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("missing for 1 checks (threshold: 2)"), std::string::npos);
  // One missing poll is below the threshold of 2, yet the return is logged with its count.
  EXPECT_NE(run.log.find("✅ Device 'Mic' reconnected after 1 missing checks"), std::string::npos);
  EXPECT_NE(run.log.find("Device monitor received stop signal"), std::string::npos);
}

// The name decides whether a device is Bluetooth, in upper or lower case, and a Bluetooth device
// is allowed one more missing poll before it counts as gone.
TEST(DeviceMonitor, BluetoothNamesAndTexts) {
  for (auto [name, bluetooth] : std::vector<std::pair<std::string, bool>>{
           {"AirPods Pro", true}, {"My BLUETOOTH headset", true}, {"Wireless Mic", true}, {"USB Mic", false}}) {
    auto device = MonitoredDevice::make(name, DeviceType::System);
    EXPECT_EQ(device.is_bluetooth, bluetooth) << name;
    EXPECT_EQ(device.threshold(), bluetooth ? 3u : 2u) << name;
  }
  EXPECT_EQ(debug_duration(std::chrono::milliseconds(5000)), "5s");
  EXPECT_EQ(debug_duration(std::chrono::milliseconds(2500)), "2.5s");
  // The reply spells this device type "SystemAudio", while the debug text of the same value says
  // "System".
  EXPECT_EQ(write_audio_device_event(device_event_to_response(DeviceEventDisconnected{"Out", DeviceType::System})),
            R"({"type":"DeviceDisconnected","device_name":"Out","device_type":"SystemAudio"})");
  EXPECT_EQ(write_audio_device_event(device_event_to_response(DeviceEventListChanged{})),
            R"({"type":"DeviceListChanged"})");
}

TEST(DeviceMonitor, StartAndStop) {
  log::ScopedCapture capture;
  FakeAudioHosts::Script script;
  script.default_host.endpoints = {fake_input("Mic")};
  quorvel::testing::ScopedFakeAudioHosts hosts(script);
  AudioDeviceMonitor monitor(kFastPolling);

  monitor.stop();  // never started: two lines, returns at once
  EXPECT_TRUE(logged(capture, "Stopping device monitor"));
  EXPECT_TRUE(logged(capture, "Device monitor stopped"));

  // One of the two devices may be null, as the later starts show, but with both null the start is
  // refused.
  auto none = monitor.start(nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No devices to monitor");

  auto mic = std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{"Mic", DeviceDirection::Input});
  auto out = std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{"AirPods", DeviceDirection::Output});
  ASSERT_TRUE(monitor.start(mic, out));
  EXPECT_TRUE(logged(capture, "🔍 Monitoring microphone: 'Mic' (Bluetooth: false)"));
  EXPECT_TRUE(logged(capture, "🔍 Monitoring system audio: 'AirPods' (Bluetooth: true)"));
  EXPECT_TRUE(logged(capture, "✅ Device monitor started"));
  // Starting again while running succeeds and is merely logged, so callers do not have to ask
  // first.
  ASSERT_TRUE(monitor.start(mic, nullptr));
  EXPECT_TRUE(logged(capture, "Device monitor already running"));

  // Let it poll a while, then stop: the task is joined.
  std::optional<DeviceEvent> first;
  // Polling is bounded to about one second, 500 rounds of 2 ms, so a monitor that sends nothing
  // fails the test instead of hanging it.
  for (int i = 0; i < 500 && !first; ++i) {
    first = monitor.try_next_event();
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(first);
  // The first poll takes the device count from 0 to 1, so the list change precedes any report
  // about the unlisted "AirPods".
  EXPECT_EQ(debug_text(*first), kChanged);
  monitor.stop();
  EXPECT_FALSE(monitor.is_running());
  EXPECT_TRUE(logged(capture, "Device monitor received stop signal"));

  // A new start after a stop runs again on the same channel.
  ASSERT_TRUE(monitor.start(mic, nullptr));
  monitor.stop();
}

}  // namespace
}  // namespace quorvel::audio
