// A recording of the real program killed with SIGKILL, then adopted by the
// next run: everything up to the last completed checkpoint comes back. A
// private PulseAudio plays speech into the sink recorded as system audio;
// the microphone is a remap source over the other sink's monitor. Real
// FFmpeg, a real database file, and the default 30 s checkpoints.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "database/manager.h"
#include "database/models.h"
#include "database/sqlite.h"
#include "framework/app_harness.h"
#include "json/json.h"
#include "platform/keychain.h"
#include "audio/vad.h"
#include "support/pulse_server.h"
#include "support/regex.h"
#include "support/running_program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::json_string;
using quorvel::testing::PulseServer;
using quorvel::testing::RunningProgram;

constexpr const char* kId = "meeting-crash_e2e";
// Expected durations are the number of checkpoints times this length: two checkpoints give 60
// seconds.
constexpr double kCheckpointSeconds = 30.0;
constexpr double kMixWindowSeconds = 0.6;

// Counts just the finished pieces by name and extension, so other files in the folder do not raise
// the expected duration. A missing .checkpoints folder throws and fails the test.
int checkpoint_count(const fs::path& folder) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(folder / ".checkpoints")) {
    const std::string name = e.path().filename().native();
    if (name.starts_with("audio_chunk_") && e.path().extension() == ".mp4") ++n;
  }
  return n;
}

// The loudest sample in dBFS by FFmpeg's volumedetect; -999 when unknown.
double max_volume_db(const fs::path& file) {
  // FFmpeg writes its log to stderr while popen reads stdout, hence the 2>&1. The volumedetect
  // result is logged at info level, so a quieter -v would hide it. The null output throws the
  // decoded audio away, and the quotes keep a folder name with a space in one piece.
  std::string cmd = "ffmpeg -nostdin -v info -i '" + file.native() + "' -af volumedetect -f null - 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -999;
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  std::smatch m;
  // The value -999 lies far below the test's limit of -40 dB, so a file that FFmpeg cannot measure
  // fails like a silent one.
  if (!std::regex_search(out, m, std::regex(R"(max_volume: (-?[0-9.]+) dB)"))) return -999;
  return std::stod(m[1]);
}

// The first program records until its second checkpoint exists and is then killed. A second
// program on the same home adopts the folder twice, and after it has exited the database and
// metadata.json are read directly.
TEST(RecordingCrash, SigkillLosesNothingBeforeTheLastCheckpoint) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.running()) << pulse.error();
  ASSERT_TRUE(pulse.add_null_sink("meeting_out", "Meeting Speakers", 48000));
  // The test plays nothing into this sink, so the microphone stays silent and the loudness check
  // at the end rests on the speech sent to meeting_out.
  ASSERT_TRUE(pulse.add_null_sink("mic_feed", "Mic Feed", 48000));
  ASSERT_TRUE(pulse.add_remap_source("test_mic", "mic_feed.monitor", "Test Microphone"));
  const fs::path speech = pulse.folder() / "speech.wav";
  ASSERT_TRUE(PulseServer::speak("Good morning everyone. This is the weekly sync, and the budget is on the agenda.",
                                 speech));

  const fs::path home = quorvel::framework::testing::fresh_dir("crash-e2e");
  const fs::path recordings = quorvel::testing::use_music_folder(home);
  const fs::path data_dir = home / "data" / "ai.vindrel.quorvel";
  {
    fs::create_directories(data_dir);
    // The database is created and closed again before the program starts on the same folder, so
    // the two do not hold it open together.
    auto manager = quorvel::database::DatabaseManager::open(data_dir);
    ASSERT_TRUE(manager) << manager.error().text();
    manager->checkpoint_and_close();
  }
  auto env = pulse.env();
  env.emplace_back(quorvel::platform::kKeychainVariable, "memory");

  // Speech into the meeting's output for as long as the recording runs.
  std::atomic<bool> playing{true};
  std::thread player([&] {
    while (playing.load()) (void)pulse.play_to_end(speech, "meeting_out", 30s);
  });
  // A failed ASSERT returns from the test at once, and destroying a thread that is still joinable
  // ends the whole process. This guard is declared after the thread, so it is destroyed first and
  // joins it on every way out. The flag is read between plays, so the join waits for the current
  // one to finish.
  struct StopPlayer {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~StopPlayer() {
      flag.store(false);
      if (thread.joinable()) thread.join();
    }
  } stop_player{playing, player};

  // These three outlive the first program's block, because the second program's results are
  // checked against them.
  fs::path folder;
  std::int64_t started_at_ms = 0;
  double recorded_seconds = 0;
  {
    RunningProgram program(home, env);
    ASSERT_TRUE(program.wait_for_ipc(60s)) << program.log();
    // The wall clock gives the start time that is stored in the database. Elapsed time is measured
    // with the steady clock below, which clock adjustments do not move.
    started_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Taken before the request, so the measured time includes the start-up of the recording. That
    // makes the bound on lost audio stricter, not looser.
    const auto started = std::chrono::steady_clock::now();
    auto reply = program.call("start_recording_with_devices_and_meeting",
                              R"x({"micDeviceName":"Test Microphone (input)",)x"
                              R"x("systemDeviceName":"Meeting Speakers (output)","meetingName":"Crash test"})x",
                              60s);
    ASSERT_EQ(reply.first, 200) << reply.second << "\n" << program.log();

    // Two checkpoints of 30 s take a minute of audio; allow plenty more.
    const auto deadline = started + 240s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto found = quorvel::audio::testing::first_entry(recordings, "Crash test_")) {
        // Numbering starts at 000, so this file is the second checkpoint. Looking every 50 ms
        // brings the kill soon after it appears.
        if (fs::exists(*found / ".checkpoints" / "audio_chunk_001.mp4")) {
          folder = *found;
          break;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(folder.empty()) << program.log();
    // SIGKILL cannot be caught, so the program has no chance to merge its checkpoints or complete
    // the metadata.
    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
    recorded_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A death by signal reads as -1 here, unlike the 0 expected after the SIGTERM further down.
    EXPECT_EQ(program.wait_exit(), -1);
  }
  playing.store(false);
  // No merged file may exist yet, or the adoption below would only find it instead of recovering
  // it.
  EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
  const int checkpoints = checkpoint_count(folder);
  ASSERT_GE(checkpoints, 2);
  const double recovered_seconds = checkpoints * kCheckpointSeconds;
  // The bound: at most one checkpoint length plus one mixing window lost.
  EXPECT_GE(recovered_seconds, recorded_seconds - kCheckpointSeconds - kMixWindowSeconds)
      << "recorded " << recorded_seconds << " s";

  // The killed program left its "ipc.json"; wait for the new one's.
  fs::remove(data_dir / "ipc.json");
  RunningProgram program(home, env);
  ASSERT_TRUE(program.wait_for_ipc(60s)) << program.log();
  const std::string folder_arg = json_string(folder.native());
  EXPECT_EQ(program.call("has_recoverable_audio", R"({"meetingFolder":)" + folder_arg + "}", 60s),
            (std::pair<int, std::string>{200, "true"}));
  const std::string adopt_body = std::string(R"({"recoveryId":")") + kId + R"(","title":"Crash test","folderPath":)" +
                                 folder_arg + R"(,"startedAtMs":)" + std::to_string(started_at_ms) + "}";
  auto adopted = program.call("api_adopt_interrupted_meeting", adopt_body, 120s);
  ASSERT_EQ(adopted.first, 200) << adopted.second << "\n" << program.log();
  auto result = quorvel::json::parse(adopted.second);
  ASSERT_TRUE(result) << adopted.second;
  const auto& object = result->as_object();
  EXPECT_EQ(object.find("meeting_id")->as_string(), kId);
  EXPECT_TRUE(object.find("created")->as_bool());
  const auto& status = object.find("audio_recovery_status")->as_object();
  EXPECT_EQ(status.find("status")->as_string(), "success") << adopted.second;
  EXPECT_EQ(status.find("chunk_count")->as_i64(), checkpoints);
  // The estimate is the count times 30, whole numbers that a double holds exactly, so plain
  // equality works. The probed length of the merged file gets a tolerance of 0.1 seconds instead.
  EXPECT_EQ(status.find("estimated_duration_seconds")->as_f64(), recovered_seconds);

  const fs::path audio = folder / "audio.mp4";
  EXPECT_NEAR(quorvel::audio::testing::probe_duration_seconds(audio), recovered_seconds, 0.1);
  EXPECT_GT(max_volume_db(audio), -40.0) << "the recovered audio is silent";

  // The same body once more must succeed without creating anything, so a front end can repeat the
  // call.
  auto again = program.call("api_adopt_interrupted_meeting", adopt_body, 120s);
  ASSERT_EQ(again.first, 200) << again.second;
  auto second = quorvel::json::parse(again.second).value();
  EXPECT_FALSE(second.as_object().find("created")->as_bool());
  EXPECT_EQ(second.as_object().find("audio_recovery_status")->as_object().find("message")->as_string(),
            "Recovered audio file already exists");
  // The program is asked to stop and has exited before the test opens its database file.
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);

  auto conn = quorvel::database::Connection::open((data_dir / quorvel::database::kDatabaseFileName).native(), {});
  ASSERT_TRUE(conn);
  auto rows = (*conn)->query_all<std::string>("SELECT id || '|' || created_at || '|' || folder_path FROM meetings");
  ASSERT_TRUE(rows) << rows.error().text();
  const auto created_at =
      quorvel::database::DateTimeUtc::from_unix(started_at_ms / 1000,
                                                static_cast<std::uint32_t>(started_at_ms % 1000) * 1'000'000u);
  // Comparing the whole list also proves that the second adoption added no row.
  EXPECT_EQ(*rows, (std::vector<std::string>{std::string(kId) + "|" + created_at->to_rfc3339() + "|" +
                                             fs::canonical(folder).native()}));

  // "metadata.json" completed, its keys in ascending order.
  const std::string text = RunningProgram::read_file(folder / "metadata.json");
  auto metadata = quorvel::json::parse(text);
  ASSERT_TRUE(metadata) << text;
  EXPECT_EQ(metadata->as_object().find("status")->as_string(), "completed");
  EXPECT_EQ(metadata->as_object().find("meeting_id")->as_string(), kId);
  EXPECT_EQ(metadata->as_object().find("duration_seconds")->as_f64(), recovered_seconds);
  std::vector<std::string> keys;
  // Top-level keys are indented by exactly two spaces. A nested key has more, so a space stands
  // where the pattern wants the quote, and it is left out of the order check.
  const std::regex top_key(R"x(^  "([^"]+)":)x");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, top_key)) keys.push_back(m[1]);
  }
  // An empty or very short list would count as sorted, so a minimum is required first.
  EXPECT_GE(keys.size(), 5u) << text;
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << text;
}

}  // namespace
