/*
 * Runs AudioStreamManager and AudioStream against scripted audio hosts, so that devices which
 * refuse to open, start or pause can be tried without hardware. A test describes its endpoints,
 * installs them through a scoped host, and then starts streams that report into a RecordingState.
 * Results are read from three sides: the returned error, the devices held by the state, and the
 * host's count of live streams. Log lines are compared word for word, so the host and the log
 * capture have to be in place before the calls they observe.
 */
#include "audio/recording/stream.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture/backend_config.h"
#include "audio/capture_backend_commands.h"
#include "audio/shared_devices.h"
#include "base/log.h"
#include "support/fake_audio_host.h"
#include "support/record_expect.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {
using quorvel::testing::FakeEndpoint;
using quorvel::audio::testing::device;
using quorvel::testing::fake_config;
using quorvel::testing::fake_input;
using quorvel::testing::fake_output;

// One start attempt: script alters the two endpoints, the give flags choose which devices are
// asked for, and the remaining fields say what must be left afterwards.
struct ManagerCase {
  const char* name;
  std::function<void(FakeEndpoint& mic, FakeEndpoint& speakers)> script;
  bool give_mic;
  bool give_system;
  const char* error;  // null: success
  bool mic_stream;
  bool system_stream;
  std::vector<std::string> logged;
  std::vector<std::string> not_logged;
};

// The two streams are not equals. A microphone failure fails the whole start, even with a working
// system device, while a system failure is logged as a warning and becomes an error if no
// microphone stream exists either.
TEST(AudioStreamManager, StartsTheMicrophoneFirstAndTheSystemStreamOnlyIfItCan) {
  // A case a row, as the table is read.
  // clang-format off
  const std::vector<ManagerCase> cases = {
      {"microphone only", [](auto&, auto&) {}, true, false, nullptr, true, false,
       {"✅ Microphone stream created successfully", "ℹ️ No system device specified, skipping system audio stream"},
       {}},
      {"both", [](auto&, auto&) {}, true, true, nullptr, true, true,
       {"🔊 Creating system audio stream: Speakers (backend: ScreenCaptureKit)",
        "✅ System audio stream created with ScreenCaptureKit backend"},
       {}},
      {"system stream fails", [](auto&, FakeEndpoint& s) { s.stream.build_error = "loopback refused"; }, true, true,
       nullptr, true, false, {"⚠️ Failed to create system audio stream: loopback refused"}, {}},
      {"no microphone, system fails", [](auto&, FakeEndpoint& s) { s.stream.play_error = "cannot start"; }, false,
       true, "No audio streams could be created", false, false,
       {"ℹ️ No microphone device specified, skipping microphone stream",
        "⚠️ Failed to create system audio stream: cannot start"},
       {}},
      {"microphone fails", [](FakeEndpoint& m, auto&) { m.stream.build_error = "mic busy"; }, true, true,
       "mic busy", false, false, {"❌ Failed to create microphone stream: mic busy"},
       {"🔊 Creating system audio stream: Speakers (backend: ScreenCaptureKit)"}},
      // Both open before either starts: the system stream opened meanwhile
      // goes with the microphone's.
      {"microphone fails to start", [](FakeEndpoint& m, auto&) { m.stream.play_error = "mic busy"; }, true, true,
       "mic busy", false, false, {"❌ Failed to create microphone stream: mic busy"},
       {"✅ Audio stream started for device: Speakers"}},
      {"unsigned 8-bit microphone",
       [](FakeEndpoint& m, auto&) { m.default_input = fake_config(2, 48000, platform::SampleFormat::U8); }, true, false,
       "Unsupported sample format: U8", false, false, {"Audio config - Sample rate: 48000, Channels: 2, Format: U8"},
       {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mic = fake_input("Mic");
    auto speakers = fake_output("Speakers");
    // The endpoints must be altered before they are copied into the host script below; a later
    // change would not reach the host.
    c.script(mic, speakers);
    quorvel::testing::FakeAudioHosts::Script script;
    script.windows.endpoints = {mic, speakers};
    quorvel::testing::ScopedFakeAudioHosts hosts(script);
    auto state = RecordingState::create();
    state->start();
    log::ScopedCapture capture;
    {
      AudioStreamManager streams(state);
      auto mic_info = device("Mic", DeviceDirection::Input);
      auto speakers_info = device("Speakers", DeviceDirection::Output);
      // A null device means that this stream is not wanted, which is logged but is no error as
      // long as the other one opens.
      auto started = streams.start_audio_streams(c.give_mic ? mic_info : nullptr, c.give_system ? speakers_info : nullptr);
      if (c.error) {
        EXPECT_TRUE(quorvel::testing::has_error(started, c.error));
      } else {
        // The error text is evaluated only when the expectation fails, so error() is not reached
        // on success.
        EXPECT_TRUE(started) << started.error();
      }
      EXPECT_EQ(streams.has_microphone_stream(), c.mic_stream);
      EXPECT_EQ(streams.has_system_stream(), c.system_stream);
      // The state must hold the very device object that was passed in, and none for a stream that
      // failed or was not asked for.
      EXPECT_EQ(state->get_microphone_device(), c.mic_stream ? mic_info : nullptr);
      EXPECT_EQ(state->get_system_device(), c.system_stream ? speakers_info : nullptr);
      // Counts what the host still has open. When the microphone fails to start this must be 0, so
      // the system stream that was already opened has to be closed too.
      EXPECT_EQ(hosts.hosts().counters().streams_alive, int(c.mic_stream) + int(c.system_stream));
      for (const auto& line : c.logged) EXPECT_TRUE(logged(capture, line)) << line;
      for (const auto& line : c.not_logged) EXPECT_FALSE(logged(capture, line)) << line;
    }
    // Dropping the manager stops what it held.
    EXPECT_EQ(hosts.hosts().counters().streams_alive, 0);
  }
}

// Creates a system stream directly, without the manager. The state is not started here, so
// creating a stream must not depend on a running recording.
TEST(AudioStreamManager, StreamCreationLogsTheBackendAndTheOnlyCapturePath) {
  quorvel::testing::FakeAudioHosts::Script script;
  script.windows.endpoints = {fake_input("Mic"), fake_output("Speakers")};
  quorvel::testing::ScopedFakeAudioHosts hosts(script);
  auto state = RecordingState::create();
  log::ScopedCapture capture;
  auto stream = AudioStream::create(device("Speakers", DeviceDirection::Output), state, DeviceType::System);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_TRUE(logged(capture,
      "🎵 Stream: Creating audio stream for device: Speakers with backend: ScreenCaptureKit, device_type: System"));
  EXPECT_TRUE(logged(capture, "🎵 Stream: use_core_audio = false, device_type == System: true"));
  EXPECT_TRUE(logged(capture, "Audio config - Sample rate: 48000, Channels: 2, Format: F32"));
  // Stopping takes the stream over by move, so it must not be used afterwards.
  AudioStream::stop(std::move(*stream));
  EXPECT_EQ(hosts.hosts().counters().streams_alive, 0);
}

// A device that refuses to pause must not keep its stream alive or make the stop fail: the refusal
// is logged and the stream is released all the same. The buffers repeat so that audio can still be
// coming in when the stop is called.
TEST(AudioStreamManager, StoppingIsHarmlessTwiceAndReleasesStreamsWhosePauseFails) {
  auto mic = fake_input("Mic");
  mic.stream.pause_error = "pause refused";
  mic.stream.buffers = {quorvel::testing::sample_bytes(std::vector<float>(96, 0.1f))};
  mic.stream.repeat = true;
  quorvel::testing::FakeAudioHosts::Script script;
  script.windows.endpoints = {mic};
  quorvel::testing::ScopedFakeAudioHosts hosts(script);
  auto state = RecordingState::create();
  auto [tx, rx] = runtime::channel<AudioChunk>();
  state->start();
  state->set_audio_sender(std::move(tx));

  AudioStreamManager streams(state);
  ASSERT_TRUE(streams.start_audio_streams(device("Mic", DeviceDirection::Input), nullptr));
  // Waits for a first chunk, so that the stop below meets a stream that is really delivering.
  ASSERT_TRUE(rx.recv_for(std::chrono::seconds(5)));
  log::ScopedCapture capture;
  ASSERT_TRUE(streams.stop_streams());
  EXPECT_TRUE(logged(capture, "Failed to pause stream before drop: pause refused"));
  EXPECT_TRUE(logged(capture, "Audio stream stopped and device reference dropped"));
  EXPECT_EQ(hosts.hosts().counters().streams_alive, 0);
  // Nothing arrives once the stop has returned.
  while (rx.try_recv()) {
  }
  // Chunks queued before the stop were drained above. The pause gives a late callback time to show
  // itself as a new chunk.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(rx.try_recv());

  capture->clear();
  ASSERT_TRUE(streams.stop_streams());
  auto records = capture->records();
  // Exactly two records means that the second stop found no stream to pause or release.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Stopping all audio streams");
  EXPECT_EQ(records[1].message, "All audio streams stopped successfully");
}

TEST(CaptureBackend, TheOneBackendIsReadUnderTheSetting) {
  EXPECT_EQ(display_name(get_current_capture_backend()), "ScreenCaptureKit");
  ASSERT_TRUE(set_audio_backend("screencapturekit"));
  // A refused name must leave the earlier choice in place, which the next line reads back.
  EXPECT_FALSE(set_audio_backend("coreaudio"));
  EXPECT_EQ(get_current_capture_backend(), CaptureBackend::ScreenCaptureKit);
}

}  // namespace
}  // namespace quorvel::audio
