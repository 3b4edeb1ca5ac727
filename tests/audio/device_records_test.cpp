/*
 * Compares the JSON written for device lists, events and status replies with exact strings, so
 * field order, spacing and number format are fixed along with the values. Each test builds a table
 * of cases and compares them in a loop. A mismatch does not end the loop, so one run shows all the
 * differing rows.
 */
#include <limits>

#include <gtest/gtest.h>

#include "audio/device_info.h"
#include "audio/device_replies.h"

namespace quorvel::audio {
namespace {

TEST(AudioDeviceInfoTest, Writes) {
  struct Case {
    std::vector<AudioDeviceInfo> devices;
    std::string expected;
  };
  // No devices give an empty array, not null. Quotes and backslashes are escaped, while "Ü" stays
  // as plain UTF-8. The expected texts are raw strings, so a backslash in them is a character of
  // the output.
  const Case cases[] = {
      {{}, "[]"},
      {{{"Mic", DeviceDirection::Input}, {"Speakers", DeviceDirection::Output}},
       R"([{"name":"Mic","device_type":"Input"},{"name":"Speakers","device_type":"Output"}])"},
      {{{"Say \"hi\" \\ Überall", DeviceDirection::Input}},
       R"([{"name":"Say \"hi\" \\ Überall","device_type":"Input"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_audio_device_list(c.devices), c.expected);
  EXPECT_EQ(write_audio_device_info({"Speakers", DeviceDirection::Output}),
            R"({"name":"Speakers","device_type":"Output"})");
}

TEST(AudioDeviceRepliesTest, Writes) {
  namespace de = device_event;
  // The writers take different types, so their results are computed while the table is built and
  // the loop has just two strings to compare.
  struct Case {
    std::string actual;
    std::string expected;
  };
  // Absent values keep their key and are written as null, as with the sample rate and the
  // disconnected device; an absent event is null as a whole. A float gets its short form: 0.8f
  // becomes 0.8 and not the longer digits of its double value, and 0.0f keeps its ".0". Infinity
  // has no JSON form and becomes null. The timestamp needs more than 32 bits. Adjacent raw strings
  // join into one text.
  const Case cases[] = {
      {write_audio_backend_info_list({default_audio_backend_info()}),
       R"([{"id":"screencapturekit","name":"ScreenCaptureKit","description":"Default system audio capture"}])"},
      {write_audio_device_event(std::nullopt), "null"},
      {write_audio_device_event(AudioDeviceEvent{de::DeviceListChanged{}}),
       R"({"type":"DeviceListChanged"})"},
      {write_audio_device_event(AudioDeviceEvent{de::DeviceDisconnected{{"Mic", "Microphone"}}}),
       R"({"type":"DeviceDisconnected","device_name":"Mic","device_type":"Microphone"})"},
      {write_audio_device_event(AudioDeviceEvent{de::DeviceReconnected{{"Out", "SystemAudio"}}}),
       R"({"type":"DeviceReconnected","device_name":"Out","device_type":"SystemAudio"})"},
      {write_reconnection_status({false, std::nullopt}),
       R"({"is_reconnecting":false,"disconnected_device":null})"},
      {write_reconnection_status({true, DisconnectedDevice{"Out", "System"}}),
       R"({"is_reconnecting":true,"disconnected_device":{"name":"Out","device_type":"System"}})"},
      {write_active_audio_output({"Unknown", false, std::nullopt, "Unknown"}),
       R"({"device_name":"Unknown","is_bluetooth":false,"sample_rate":null,"device_type":"Unknown"})"},
      {write_active_audio_output({"AirPods", true, 48000, "Headphones"}),
       R"({"device_name":"AirPods","is_bluetooth":true,"sample_rate":48000,"device_type":"Headphones"})"},
      {write_audio_levels({0, {}}), R"({"timestamp":0,"levels":[]})"},
      {write_audio_levels({1718000000123,
                           {{"Mic", "input", 0.8f, 0.96f, true},
                            {"Out", "input", std::numeric_limits<float>::infinity(), 0.0f, false}}}),
       R"({"timestamp":1718000000123,"levels":[{"device_name":"Mic","device_type":"input","rms_level":0.8,)"
       R"("peak_level":0.96,"is_active":true},{"device_name":"Out","device_type":"input","rms_level":null,)"
       R"("peak_level":0.0,"is_active":false}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
}  // namespace quorvel::audio
