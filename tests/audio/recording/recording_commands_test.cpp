/*
 * Checks the audio device commands by comparing whole replies, JSON bodies and error texts alike.
 * The first two tests go through a dispatch harness, with scripted audio hosts standing in for the
 * machine's devices where a device is looked up. The last one puts a started manager into the
 * shared RECORDING_MANAGER slot and calls the command functions directly from spawned tasks,
 * because it is about who waits for whom. That slot outlives a test, so the manager has to be
 * taken out again at the end.
 */
#include "audio/recording/recording_commands.h"

#include <gtest/gtest.h>

#include "audio/playback_monitor.h"
#include "audio/recording/recording_fixture.h"
#include "base/log.h"
#include "shell/dispatch_harness.h"
#include "support/fake_audio_host.h"
#include "support/wait.h"

namespace quorvel::audio {
namespace {
using quorvel::testing::ScopedFakeAudioHosts;
using shell::testing::err;
using shell::testing::ok;

// The two kinds of refusal show the order of the checks: a bad device type is reported even though
// nothing is recording, so the type is parsed first. The match is exact, since "microphone" fails
// where "Microphone" gets through to the recording check.
TEST(DeviceCommands, WithoutARecording) {
  shell::testing::DispatchHarness h;
  const struct {
    std::string command, payload;
    shell::testing::Reply reply;
  } cases[] = {
      {"poll_audio_device_events", "{}", ok("null")},
      {"get_reconnection_status", "{}", ok(R"({"is_reconnecting":false,"disconnected_device":null})")},
      {"attempt_device_reconnect", R"({"deviceName":"Mic","deviceType":"microphone"})",
       err("Invalid device type: microphone")},
      {"attempt_device_reconnect", R"({"deviceName":"Mic","deviceType":"System"})", err("Invalid device type: System")},
      {"attempt_device_reconnect", R"({"deviceName":"Mic","deviceType":"Microphone"})", err("Recording not active")},
      {"attempt_device_reconnect", R"({"deviceName":"Mic","deviceType":"SystemAudio"})", err("Recording not active")},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call(c.command, c.payload), c.reply) << c.command << " " << c.payload;
}

// The Bluetooth flag and the device type are decided separately: "WH-900" counts as Bluetooth
// while its type stays Unknown. "My BT Audio" is Bluetooth but "BT-Audio" is not, so the letters
// BT alone do not settle it.
TEST(DeviceCommands, ActiveOutputIsClassifiedByName) {
  const struct {
    std::string name;
    std::string reply;
  } cases[] = {
      {"Office Headset", R"x({"device_name":"Office Headset","is_bluetooth":true,"sample_rate":48000,"device_type":"Headphones"})x"},
      {"Speakers (USB Audio)", R"x({"device_name":"Speakers (USB Audio)","is_bluetooth":false,"sample_rate":48000,"device_type":"Speaker"})x"},
      {"WH-900", R"x({"device_name":"WH-900","is_bluetooth":true,"sample_rate":48000,"device_type":"Unknown"})x"},
      {"Digital Output", R"x({"device_name":"Digital Output","is_bluetooth":false,"sample_rate":48000,"device_type":"Unknown"})x"},
      {"Bluetooth Speaker", R"x({"device_name":"Bluetooth Speaker","is_bluetooth":true,"sample_rate":48000,"device_type":"Speaker"})x"},
      {"My BT Audio", R"x({"device_name":"My BT Audio","is_bluetooth":true,"sample_rate":48000,"device_type":"Unknown"})x"},
      {"BT-Audio", R"x({"device_name":"BT-Audio","is_bluetooth":false,"sample_rate":48000,"device_type":"Unknown"})x"},
  };
  shell::testing::DispatchHarness h;
  for (const auto& c : cases) {
    // Each name gets its own host for one pass of the loop while the harness stays the same, so
    // the command has to look the device up anew on each call.
    quorvel::testing::FakeAudioHosts::Script script;
    script.default_host.endpoints = {quorvel::testing::fake_output(c.name)};
    script.default_host.default_output = 0;
    ScopedFakeAudioHosts hosts(script);
    EXPECT_EQ(h.call("get_active_audio_output"), ok(c.reply)) << c.name;
  }
  {
    // A default device whose name and configuration both fail to read still gives a successful
    // reply, with "Unknown" for the name and null for the rate. Only a missing default device, as
    // below, is an error.
    auto unreadable = quorvel::testing::fake_output("x");
    unreadable.name = Err("gone");
    unreadable.default_output = Err("no config");
    quorvel::testing::FakeAudioHosts::Script script;
    script.default_host.endpoints = {unreadable};
    script.default_host.default_output = 0;
    ScopedFakeAudioHosts hosts(script);
    EXPECT_EQ(h.call("get_active_audio_output"),
              ok(R"({"device_name":"Unknown","is_bluetooth":false,"sample_rate":null,"device_type":"Unknown"})"));
  }
  ScopedFakeAudioHosts none;
  EXPECT_EQ(h.call("get_active_audio_output"),
            err("Failed to get audio output info: No default output device found"));
}

// While a reconnect holds the slot, every other user waits for its end.
TEST(DeviceCommands, SlotQueriesWaitOutAReconnect) {
  ScopedFakeAudioHosts hosts(testing::host_with({testing::capturing(quorvel::testing::fake_input("Mic"))}));
  testing::RecordingFixture f;
  auto settings = f.settings();
  // The fixture's usual 10 ms could be over before the waiters have started; a full second keeps
  // the reconnect busy while they queue up.
  settings.reconnect_delay = std::chrono::seconds(1);
  auto manager = f.manager(settings);
  auto transcription = manager->start(testing::input_device("Mic"), nullptr, false);
  ASSERT_TRUE(transcription) << transcription.error();
  {
    // The lock covers the move alone. The reconnect started below needs the same slot and could
    // not proceed if this were still held.
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    RECORDING_MANAGER.value = std::move(manager);
  }
  log::ScopedCapture logs;
  auto reconnect = runtime::spawn([] { return attempt_device_reconnect("Mic", "Microphone"); });
  // Waiting for this line makes sure the reconnect is under way before any waiter starts;
  // otherwise a waiter could get in first and report false.
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return logs->contains("✅ Device 'Mic' found, recreating stream..."); }));
  std::vector<runtime::JoinHandle<bool>> waiters;
  for (int i = 0; i < 32; ++i) {
    // Each waiter looks at the log only after its query has returned. A query that did not wait
    // for the reconnect would find no success line yet and return false.
    waiters.push_back(runtime::spawn([&] {
      (void)get_reconnection_status();
      return logs->contains("✅ Microphone reconnected successfully");
    }));
  }
  for (auto& w : waiters) {
    // The time limit turns a deadlock between the reconnect and the waiters into a failed test
    // instead of a hang.
    auto done = w.join_for(std::chrono::seconds(30));
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
  }
  auto answer = reconnect.join_for(std::chrono::seconds(30));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Result<bool>(true));
  std::unique_ptr<RecordingManager> taken;
  {
    // The manager is moved out under the lock but destroyed after it is released. Being declared
    // last, it also goes before the fixture and the hosts it was built on.
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    taken = std::move(RECORDING_MANAGER.value);
  }
}

}  // namespace
}  // namespace quorvel::audio
