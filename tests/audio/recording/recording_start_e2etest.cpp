// The real program on a private PulseAudio server, paired with the fake
// relay, driven with tools/ipc: the device, transcript-file and level
// commands, then a recording whose folder fills with checkpoints and
// transcript segments.
#include <filesystem>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "audio/vad.h"
#include "json/json.h"
#include "platform/keychain.h"
#include "support/fake_relay.h"
#include "support/file_bytes.h"
#include "support/ipc_program.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::FakeRelay;
using quorvel::testing::IpcProgram;
using quorvel::testing::PulseServer;
using quorvel::testing::read_bytes;
using quorvel::testing::wait_until;
using quorvel::audio::testing::first_entry;

// Both ends of the pairing take this one constant: the fake relay is built with it, and the
// program gets it as the credential.
constexpr const char* kKey = "vdvt_e2e_key";

// Payloads with paths or device names go through the JSON writer, so the tests never quote or
// escape them by hand.
std::string object(json::Object o) { return json::to_text(json::Value(std::move(o))); }

// The parameter picks the sound server, so the whole scenario runs once for each entry of
// kSoundServers.
class RecordingStartProgram : public ::testing::TestWithParam<quorvel::testing::SoundServer> {};

TEST_P(RecordingStartProgram, CommandsAnswerAndARecordingFillsItsFolder) {
  PulseServer pulse(GetParam());
  ASSERT_TRUE(pulse.running()) << pulse.error();
  // Two sinks keep the captured sides apart: the recording takes system audio from usb, the
  // default, while the microphone added later listens to the laptop sink's monitor.
  ASSERT_TRUE(pulse.add_null_sink("usb", "Speakers (USB Audio)", 48000));
  ASSERT_TRUE(pulse.add_null_sink("laptop", "Laptop Speakers", 48000));
  ASSERT_TRUE(pulse.set_default_sink("usb"));
  FakeRelay relay({.key = kKey,
                   .during = {FakeRelay::final_token("Hello there.", 0, 400),
                              FakeRelay::final_token("Second line.", 5000, 5400), FakeRelay::finished()}});
  // Declared before the program, so the folder outlives it: locals are destroyed in reverse order.
  quorvel::testing::TempDir home("quorvel-e2e-start");
  IpcProgram program(home.path(), {pulse.env().front(), {platform::kKeychainVariable, "memory"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();

  // Neither parent folder is made here, so the first save_transcript has to create both.
  const fs::path transcript = home.path() / "notes" / "deep" / "t.txt";
  // The output is compared exactly when exit is 0; a failing step leaves it empty and is checked
  // by its message's prefix.
  struct Step {
    std::string command, payload;
    int exit;
    std::string out;
  };
  // The order matters: each monitoring answer depends on the start or stop before it, and the
  // second save goes to the first one's path. The last save names a directory as its file and must
  // fail.
  const std::vector<Step> before_microphone = {
      {"get_audio_devices", "", 0,
       R"x([{"name":"Speakers (USB Audio)","device_type":"Output"},{"name":"Laptop Speakers","device_type":"Output"}])x"},
      // Only monitors capture: no default input.
      {"trigger_microphone_permission", "", 0, "false"},
      {"is_audio_level_monitoring", "", 0, "false"},
      {"start_audio_level_monitoring", R"({"deviceNames":["Laptop Speakers"]})", 0, "null"},
      {"is_audio_level_monitoring", "", 0, "true"},
      {"stop_audio_level_monitoring", "", 0, "null"},
      {"is_audio_level_monitoring", "", 0, "false"},
      {"set_language_preference", R"({"language":"de"})", 0, "null"},
      {"save_transcript", object({{"filePath", transcript.string()}, {"content", "first"}}), 0, "null"},
      {"save_transcript", object({{"filePath", transcript.string()}, {"content", "second"}}), 0, "null"},
      {"save_transcript", object({{"filePath", home.path().string()}, {"content", "x"}}), 1, ""},
  };
  for (const auto& step : before_microphone) {
    auto [code, out] = program.ipc(step.command, step.payload);
    EXPECT_EQ(code, step.exit) << step.command << ": " << out;
    if (step.exit == 0) {
      EXPECT_EQ(out, step.out) << step.command;
    } else {
      EXPECT_TRUE(out.starts_with("\"Failed to write transcript: ")) << out;
    }
  }
  // The second save replaces the file; appending would give "firstsecond".
  EXPECT_EQ(read_bytes(transcript), "second");

  // Added only now, because the steps above expect no default input. The same permission command
  // then turns from false to true.
  ASSERT_TRUE(pulse.add_remap_source("mic", "laptop.monitor", "Microphone (Built-in)"));
  ASSERT_TRUE(pulse.set_default_source("mic"));
  EXPECT_EQ(program.ipc("trigger_microphone_permission"), std::make_pair(0, std::string("true")));
  EXPECT_EQ(program.ipc("vorlis_sync_set_relay", object({{"baseUrl", relay.base_url()}, {"credential", kKey}})),
            std::make_pair(0, std::string("null")));

  // Each device name is the description plus its kind, so "Microphone (Built-in)" becomes
  // "Microphone (Built-in) (input)"; only the last parenthesis is the kind.
  const std::string start = object({{"micDeviceName", "Microphone (Built-in) (input)"},
                                    {"systemDeviceName", "Speakers (USB Audio) (output)"},
                                    {"meetingName", "E2E sync"}});
  auto started = program.ipc("start_recording_with_devices_and_meeting", start);
  ASSERT_EQ(started, std::make_pair(0, std::string("null"))) << program.log();
  // Even a payload naming no device or meeting gets this answer, and the older start command below
  // shares it.
  EXPECT_EQ(program.ipc("start_recording_with_devices_and_meeting", "{}"),
            std::make_pair(1, std::string("\"Recording already in progress\"")));
  EXPECT_EQ(program.ipc("start_recording", start), std::make_pair(1, std::string("\"Recording already in progress\"")));

  const fs::path recordings = home.path() / "Music" / "brannoc-recordings";
  std::optional<fs::path> folder;
  // The poll also stores the path it finds. It is an ASSERT because everything below dereferences
  // folder.
  ASSERT_TRUE(wait_until([&] { return (folder = first_entry(recordings, "E2E sync_")).has_value(); }))
      << program.log();
  EXPECT_TRUE(wait_until(
      [&] {
        // Read afresh on each poll, and both lines must be present in the same reading.
        auto text = read_bytes(*folder / "transcripts.json");
        return text.find("Hello there.") != std::string::npos && text.find("Second line.") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << read_bytes(*folder / "transcripts.json") << program.log();
  EXPECT_NE(read_bytes(*folder / "transcripts.json").find(R"("id": "seg_)"), std::string::npos);
  // The first checkpoint holds 30 s of audio: bounded well above that.
  std::optional<fs::path> checkpoint;
  // An EXPECT, so a missing checkpoint still lets the metadata checks and the stop run; hence the
  // guard before the size is read.
  EXPECT_TRUE(wait_until(
      [&] { return (checkpoint = first_entry(*folder / ".checkpoints", "audio_chunk_", ".mp4")).has_value(); },
      std::chrono::seconds(150)))
      << program.log();
  if (checkpoint) {
    EXPECT_GT(fs::file_size(*checkpoint), 0u);
  }
  // Read before the program stops, while the status is still "recording".
  auto metadata = read_bytes(*folder / "metadata.json");
  EXPECT_NE(metadata.find(R"("status": "recording")"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find("Microphone (Built-in)"), std::string::npos) << metadata;
  // No stop command was sent, so the program is ended in mid-recording and must still return 0.
  EXPECT_EQ(program.stop(), 0) << program.log();
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordingStartProgram, ::testing::ValuesIn(quorvel::testing::kSoundServers),
                         quorvel::testing::SoundServerName{});

}  // namespace
}  // namespace quorvel::audio
