// The device operations on a private PulseAudio server.
#include <gtest/gtest.h>

#include "audio/capture/system.h"
#include "audio/devices/discovery.h"
#include "audio/devices/platform/pulse_devices.h"
#include "audio/system_audio_commands.h"
#include "base/log.h"
#include "platform/audio_host_pulse.h"
#include "support/fake_audio_host.h"
#include "support/log_expect.h"
#include "support/pulse_server.h"

namespace quorvel::audio {
namespace {

using quorvel::testing::PulseServer;
using quorvel::testing::ScopedAudioHosts;
constexpr auto In = DeviceDirection::Input;
constexpr auto Out = DeviceDirection::Output;

// The hosts are built from the settings of the server, so the server member has to stay declared
// first; it is then also destroyed last.
class DevicesOnPulse : public ::testing::TestWithParam<quorvel::testing::SoundServer> {
 protected:
  // The load order shows in the results: the listing is expected to name the USB sink before the
  // laptop sink. The microphone needs the laptop sink, as it is fed from its monitor.
  void SetUp() override {
    ASSERT_TRUE(pulse_.running()) << pulse_.error();
    ASSERT_TRUE(pulse_.add_null_sink("usb", "Speakers (USB Audio)", 48000));
    ASSERT_TRUE(pulse_.add_null_sink("laptop", "Laptop Speakers", 44100));
    ASSERT_TRUE(pulse_.add_remap_source("mic", "laptop.monitor", "Microphone (Built-in)"));
  }
  PulseServer pulse_{GetParam()};
  ScopedAudioHosts hosts_{platform::pulse_audio_hosts(pulse_.settings())};
};

// Each sink also brings a monitor source, and none of these may show up: two sinks and the
// remapped microphone make three entries. Adding one sink therefore raises the count by exactly
// one, and unloading it brings the count back without any refresh call.
TEST_P(DevicesOnPulse, ListsOutputsFirstByDescriptionAndFollowsTheServer) {
  EXPECT_EQ(list_audio_devices(), (std::vector<AudioDeviceInfo>{
                                      {"Speakers (USB Audio)", Out}, {"Laptop Speakers", Out}, {"Microphone (Built-in)", In}}));
  EXPECT_EQ(list_system_audio_devices(), (std::vector<std::string>{"Speakers (USB Audio)", "Laptop Speakers"}));

  auto hdmi = pulse_.add_null_sink("hdmi", "HDMI Output", 48000);
  ASSERT_TRUE(hdmi);
  EXPECT_EQ(list_audio_devices().size(), 4u);
  ASSERT_TRUE(pulse_.unload_module(*hdmi));
  EXPECT_EQ(list_audio_devices().size(), 3u);
}

TEST_P(DevicesOnPulse, DefaultsSetWithPactl) {
  ASSERT_TRUE(pulse_.set_default_sink("laptop"));
  // A monitor can be the default source of the server but is not reported as an input device. The
  // result is an error, and the microphone that does exist is not offered in its place.
  ASSERT_TRUE(pulse_.set_default_source("usb.monitor"));
  EXPECT_EQ(default_output_device(), (AudioDeviceInfo{"Laptop Speakers", Out}));
  EXPECT_EQ(default_input_device(), Result<AudioDeviceInfo>(Err("No default input device found")));
  ASSERT_TRUE(pulse_.set_default_source("mic"));
  EXPECT_EQ(default_input_device(), (AudioDeviceInfo{"Microphone (Built-in)", In}));
}

TEST_P(DevicesOnPulse, FindsTheEndpointWithItsOwnRate) {
  auto speakers = find_windows_device({"Laptop Speakers", Out});
  // The laptop sink runs at 44100 Hz and the USB sink at 48000, so this rate can only come from
  // the endpoint that was asked for.
  ASSERT_TRUE(speakers) << speakers.error();
  EXPECT_EQ(speakers->device->name().value(), "Laptop Speakers");
  EXPECT_EQ(speakers->config, (DeviceStreamConfig{std::nullopt, 44100, 2, platform::SampleFormat::F32}));
  // Parsing takes the suffix off and leaves "Microphone", which equals no device name but is
  // contained in "Microphone (Built-in)".
  auto mic = find_windows_device(parse_audio_device("Microphone (input)").value());
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->device->name().value(), "Microphone (Built-in)");
  // If the server reports no rate, the comparison is made with 0 instead of reading an empty
  // optional.
  EXPECT_EQ(mic->config.sample_rate, pulse_.source_rate("mic").value_or(0));
}

// The server address names a socket in a new temporary directory where nothing listens. The plain
// listing hides that failure behind an empty list and a log line, while the listing command passes
// it on as an error.
TEST(DevicesWithoutPulse, NothingIsListedAndEnumerationIsReportedFailed) {
  quorvel::testing::TempDir dir("quorvel-nopulse");
  platform::PulseSettings settings;
  settings.server = "unix:" + dir.file("none");
  ScopedAudioHosts hosts(platform::pulse_audio_hosts(settings));
  log::ScopedCapture capture;
  EXPECT_TRUE(list_audio_devices().empty());
  EXPECT_TRUE(logged(capture, "Failed to enumerate WASAPI output devices"));
  EXPECT_FALSE(check_system_audio_permissions_command());
  auto listed = list_system_audio_devices_command();
  ASSERT_FALSE(listed);
  // The two prefixes are compared and the text after them is left open, since it comes from the
  // failed connection.
  EXPECT_TRUE(listed.error().starts_with("Failed to list system audio devices: Failed to enumerate output devices: "))
      << listed.error();
}

INSTANTIATE_TEST_SUITE_P(Servers, DevicesOnPulse, ::testing::ValuesIn(quorvel::testing::kSoundServers),
                         quorvel::testing::SoundServerName{});

}  // namespace
}  // namespace quorvel::audio
