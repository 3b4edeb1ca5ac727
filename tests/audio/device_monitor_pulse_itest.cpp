// The device monitor and the microphone probe on a private PulseAudio server.
#include <gtest/gtest.h>

#include "audio/device_monitor.h"
#include "audio/permissions.h"
#include "base/log.h"
#include "platform/audio_host_pulse.h"
#include "support/fake_audio_host.h"
#include "support/pulse_server.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {

using quorvel::testing::PulseServer;
using quorvel::testing::ScopedAudioHosts;

// The server member comes before the hosts member because the hosts are built from its settings.
// Destruction runs in reverse, so the hosts are uninstalled while the server still exists.
class MonitorOnPulse : public ::testing::TestWithParam<quorvel::testing::SoundServer> {
 protected:
  // The microphone is remapped from the monitor of the laptop sink, so that sink has to be loaded
  // before it. The module number of the USB sink is kept for the test that unloads it.
  void SetUp() override {
    ASSERT_TRUE(pulse_.running()) << pulse_.error();
    auto sink = pulse_.add_null_sink("usb", "Speakers (USB Audio)", 48000);
    ASSERT_TRUE(sink);
    usb_ = *sink;
    ASSERT_TRUE(pulse_.add_null_sink("laptop", "Laptop Speakers", 44100));
    ASSERT_TRUE(pulse_.add_remap_source("mic", "laptop.monitor", "Microphone (Built-in)"));
  }
  PulseServer pulse_{GetParam()};
  ScopedAudioHosts hosts_{platform::pulse_audio_hosts(pulse_.settings())};
  std::uint32_t usb_ = 0;
};

// Waits up to about five seconds, 1000 rounds of 5 ms, for an event whose debug text starts with
// the given kind. Events of other kinds met on the way are taken from the queue and dropped, so
// calls must follow the order in which the events are expected.
std::optional<DeviceEvent> next_matching(AudioDeviceMonitor& monitor, std::string_view kind) {
  for (int i = 0; i < 1000; ++i) {
    while (auto event = monitor.try_next_event())
      if (debug_text(*event).starts_with(kind)) return event;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST_P(MonitorOnPulse, SeesAnUnloadedSinkVanishAndReturn) {
  log::set_max_level(log::Level::Debug);
  log::ScopedCapture capture;
  AudioDeviceMonitor monitor({std::chrono::milliseconds(20), std::chrono::milliseconds(40)});
  auto out = std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{"Speakers (USB Audio)", DeviceDirection::Output});
  ASSERT_TRUE(monitor.start(nullptr, out));
  // The first list has to be in before the sink is unloaded; otherwise the monitor might never
  // have seen the device present.
  ASSERT_TRUE(next_matching(monitor, "DeviceListChanged"));

  ASSERT_TRUE(pulse_.unload_module(usb_));
  auto gone = next_matching(monitor, "DeviceDisconnected");
  ASSERT_TRUE(gone) << capture->text();
  EXPECT_EQ(debug_text(*gone), R"x(DeviceDisconnected { device_name: "Speakers (USB Audio)", device_type: System })x");
  EXPECT_TRUE(logged(capture, "⚠️ Device 'Speakers (USB Audio)' missing for 2 checks (threshold: 2)"));
  EXPECT_TRUE(logged(capture, "❌ Device 'Speakers (USB Audio)' (SystemAudio) disconnected!"));

  // The new sink has the same description, and the monitor goes by that name, so it counts as the
  // old device coming back.
  ASSERT_TRUE(pulse_.add_null_sink("usb", "Speakers (USB Audio)", 48000));
  auto back = next_matching(monitor, "DeviceReconnected");
  ASSERT_TRUE(back) << capture->text();
  EXPECT_EQ(debug_text(*back), R"x(DeviceReconnected { device_name: "Speakers (USB Audio)", device_type: System })x");
  monitor.stop();
}

TEST_P(MonitorOnPulse, ProbeOpensTheDefaultMicrophoneOnly) {
  log::ScopedCapture capture;
  ASSERT_TRUE(pulse_.set_default_source("mic"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(trigger_audio_permission({std::chrono::milliseconds(100)})) << capture->text();
  // The probe has to last at least the 100 ms it was given, so an immediate success would fail
  // here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));

  // The monitor of a sink is a source too, but as the default it does not pass for a microphone.
  ASSERT_TRUE(pulse_.set_default_source("usb.monitor"));
  EXPECT_FALSE(trigger_audio_permission({std::chrono::milliseconds(100)})) << capture->text();
}

INSTANTIATE_TEST_SUITE_P(Servers, MonitorOnPulse, ::testing::ValuesIn(quorvel::testing::kSoundServers),
                         quorvel::testing::SoundServerName{});

}  // namespace
}  // namespace quorvel::audio
