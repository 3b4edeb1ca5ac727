// A recording started through the dispatcher on a private PulseAudio server,
// transcribed live by the fake relay it is paired with.
#include <gtest/gtest.h>

#include "audio/recording/recording_start_fixture.h"
#include "platform/audio_host_pulse.h"
#include "stt_engine/relay_config.h"
#include "support/fake_audio_host.h"
#include "support/fake_relay.h"
#include "support/file_bytes.h"
#include "support/pulse_server.h"
#include "support/wait.h"

namespace quorvel::audio {
namespace {
using quorvel::testing::FakeRelay;
using quorvel::testing::PulseServer;
using quorvel::testing::ScopedAudioHosts;
using shell::testing::ok;

// It is saved in the relay config, given to the fake relay, and compared at the end with the key
// of the session the relay saw.
constexpr const char* kKey = "vdvt_start_key";

class RecordingStartOnPulse : public ::testing::TestWithParam<quorvel::testing::SoundServer> {};

TEST_P(RecordingStartOnPulse, DefaultDevicesRecordAndRelaySegmentsReachTheTranscriptFile) {
  PulseServer pulse(GetParam());
  ASSERT_TRUE(pulse.running()) << pulse.error();
  // A null sink comes with a monitor source. "usb" becomes the default output, whose name is
  // expected as the system audio, while "laptop" is there to feed the microphone below.
  ASSERT_TRUE(pulse.add_null_sink("usb", "Speakers (USB Audio)", 48000));
  ASSERT_TRUE(pulse.add_null_sink("laptop", "Laptop Speakers", 48000));
  // This needs the "laptop" sink to exist already, as it remaps that sink's monitor. The
  // description given here is the microphone name expected in the metadata.
  ASSERT_TRUE(pulse.add_remap_source("mic", "laptop.monitor", "Microphone (Built-in)"));
  ASSERT_TRUE(pulse.set_default_source("mic"));
  ASSERT_TRUE(pulse.set_default_sink("usb"));
  ScopedAudioHosts hosts(platform::pulse_audio_hosts(pulse.settings()));

  // Two sentences a pause apart: two final segments, the second kept until
  // the relay says it has finished.
  FakeRelay relay({.key = kKey,
                   .during = {FakeRelay::final_token("Hello there.", 0, 400),
                              FakeRelay::final_token("Second line.", 5000, 5400), FakeRelay::finished()}});
  testing::RecordingStartFixture f;
  // Saved before the start, so that the recording finds the fake relay's address and key when it
  // begins to transcribe.
  ASSERT_TRUE(stt_engine::save_relay_config(f.app(), relay.base_url(), kKey, "", ""));

  // No device is named in the payload, so both come from the server's defaults. The event then
  // carries generic labels, and the real names are checked in the metadata below.
  ASSERT_EQ(f.call("start_recording_with_devices_and_meeting", R"({"meetingName":"Pulse sync"})"), ok("null"));
  EXPECT_EQ(f.emitted("recording-started"),
            std::vector<std::string>{
                R"({"devices":["Default Microphone","Default System Audio"],"message":"Recording started successfully"})"});
  std::filesystem::path folder;
  {
    // Held for this block alone: the path is copied out, and the wait of up to 60 s runs without
    // the lock.
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    ASSERT_TRUE(RECORDING_MANAGER.value);
    auto& manager = *RECORDING_MANAGER.value;
    EXPECT_TRUE(manager.stream_manager().has_microphone_stream());
    EXPECT_TRUE(manager.stream_manager().has_system_stream());
    auto metadata = manager.recording_saver().metadata();
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->devices.microphone, "Microphone (Built-in)");
    EXPECT_EQ(metadata->devices.system_audio, "Speakers (USB Audio)");
    folder = *manager.recording_saver().meeting_folder();
  }
  const auto transcripts = folder / "transcripts.json";
  // Reads the file afresh at each poll and asks for both sentences, since one may be written
  // before the other.
  auto both_there = [&] {
    auto text = quorvel::testing::read_bytes(transcripts);
    return text.find("Hello there.") != std::string::npos && text.find("Second line.") != std::string::npos;
  };
  ASSERT_TRUE(quorvel::testing::wait_until(both_there, std::chrono::seconds(60)))
      << quorvel::testing::read_bytes(transcripts);
  auto text = quorvel::testing::read_bytes(transcripts);
  EXPECT_NE(text.find(R"("total_segments": 2)"), std::string::npos) << text;
  auto first = text.find(R"("id": "seg_)");
  ASSERT_NE(first, std::string::npos) << text;
  // Searching from one past the first match makes this find a second id, not the same one again.
  EXPECT_NE(text.find(R"("id": "seg_)", first + 1), std::string::npos) << text;
  auto session = relay.session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->key, kKey);
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordingStartOnPulse, ::testing::ValuesIn(quorvel::testing::kSoundServers),
                         quorvel::testing::SoundServerName{});

}  // namespace
}  // namespace quorvel::audio
