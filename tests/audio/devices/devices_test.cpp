// Device strings, the listing and its fallbacks, the default devices and the
// device search, on the scripted audio host.
#include <gtest/gtest.h>

#include "audio/devices/discovery.h"
#include "audio/devices/platform/pulse_devices.h"
#include "base/log.h"
#include "support/fake_audio_host.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {

using platform::SampleFormat;
using quorvel::testing::fake_config;
using quorvel::testing::fake_input;
using quorvel::testing::fake_output;
using quorvel::testing::fake_range;
using quorvel::testing::FakeAudioHosts;
using quorvel::testing::FakeEndpoint;
using quorvel::testing::ScopedFakeAudioHosts;
constexpr auto In = DeviceDirection::Input;
constexpr auto Out = DeviceDirection::Output;

TEST(ParseAudioDevice, NamesAndDirections) {
  struct Case {
    std::string text;
    Result<AudioDeviceInfo> expected;
  };
  // The suffix has to end the text exactly, so a trailing space is an error, but its case is
  // ignored. What remains is trimmed. A repeat directly before the suffix goes too: "Mic
  // (input)(input)" gives "Mic", while "Mic (input)(Input) (input)" loses just its last one. Blank
  // text, including the wide space U+3000, is refused, yet "(input)" alone passes with an empty
  // name, because the check is made on the text and not on the resulting name.
  const std::vector<Case> cases = {
      {"Microphone (USB) (input)", AudioDeviceInfo{"Microphone (USB)", In}},
      {"Speakers(output)", AudioDeviceInfo{"Speakers", Out}},
      {"Mic (INPUT)", AudioDeviceInfo{"Mic", In}},
      {"Headset (Output)", AudioDeviceInfo{"Headset", Out}},
      {"Mic (input)(input)", AudioDeviceInfo{"Mic", In}},
      {"Mic (input)(Input) (input)", AudioDeviceInfo{"Mic (input)(Input)", In}},
      {"  Speakers (USB Audio)  (output)", AudioDeviceInfo{"Speakers (USB Audio)", Out}},
      {"(input)", AudioDeviceInfo{"", In}},
      {"Mic (input) ", Err("Device type (input/output) not specified in the name")},
      {"Mic", Err("Device type (input/output) not specified in the name")},
      {"   ", Err("Device name cannot be empty")},
      {"", Err("Device name cannot be empty")},
      {"\u3000\t", Err("Device name cannot be empty")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_audio_device(c.text), c.expected) << c.text;
  }
}

// A device with only a default configuration, or only ranges.
FakeEndpoint endpoint(std::string name, std::vector<platform::StreamConfigRange> output_ranges,
                      std::optional<platform::StreamConfig> default_output = std::nullopt) {
  FakeEndpoint e;
  e.name = std::move(name);
  e.output_ranges = std::move(output_ranges);
  // Without a given default the field keeps the value a new FakeEndpoint starts with.
  if (default_output) e.default_output = *default_output;
  return e;
}

// Walks down the fallbacks in order: the Windows host, then the lists of the default host, then
// its two default devices, and finally an empty list. The order of the entries is part of the
// result and differs between these steps.
TEST(ListAudioDevices, FallsBackFromTheWindowsHostToTheDefaultHostAndItsDefaults) {
  // This is still an input endpoint, but without a readable name it is left out and the rest of
  // the listing goes on.
  FakeEndpoint unreadable = fake_input("x");
  unreadable.name = Err("name failed");
  FakeEndpoint neither;  // passes neither filter
  neither.name = std::string("Bridge");

  struct Case {
    std::string label;
    FakeAudioHosts::Script script;
    std::vector<AudioDeviceInfo> expected;
    std::vector<std::string> logged;
  };
  std::vector<Case> cases;
  {
    // The endpoints are mixed on purpose: both outputs have to come before the input, each group
    // in endpoint order. "Mic" stays in the list twice, once per direction.
    Case c{"windows host: outputs then inputs, no de-duplication, unreadable skipped", {}, {}, {}};
    c.script.windows.endpoints = {fake_input("Mic"), fake_output("Speakers"), unreadable, fake_output("Mic")};
    c.expected = {{"Speakers", Out}, {"Mic", Out}, {"Mic", In}};
    cases.push_back(c);
  }
  {
    // "Hidden" belongs to the host whose enumeration fails, so it must not appear. The default
    // host lists its speakers first, but the expected order is inputs before outputs.
    Case c{"windows host fails: the default host's inputs then outputs", {}, {}, {}};
    c.script.windows.outputs_error = "boom";
    c.script.windows.inputs_error = "boom";
    c.script.windows.endpoints = {fake_input("Hidden")};
    c.script.default_host.endpoints = {fake_output("Speakers"), fake_input("Mic")};
    c.expected = {{"Mic", In}, {"Speakers", Out}};
    c.logged = {"Failed to enumerate WASAPI output devices", "Failed to enumerate WASAPI input devices",
                "WASAPI device enumeration failed or returned no devices, falling back to default host"};
    cases.push_back(c);
  }
  {
    // The Windows host is empty and the default host cannot enumerate, yet its default devices can
    // still be asked for. They become the whole result, input first.
    Case c{"nothing listed: exactly the default input and output", {}, {}, {}};
    c.script.default_host.inputs_error = "boom";
    c.script.default_host.outputs_error = "boom";
    c.script.default_host.devices_error = "boom";
    c.script.default_host.endpoints = {fake_output("Speakers"), fake_input("Mic")};
    // Defaults are positions in the endpoints of the same host, so 1 is "Mic" and 0 is "Speakers".
    c.script.default_host.default_input = 1;
    c.script.default_host.default_output = 0;
    c.expected = {{"Mic", In}, {"Speakers", Out}};
    c.logged = {"Failed to enumerate input devices from default host",
                "Failed to enumerate output devices from default host",
                "No audio devices found, adding default devices only", "Found 2 Windows audio devices"};
    cases.push_back(c);
  }
  {
    Case c{"no host at all: an empty list", {}, {}, {}};
    // Looping over pointers changes the hosts inside the script; looping over values would change
    // copies.
    for (auto* host : {&c.script.windows, &c.script.default_host}) {
      host->inputs_error = host->outputs_error = host->devices_error = "Connection refused";
    }
    cases.push_back(c);
  }
  {
    // Even after the Windows host has delivered devices, the default host is searched for more.
    // Its "Speakers" and "Mic" are already known and not repeated, and the two equal "Bridge"
    // endpoints give one entry.
    Case c{"an endpoint of neither direction is added once, as Output", {}, {}, {}};
    c.script.windows.endpoints = {fake_output("Speakers"), fake_input("Mic")};
    c.script.default_host.endpoints = {fake_output("Speakers"), fake_input("Mic"), neither, neither};
    c.expected = {{"Speakers", Out}, {"Mic", In}, {"Bridge", Out}};
    cases.push_back(c);
  }
  log::set_max_level(log::Level::Debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedFakeAudioHosts hosts(c.script);
    log::ScopedCapture capture;
    EXPECT_EQ(list_audio_devices(), c.expected);
    for (const auto& line : c.logged) EXPECT_TRUE(logged(capture, line));
  }
}

// The two directions use different hosts. An input is taken from the default host even though the
// Windows host has one as well; an output comes from the Windows host, with the default host as
// fallback.
TEST(DefaultDevices, InputFromTheDefaultHostOutputFromTheWindowsHostFirst) {
  FakeAudioHosts::Script script;
  script.windows.endpoints = {fake_output("Windows Speakers"), fake_input("Windows Mic")};
  script.windows.default_input = 1;
  script.windows.default_output = 0;
  script.default_host.endpoints = {fake_output("Default Speakers"), fake_input("Default Mic")};
  script.default_host.default_input = 1;
  script.default_host.default_output = 0;
  {
    ScopedFakeAudioHosts hosts(script);
    EXPECT_EQ(default_input_device(), (AudioDeviceInfo{"Default Mic", In}));
    EXPECT_EQ(default_output_device(), (AudioDeviceInfo{"Windows Speakers", Out}));
  }
  // Both names become unreadable where each lookup starts. The output moves on to the default
  // host, while the input has no second host and returns the name's own error.
  script.windows.endpoints[0].name = Err("name failed");
  script.default_host.endpoints[1].name = Err("name failed");
  {
    ScopedFakeAudioHosts hosts(script);
    EXPECT_EQ(default_input_device(), Result<AudioDeviceInfo>(Err("name failed")));
    EXPECT_EQ(default_output_device(), (AudioDeviceInfo{"Default Speakers", Out}));
  }
  // The endpoints remain, but with no default marked none of them is picked. The Windows host
  // keeps its default input, so the input error also shows that this host is not asked.
  script.windows.default_output.reset();
  script.default_host.default_input.reset();
  script.default_host.default_output.reset();
  {
    ScopedFakeAudioHosts hosts(script);
    EXPECT_EQ(default_input_device(), Result<AudioDeviceInfo>(Err("No default input device found")));
    EXPECT_EQ(default_output_device(), Result<AudioDeviceInfo>(Err("No default output device found")));
  }
}

// One script serves all the cases. Names are matched first by equality, then by containment, then
// through the default device; after that the configuration is chosen, by different rules for
// inputs and outputs.
TEST(FindWindowsDevice, ChoosesTheEndpointAndItsConfiguration) {
  using platform::StreamConfig;
  // The default and the range disagree on the rate, 44100 against 16000, so the result reveals
  // which of the two was used.
  FakeEndpoint mic_with_default = fake_input("Microphone (USB Audio)");
  mic_with_default.input_ranges = std::vector{fake_range(1, 16000, 16000, SampleFormat::I16)};
  mic_with_default.default_input = fake_config(1, 44100, SampleFormat::I16);
  // Neither range is F32, so the first one counts with its maximum rate: one channel at 16000 Hz
  // in I16.
  FakeEndpoint mic_ranges_only = fake_input("Headset Mic");
  mic_ranges_only.default_input = Err("unsupported");
  mic_ranges_only.input_ranges =
      std::vector{fake_range(1, 8000, 16000, SampleFormat::I16), fake_range(2, 8000, 16000, SampleFormat::I32)};
  FakeEndpoint mic_nothing = fake_input("Broken Mic");
  mic_nothing.default_input = Err("unsupported");
  mic_nothing.input_ranges = Err("ranges failed");  // still listed as an input

  FakeAudioHosts::Script script;
  // The order carries the cases. The first two names contain "Mic" and stand before the endpoint
  // called exactly "Mic", so a search by containment alone would stop too early. The same order
  // decides which endpoint "Realtek" finds among the inputs.
  script.windows.endpoints = {
      fake_input("Microphone (Realtek Audio)"),
      fake_input("Mic 2 (USB)"),
      fake_input("Mic"),
      mic_with_default,
      mic_ranges_only,
      mic_nothing,
      endpoint("Speakers (Realtek Audio)",
               {fake_range(1, 44100, 48000, SampleFormat::I16), fake_range(2, 44100, 48000),
                fake_range(2, 8000, 96000)}),
      endpoint("Mono Out", {fake_range(1, 22050, 44100, SampleFormat::I16), fake_range(1, 8000, 32000)}),
      endpoint("Default Only", {}, fake_config(2, 44100)),
      endpoint("Integer Out", {fake_range(4, 8000, 32000, SampleFormat::I16)}),
  };
  // These are positions in the list above, 2 for "Mic" and 8 for "Default Only", so inserting an
  // endpoint before them means adjusting both.
  script.windows.default_input = 2;
  script.windows.default_output = 8;

  // The expected value is either the name and configuration of the chosen endpoint or the error
  // text, so both outcomes fit in one table.
  struct Case {
    std::string label;
    AudioDeviceInfo device;
    Result<std::pair<std::string, StreamConfig>> expected;
  };
  using P = std::pair<std::string, StreamConfig>;
  // "Speakers (Realtek Audio)" has two stereo F32 ranges, and the first wins with 48000 although
  // the second reaches 96000. "Mono Out" skips its I16 range and takes the F32 one, which gives
  // 32000 and not 44100. An empty name is contained in any name, so it finds the first input and
  // not the default. "Broken" does match an endpoint, so its lack of a configuration is an error
  // and the default input is not tried.
  const std::vector<Case> cases = {
      {"substring in enumeration order", {"Realtek", In}, P{"Microphone (Realtek Audio)", fake_config(2, 48000)}},
      {"exact name before an earlier containing one", {"Mic", In}, P{"Mic", fake_config(2, 48000)}},
      {"a suffix is removed first", {"Mic (input) (input)", In}, P{"Mic", fake_config(2, 48000)}},
      {"a microphone opens with its default", {"Microphone (USB Audio)", In},
       P{"Microphone (USB Audio)", fake_config(1, 44100, SampleFormat::I16)}},
      {"no default: the first range when none is F32", {"Headset Mic", In},
       P{"Headset Mic", fake_config(1, 16000, SampleFormat::I16)}},
      {"a matched microphone without configurations ends the search", {"Broken", In},
       Err("No compatible input configuration found for device: Broken Mic")},
      {"unknown microphone: the default input", {"Nowhere", In}, P{"Mic", fake_config(2, 48000)}},
      {"empty name: the first input", {"", In}, P{"Microphone (Realtek Audio)", fake_config(2, 48000)}},
      {"output: the first stereo F32 range at its maximum rate", {"Speakers (Realtek Audio)", Out},
       P{"Speakers (Realtek Audio)", fake_config(2, 48000)}},
      {"output: else the first F32 range", {"Mono Out", Out}, P{"Mono Out", fake_config(1, 32000)}},
      {"output: else the first range", {"Integer Out", Out}, P{"Integer Out", fake_config(4, 32000, SampleFormat::I16)}},
      {"output without ranges: its default", {"Default Only", Out}, P{"Default Only", fake_config(2, 44100)}},
      {"unknown output: the default output", {"Nowhere (output)", Out}, P{"Default Only", fake_config(2, 44100)}},
  };
  ScopedFakeAudioHosts hosts(script);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto found = find_windows_device(c.device);
    if (!c.expected) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.expected.error());
      // A failed result has no device to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->device->name().value(), c.expected->first);
    EXPECT_EQ(found->config, c.expected->second);
  }
}

// An input enumeration that fails is returned with its own text. For the output, nothing matches
// and no default is set, so the general error appears; it repeats the name as requested, with its
// "(output)" suffix, although the search itself drops suffixes.
TEST(FindWindowsDevice, FailuresNameTheRequestedDevice) {
  FakeAudioHosts::Script script;
  script.windows.inputs_error = "enumeration failed";
  script.windows.endpoints = {endpoint("Speakers", {})};  // no ranges, no default
  script.windows.endpoints[0].default_output = Err("none");
  ScopedFakeAudioHosts hosts(script);
  EXPECT_EQ(find_windows_device({"Mic", In}).error(), "enumeration failed");
  // Capturing starts after the input lookup, so the line checked below can only come from the
  // output search.
  log::ScopedCapture capture;
  EXPECT_EQ(find_windows_device({"Headphones (output)", Out}).error(),
            "Device not found or no compatible configuration available: Headphones (output)");
  EXPECT_TRUE(logged(capture, "No matching output device found, trying default output device"));
}

}  // namespace
}  // namespace quorvel::audio
