// What the real program tells the front end when a recording's audio cannot
// be kept where it belongs: a recordings folder it cannot make fails the
// start, a failed start leaves no folder, checkpoints that fail are reported
// and their audio ends up in the application data folder, named by the stop.
// A private PulseAudio, real FFmpeg, the program as `make run` starts it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "json/json.h"
#include "platform/keychain.h"
#include "support/file_bytes.h"
#include "support/program_events.h"
#include "support/pulse_server.h"
#include "support/running_program.h"
#include "support/small_filesystem.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::audio::testing::first_entry;
using quorvel::testing::ProgramEvents;
using quorvel::testing::PulseServer;
using quorvel::testing::read_bytes;
using quorvel::testing::RunningProgram;
using quorvel::testing::SmallFilesystem;
using quorvel::testing::wait_until;

std::string start_body(const std::string& microphone, const std::string& meeting) {
  return json::to_text(json::Value(json::Object{{"micDeviceName", microphone}, {"meetingName", meeting}}));
}

std::string stop_body(const fs::path& home) {
  return json::to_text(
      json::Value(json::Object{{"args", json::Object{{"save_path", (home / "exports" / "x.json").native()}}}}));
}

// A stop, with the program's own count of the recording's time (from its
// first audio, which comes while the start call still runs) read just
// before it, and the wall time from that reading until the stop tells the
// page it ended the capture (progress 40): the stop's own count, which the
// file holds, lies between `active` and `active + read_within`.
struct TimedStop {
  std::pair<int, std::string> answer;
  double active = -1.0;
  double read_within = 0.0;
  std::chrono::steady_clock::time_point read_at;
};

TimedStop stop_timed(RunningProgram& program, const ProgramEvents& events, const fs::path& home) {
  const auto captures_ended = [&] {
    const auto progress = events.payloads("recording-shutdown-progress");
    return std::count_if(progress.begin(), progress.end(),
                         [](const std::string& p) { return p.find("\"progress\":40") != std::string::npos; });
  };
  const auto ended_before = captures_ended();
  TimedStop stop;
  const auto asked = std::chrono::steady_clock::now();
  stop.read_at = asked;
  auto state = json::parse(program.call("get_recording_state").second);
  if (state && state->find("active_duration") && state->find("active_duration")->is_number())
    stop.active = state->find("active_duration")->as_f64();
  auto answer = std::async(std::launch::async, [&] { return program.call("stop_recording", stop_body(home), 300s); });
  (void)wait_until([&] { return captures_ended() > ended_before; }, 300s);
  stop.read_within = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  stop.answer = answer.get();
  return stop;
}

// The room's speakers and a microphone that hears them.
::testing::AssertionResult room_with_microphone(const PulseServer& pulse) {
  if (!pulse.running()) return ::testing::AssertionFailure() << pulse.error();
  if (auto sink = pulse.add_null_sink("room", "Meeting Speakers", 48000); !sink)
    return ::testing::AssertionFailure() << sink.error();
  if (auto mic = pulse.add_remap_source("mic", "room.monitor", "Desk Microphone"); !mic)
    return ::testing::AssertionFailure() << mic.error();
  return ::testing::AssertionSuccess();
}

// A home whose music folder is `home`/Music, and the program in it.
struct Home {
  explicit Home(const char* name) : dir(name) { quorvel::testing::use_music_folder(dir.path()); }
  fs::path recordings() const { return dir.path() / "Music" / "brannoc-recordings"; }
  quorvel::testing::TempDir dir;
};

TEST(RecordingSavingProgram, StartsThatCannotKeepTheRecordingFailAndLeaveNoFolder) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.running()) << pulse.error();
  ASSERT_TRUE(pulse.add_null_sink("room", "Meeting Speakers", 48000));
  Home home("saving-start-e2e");
  RunningProgram program(home.dir.path(), {pulse.env().front(), {platform::kKeychainVariable, "memory"}});
  ASSERT_TRUE(program.wait_for_ipc(60s)) << program.log();
  ProgramEvents events(program.ipc_file());
  ASSERT_TRUE(events.wait_listening());

  // Only a monitor so far: no microphone opens, after the folder was made.
  auto no_input = program.call("start_recording_with_devices_and_meeting", start_body("Ghost (input)", "Ghost"), 60s);
  EXPECT_NE(no_input.first, 200) << no_input.second;
  EXPECT_FALSE(first_entry(home.recordings(), "Ghost_")) << "a failed start left a folder behind";

  ASSERT_TRUE(pulse.add_remap_source("mic", "room.monitor", "Desk Microphone"));
  ASSERT_TRUE(pulse.set_default_source("mic"));
  // A file where the recordings folder belongs: told at the start, nothing captured.
  fs::remove(home.recordings());  // left empty by the failed start
  fs::create_directories(home.recordings().parent_path());
  ASSERT_TRUE(std::ofstream(home.recordings()) << "not a folder");
  auto blocked = program.call("start_recording_with_devices_and_meeting",
                              start_body("Desk Microphone (input)", "Blocked"), 60s);
  EXPECT_NE(blocked.first, 200);
  EXPECT_NE(blocked.second.find("Failed to start recording: Cannot create the meeting folder in " +
                                home.recordings().native() + ": "),
            std::string::npos)
      << blocked.second;
  EXPECT_EQ(program.call("is_recording"), (std::pair<int, std::string>{200, "false"}));
  for (const auto& [name, data] : events.events()) EXPECT_NE(name, "recording-started") << data;
  fs::remove(home.recordings());

  // A microphone name that matches nothing records the default one, and the
  // page, the log, the files and the monitor name that one.
  auto started = program.call("start_recording_with_devices_and_meeting",
                              start_body("Nowhere Mic (input)", "Fallback"), 60s);
  ASSERT_EQ(started.first, 200) << started.second << program.log();
  ASSERT_TRUE(wait_until([&] { return !events.payloads("recording-started").empty(); }));
  EXPECT_EQ(events.payloads("recording-started").front(),
            R"x({"devices":["Desk Microphone (input)","Default System Audio"],"message":"Recording started with custom devices"})x");
  EXPECT_NE(program.log().find("no Microphone device named 'Nowhere Mic'; recording from 'Desk Microphone' instead"),
            std::string::npos)
      << program.log();
  std::optional<fs::path> folder;
  ASSERT_TRUE(wait_until([&] { return (folder = first_entry(home.recordings(), "Fallback_")).has_value(); }));
  std::optional<json::Value> metadata;
  EXPECT_TRUE(wait_until([&] {
    metadata = json::parse(read_bytes(*folder / "metadata.json")).value_or(json::Value());
    const json::Value* devices = metadata->find("devices");
    return devices && devices->find("microphone") && devices->find("microphone")->is_string();
  })) << read_bytes(*folder / "metadata.json");
  EXPECT_EQ(*metadata->find("devices")->find("microphone"), json::Value("Desk Microphone"));
  EXPECT_TRUE(wait_until([&] { return program.log().find("Monitoring microphone: ") != std::string::npos; }));
  EXPECT_NE(program.log().find("Monitoring microphone: 'Desk Microphone'"), std::string::npos) << program.log();
  EXPECT_EQ(program.log().find("Monitoring microphone: 'Nowhere Mic'"), std::string::npos);
  auto stopped = program.call("stop_recording", stop_body(home.dir.path()), 300s);
  EXPECT_EQ(stopped.first, 200) << stopped.second << program.log();
}

TEST(RecordingSavingProgram, FailingCheckpointsAreReportedAndTheAudioKeptInTheDataFolder) {
  PulseServer pulse;
  ASSERT_TRUE(room_with_microphone(pulse));
  Home home("saving-checkpoints-e2e");
  RunningProgram program(home.dir.path(), {pulse.env().front(), {platform::kKeychainVariable, "memory"}});
  ASSERT_TRUE(program.wait_for_ipc(60s)) << program.log();
  ProgramEvents events(program.ipc_file());
  ASSERT_TRUE(events.wait_listening());

  const auto began = std::chrono::steady_clock::now();
  auto started = program.call("start_recording_with_devices_and_meeting",
                              start_body("Desk Microphone (input)", "Failing"), 60s);
  ASSERT_EQ(started.first, 200) << started.second << program.log();
  std::optional<fs::path> folder;
  ASSERT_TRUE(wait_until([&] { return (folder = first_entry(home.recordings(), "Failing_")).has_value(); }));
  // A folder in the first checkpoint's place: every checkpoint of this
  // recording fails, and so does the last one at the stop.
  fs::create_directories(*folder / ".checkpoints" / "audio_chunk_000.mp4");

  // The first checkpoint is due after 30 s of audio.
  ASSERT_TRUE(wait_until([&] { return !events.payloads("recording-error").empty(); }, 150s)) << program.log();
  const std::string reported = events.payloads("recording-error").front();
  EXPECT_TRUE(reported.starts_with("\"Failed to save audio checkpoint: ")) << reported;
  std::this_thread::sleep_for(2s);  // some audio after the failure, which must be kept as well
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  auto stopped = program.call("stop_recording", stop_body(home.dir.path()), 300s);
  EXPECT_NE(stopped.first, 200) << stopped.second;
  const fs::path kept = program.data_dir() / "unsaved-recordings" / folder->filename() / "audio.mp4";
  EXPECT_NE(stopped.second.find("it was saved to " + kept.native()), std::string::npos) << stopped.second;
  EXPECT_NE(stopped.second.find("could not be saved in " + folder->native()), std::string::npos) << stopped.second;
  // Everything captured: at least the 30 s of the failed checkpoint and what came after.
  const double seconds = testing::probe_duration_seconds(kept);
  EXPECT_GT(seconds, 31.0) << program.log();
  EXPECT_LT(seconds, recorded + 1.0);
  EXPECT_FALSE(fs::exists(program.data_dir() / "unsaved-recordings" / (folder->filename().native() + ".pending.f32le")));

  auto metadata = json::parse(read_bytes(*folder / "metadata.json"));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(*metadata->find("status"), json::Value("failed"));
  ASSERT_TRUE(wait_until([&] { return !events.payloads("recording-stopped").empty(); }));
  EXPECT_TRUE(events.payloads("recording-saved").empty());
  for (const std::string& progress : events.payloads("recording-shutdown-progress")) {
    EXPECT_EQ(progress.find("Recording stopped successfully"), std::string::npos) << progress;
  }
  // The front end hears it as a recording error too.
  EXPECT_NE(events.payloads("recording-error").back().find("it was saved to " + kept.native()), std::string::npos)
      << events.payloads("recording-error").back();
}

// The recordings folder on a small disk that fills, once at the first
// checkpoint and once at the merge: each time every captured second is in
// the file the stop names, in the application data folder, and nothing
// calls the recording saved in its meeting folder.
TEST(RecordingSavingProgram, AFullRecordingsDiskKeepsEverySecondWhereTheStopSays) {
  PulseServer pulse;
  ASSERT_TRUE(room_with_microphone(pulse));
  Home home("saving-full-disk-e2e");
  SmallFilesystem disk(16 << 20, SmallFilesystem::At{home.recordings()});
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  // Noise into the room, which the microphone hears: checkpoints as large as
  // a meeting's.
  const fs::path noise = home.dir.path() / "noise.wav";
  ASSERT_EQ(
      std::system(
          ("ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=d=240:a=0.2:r=48000 '" + noise.native() + "'").c_str()),
      0);
  auto player = pulse.play(noise, "room");
  ASSERT_TRUE(player) << player.error();
  RunningProgram program(home.dir.path(), {pulse.env().front(), {platform::kKeychainVariable, "memory"}});
  ASSERT_TRUE(program.wait_for_ipc(60s)) << program.log();
  ProgramEvents events(program.ipc_file());
  ASSERT_TRUE(events.wait_listening());

  enum class Stage { FirstCheckpoint, Merge };
  for (Stage stage : {Stage::FirstCheckpoint, Stage::Merge}) {
    const std::string name = stage == Stage::FirstCheckpoint ? "Full" : "Merge";
    SCOPED_TRACE(name);
    disk.empty_filler();
    const std::size_t errors_before = events.payloads("recording-error").size();
    const std::size_t stops_before = events.payloads("recording-stopped").size();
    const auto start_asked = std::chrono::steady_clock::now();
    auto started =
        program.call("start_recording_with_devices_and_meeting", start_body("Desk Microphone (input)", name), 60s);
    const auto start_answered = std::chrono::steady_clock::now();
    ASSERT_EQ(started.first, 200) << started.second << program.log();
    std::optional<fs::path> folder;
    ASSERT_TRUE(wait_until([&] { return (folder = first_entry(home.recordings(), name + "_")).has_value(); }));
    if (stage == Stage::FirstCheckpoint) {
      ASSERT_TRUE(disk.fill_leaving(0));
      // Told when the first checkpoint, 30 s in, finds no room.
      ASSERT_TRUE(wait_until([&] { return events.payloads("recording-error").size() > errors_before; }, 150s))
          << program.log();
      EXPECT_NE(events.payloads("recording-error").back().find("(No space left on device)"), std::string::npos)
          << events.payloads("recording-error").back();
    } else {
      // Room for the last checkpoint at the stop, not for the merged file.
      const fs::path first = *folder / ".checkpoints" / "audio_chunk_000.mp4";
      ASSERT_TRUE(wait_until([&] { return fs::exists(first); }, 150s)) << program.log();
      ASSERT_TRUE(disk.fill_leaving(fs::file_size(first) / 2));
    }
    std::this_thread::sleep_for(3s);  // audio after the disk filled, which must be kept as well
    const TimedStop timed = stop_timed(program, events, home.dir.path());
    ASSERT_GT(timed.active, 30.0) << program.log();
    const auto& stopped = timed.answer;

    EXPECT_NE(stopped.first, 200) << stopped.second;
    const fs::path fallback = program.data_dir() / "unsaved-recordings" / folder->filename();
    const fs::path kept = fallback / "audio.mp4";
    EXPECT_NE(stopped.second.find("could not be saved in " + folder->native() + " ("), std::string::npos)
        << stopped.second;
    EXPECT_NE(stopped.second.find(" (No space left on device)); it was saved to " + kept.native()), std::string::npos)
        << stopped.second;
    // Every second captured, once: as long as the recording's time, within
    // the bound the recording tests hold a file to against it.
    const double seconds = testing::decoded_seconds(kept);
    const double within = 0.12 + 0.001 * timed.active;
    // That count is itself held to the room's time: the speakers played
    // throughout, and capture began while the start call ran.
    const auto since = [&](std::chrono::steady_clock::time_point from) {
      return std::chrono::duration<double>(timed.read_at - from).count();
    };
    EXPECT_GT(timed.active, since(start_answered) - within);
    EXPECT_LT(timed.active, since(start_asked) + within);
    EXPECT_GT(seconds, timed.active - within) << program.log();
    EXPECT_LT(seconds, timed.active + timed.read_within + within) << program.log();
    EXPECT_FALSE(fs::exists(*folder / "audio.mp4"));
    ASSERT_TRUE(wait_until([&] { return events.payloads("recording-stopped").size() > stops_before; }));
    auto payload = json::parse(events.payloads("recording-stopped").back());
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload->find("folder_path"), json::Value(fallback.native()));
    EXPECT_NE(events.payloads("recording-error").back().find("it was saved to " + kept.native()), std::string::npos)
        << events.payloads("recording-error").back();
  }
  EXPECT_TRUE(events.payloads("recording-saved").empty());
  for (const std::string& progress : events.payloads("recording-shutdown-progress"))
    EXPECT_EQ(progress.find("Recording stopped successfully"), std::string::npos) << progress;
}

}  // namespace
}  // namespace quorvel::audio
