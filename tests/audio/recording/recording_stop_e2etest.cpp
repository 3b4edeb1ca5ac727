// A recording that the real program stops itself, as a user meets it: the
// microphone unplugged and plugged back ten times (its module unloaded and
// loaded again on a private PulseAudio, the page reconnecting it each
// time). At the tenth loss the program stops and saves the recording as the
// user's stop does, and a stop from the user meanwhile changes nothing.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "json/json.h"
#include "platform/keychain.h"
#include "support/file_bytes.h"
#include "support/program_events.h"
#include "support/pulse_server.h"
#include "support/running_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::ProgramEvents;
using quorvel::testing::PulseServer;
using quorvel::testing::read_bytes;
using quorvel::testing::RunningProgram;
using quorvel::testing::wait_until;

// Drives the whole program through one scenario: commands go in through `program.call`, and what
// the program announces is read back from `events`. The loop paces itself by those events,
// counting `kLost` payloads to know that a loss has been noticed before the microphone returns.
// Afterwards the recorded event list, the state commands, `metadata.json` and the audio file are
// checked against each other. The constant keeps its inner quotes because payloads are compared as
// JSON text.
constexpr const char* kLost = R"("Audio device was disconnected")";

// Compares whole payloads, so the final message, which merely ends in the same words as `kLost`,
// is not counted as another loss.
std::size_t count_of(const std::vector<std::string>& payloads, const std::string& payload) {
  return static_cast<std::size_t>(std::count(payloads.begin(), payloads.end(), payload));
}

TEST(RecordingStopProgram, TenLostDevicesStopAndSaveTheRecording) {
  // Declared before `program`, so it is destroyed after it and the audio server outlives the
  // program that uses it.
  PulseServer pulse;
  ASSERT_TRUE(pulse.running()) << pulse.error();
  ASSERT_TRUE(pulse.add_null_sink("room", "Meeting Speakers", 48000));
  // The microphone is fed from the monitor of the "room" sink. The value returned is the module
  // number that the loop needs to unload it.
  auto mic = pulse.add_remap_source("mic", "room.monitor", "Desk Microphone");
  ASSERT_TRUE(mic) << mic.error();
  quorvel::testing::TempDir home("recording-stop-e2e");
  const fs::path recordings = quorvel::testing::use_music_folder(home.path());
  RunningProgram program(home.path(), {pulse.env().front(), {platform::kKeychainVariable, "memory"}});
  ASSERT_TRUE(program.wait_for_ipc(60s)) << program.log();
  // Listening has to be confirmed before the recording starts, or early events could be missing
  // from the list compared at the end.
  ProgramEvents events(program.ipc_file());
  ASSERT_TRUE(events.wait_listening());

  // The literals use the delimiter x because the device names contain a parenthesis followed by a
  // quote, which would end a plain raw string.
  auto started = program.call("start_recording_with_devices_and_meeting",
                              R"x({"micDeviceName":"Desk Microphone (input)",)x"
                              R"x("systemDeviceName":"Meeting Speakers (output)","meetingName":"Unplugged"})x",
                              60s);
  ASSERT_EQ(started.first, 200) << started.second << program.log();
  std::this_thread::sleep_for(1s);

  // Holds the module loaded last. Each reconnection loads a new one, and the next unload must name
  // that one and not the first.
  std::uint32_t module = *mic;
  for (std::size_t lost = 1; lost <= 10; ++lost) {
    ASSERT_TRUE(pulse.unload_module(module));
    // The count is cumulative: the third pass waits for a third payload, so a loss reported
    // earlier cannot satisfy it.
    ASSERT_TRUE(wait_until([&] { return count_of(events.payloads("recording-error"), kLost) >= lost; }, 30s))
        << "loss " << lost << "\n" << program.log();
    // The microphone stays away after the tenth loss, so there are nine reconnections for ten
    // losses.
    if (lost == 10) break;
    auto again = pulse.add_remap_source("mic", "room.monitor", "Desk Microphone");
    ASSERT_TRUE(again) << again.error();
    module = *again;
    EXPECT_EQ(program.call("attempt_device_reconnect", R"({"deviceName":"Desk Microphone","deviceType":"Microphone"})"),
              (std::pair<int, std::string>{200, "true"}))
        << program.log();
    std::this_thread::sleep_for(300ms);
  }
  // The program's own stop begins, and the user stops as well while it runs.
  ASSERT_TRUE(wait_until([&] { return !events.payloads("recording-shutdown-progress").empty(); }, 30s))
      << program.log();
  auto stopped = program.call("stop_recording", R"({"args":{"save_path":""}})", 300s);
  EXPECT_EQ(stopped, (std::pair<int, std::string>{200, "null"})) << program.log();
  ASSERT_TRUE(wait_until([&] { return !events.payloads("recording-stopped").empty(); }, 300s)) << program.log();

  // What the page saw after the tenth loss, in order.
  std::vector<std::string> after;
  std::size_t losses = 0;
  for (const auto& [name, data] : events.events()) {
    // The append comes before the count goes up, so the tenth loss itself is left out and `after`
    // begins with the event that follows it. Level events are dropped because they would break the
    // fixed positions checked below.
    if (losses == 10 && name != "audio-levels") after.push_back(name + " " + data);
    if (name == "recording-error" && data == kLost) ++losses;
  }
  const std::string reason = "Recording stopped after too many audio errors (10); the last: Audio device was disconnected";
  // Guards the indexing below; with fewer than two entries `after.size() - 2` would wrap around.
  ASSERT_GE(after.size(), 6u);
  EXPECT_EQ(after.front(), "recording-error " + json::to_text(json::Value(reason)));
  EXPECT_EQ(after[1], R"(recording-shutdown-progress {"message":"Stopping audio capture...","progress":20,"stage":"stopping_audio"})");
  EXPECT_EQ(after[after.size() - 2], "recording-shutdown-progress " +
                                         json::to_text(json::Value(json::Object{{"message", reason},
                                                                                {"progress", std::uint64_t{100}},
                                                                                {"stage", "complete"}})));
  EXPECT_EQ(events.payloads("recording-stopped").size(), 1u) << "one stop announced";
  EXPECT_EQ(events.payloads("recording-saved").size(), 1u);

  auto payload = json::parse(events.payloads("recording-stopped").front());
  // The folder path is needed by the file checks that follow, so a missing or non-string value
  // ends the test here.
  ASSERT_TRUE(payload && payload->find("folder_path") && payload->find("folder_path")->is_string())
      << events.payloads("recording-stopped").front();
  const fs::path folder = payload->find("folder_path")->as_string();
  EXPECT_EQ(folder.parent_path(), recordings);
  EXPECT_EQ(*payload->find("meeting_name"), json::Value("Unplugged"));

  auto state = json::parse(program.call("get_recording_state").second);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->find("is_recording"), json::Value(false)) << json::to_text(*state);
  EXPECT_EQ(program.call("is_recording"), (std::pair<int, std::string>{200, "false"}));

  auto metadata = json::parse(read_bytes(folder / "metadata.json"));
  ASSERT_TRUE(metadata) << read_bytes(folder / "metadata.json");
  EXPECT_EQ(*metadata->find("status"), json::Value("stopped_on_error"));
  ASSERT_TRUE(metadata->find("duration_seconds")->is_number());
  const double active = metadata->find("duration_seconds")->as_f64();
  // The sleeps alone add up to 1 s plus nine times 0.3 s, or 3.7 s, which leaves room below for
  // time not counted as active.
  EXPECT_GT(active, 3.0);
  // Everything up to the stop is saved, and nothing after it.
  EXPECT_NEAR(testing::probe_duration_seconds(folder / "audio.mp4"), active, 0.12 + 0.001 * active);
  EXPECT_NE(program.log().find("Too many recoverable errors (10), stopping recording"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::audio
