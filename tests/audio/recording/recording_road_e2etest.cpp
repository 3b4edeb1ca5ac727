// A whole recording through the real program, driven as the front end
// drives it: start, speech, pause, resume, stop, then the meeting saved.
// A private PulseAudio gives a system sink with espeak-ng speech and a
// microphone over a second sink; the fake relay transcribes; FFmpeg and the
// SQLite file are real.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "audio/vad.h"
#include "database/manager.h"
#include "database/sqlite.h"
#include "json/json.h"
#include "platform/process.h"
#include "support/fake_relay.h"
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
using quorvel::testing::FakeRelay;
using quorvel::testing::PulseServer;
using quorvel::testing::RunningProgram;
using quorvel::testing::wait_until;
using quorvel::audio::testing::probe_duration_seconds;

class RecordingRoad : public ::testing::TestWithParam<quorvel::testing::SoundServer> {};

TEST_P(RecordingRoad, StartPauseResumeStopAndSaveTheMeeting) {
  PulseServer pulse(GetParam());
  ASSERT_TRUE(pulse.running()) << pulse.error();
  ASSERT_TRUE(pulse.add_null_sink("room", "Meeting Speakers", 48000));
  ASSERT_TRUE(pulse.add_null_sink("voice", "Voice Line", 48000));
  ASSERT_TRUE(pulse.add_remap_source("mic", "voice.monitor", "Desk Microphone"));
  quorvel::testing::TempDir home_dir("recording-road");
  const fs::path home = home_dir.path();
  const fs::path speech = home / "speech.wav";
  ASSERT_TRUE(PulseServer::speak("Good morning everyone, this is the weekly planning meeting. "
                                 "We will look at the launch dates, the budget and the open questions.",
                                 speech));
  quorvel::testing::use_music_folder(home);

  quorvel::testing::RelayScript script{
      .key = "vdvt_road",
      .during = {quorvel::testing::WsStep::receive(), quorvel::testing::WsStep::receive(),
                 FakeRelay::final_token("Good morning everyone.", 0, 1400)},
      .after_end = {FakeRelay::final_token("See you next week.", 6000, 6900), FakeRelay::finished()}};
  FakeRelay relay(script);

  RunningProgram program(home, {{"QUORVEL_KEYCHAIN", "memory"},
                                {"QUORVEL_LOG", "info"},
                                pulse.env().front()});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  // A usage log the speech runtime would write is named by the pid; one left
  // by an earlier process that had this pid is not the program's.
  const fs::path usage_log = fs::temp_directory_path() / ("mat-debug-" + std::to_string(program.pid()) + ".log");
  fs::remove(usage_log);
  ASSERT_EQ(program.call("initialize_fresh_database").first, 200) << program.log();
  json::Value pairing = json::Object{{"baseUrl", relay.base_url()}, {"credential", "vdvt_road"}};
  ASSERT_EQ(program.call("vorlis_sync_set_relay", json::to_text(pairing)).first, 200) << program.log();
  quorvel::testing::ProgramEvents stream(program.ipc_file());
  ASSERT_TRUE(stream.wait_listening());

  auto wall_start = std::chrono::steady_clock::now();
  auto started = program.call("start_recording_with_devices_and_meeting",
                              R"x({"micDeviceName":"Desk Microphone (input)",)x"
                              R"x("systemDeviceName":"Meeting Speakers (output)","meetingName":"Road Test"})x");
  ASSERT_EQ(started.first, 200) << started.second << program.log();
  auto player = pulse.play(speech, "room");
  ASSERT_TRUE(player) << player.error();
  auto voice = pulse.play(speech, "voice");
  ASSERT_TRUE(voice) << voice.error();
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(program.call("pause_recording"), (std::pair<int, std::string>{200, "null"}));
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(program.call("resume_recording"), (std::pair<int, std::string>{200, "null"}));
  std::this_thread::sleep_for(2s);
  const fs::path save_path = home / "exports" / "road.json";
  json::Value stop_args = json::Object{{"args", json::Object{{"save_path", save_path.native()}}}};
  auto stopped = program.call("stop_recording", json::to_text(stop_args), std::chrono::seconds(300));
  ASSERT_EQ(stopped, (std::pair<int, std::string>{200, "null"})) << program.log();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  (void)player->kill();
  (void)voice->kill();
  EXPECT_TRUE(fs::is_directory(save_path.parent_path()));
  ASSERT_TRUE(wait_until([&] { return !stream.payloads("recording-stopped").empty(); })) << program.log();

  // The events, in order (transcript updates and levels aside).
  std::vector<std::string> seen;
  std::string stopped_payload;
  for (const auto& [name, data] : stream.events()) {
    if (name == "recording-shutdown-progress") {
      auto payload = json::parse(data).value();
      if (payload.find("elapsed_seconds")) continue;
      seen.push_back("progress " + std::to_string(payload.find("progress")->as_u64()));
    } else if (name.starts_with("recording-")) {
      seen.push_back(name);
      if (name == "recording-stopped") stopped_payload = data;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"recording-started", "recording-paused", "recording-resumed",
                                            "progress 20", "progress 40", "progress 90", "recording-saved",
                                            "progress 100", "recording-stopped"}))
      << program.log();
  auto stopped_value = json::parse(stopped_payload);
  ASSERT_TRUE(stopped_value) << stopped_payload;
  ASSERT_TRUE(stopped_value->find("folder_path")->is_string()) << stopped_payload;
  const fs::path folder = stopped_value->find("folder_path")->as_string();
  EXPECT_EQ(*stopped_value->find("meeting_name"), json::Value("Road Test"));
  EXPECT_TRUE(folder.native().starts_with((home / "Music" / "brannoc-recordings").native())) << folder;

  // The files: the active time in the audio and the metadata, not the wall time.
  auto metadata = json::parse(quorvel::testing::read_bytes(folder / "metadata.json"));
  ASSERT_TRUE(metadata) << program.log();
  EXPECT_EQ(*metadata->find("status"), json::Value("completed"));
  ASSERT_TRUE(metadata->find("duration_seconds")->is_number()) << json::to_text(*metadata);
  // Counted from the first captured audio, which a loaded machine can bring
  // a second or two after the start answered; the 2 s after the resume are
  // always in it.
  const double active = metadata->find("duration_seconds")->as_f64();
  EXPECT_GT(active, 2.0);
  EXPECT_LT(active, wall - 1.5) << "the pause is not recorded time";
  auto* devices = metadata->find("devices");
  ASSERT_TRUE(devices) << json::to_text(*metadata);
  EXPECT_EQ(*devices->find("microphone"), json::Value("Desk Microphone"));
  EXPECT_EQ(*devices->find("system_audio"), json::Value("Meeting Speakers"));
  const double audio = probe_duration_seconds(folder / "audio.mp4");
  EXPECT_NEAR(audio, active, 0.7) << program.log();
  EXPECT_LT(audio, wall - 2.0) << "the paused span is not in the audio";

  auto transcripts = json::parse(quorvel::testing::read_bytes(folder / "transcripts.json"));
  ASSERT_TRUE(transcripts) << program.log();
  const json::Value* segments_value = transcripts->find("segments");
  ASSERT_TRUE(segments_value && segments_value->is_array()) << json::to_text(*transcripts);
  std::string texts;
  std::vector<json::Value> for_front_end;
  for (const auto& s : segments_value->as_array()) {
    EXPECT_TRUE(s.find("id")->as_string().starts_with("seg_")) << json::to_text(s);
    texts += s.find("text")->as_string() + "|";
    for_front_end.push_back(json::Object{{"id", *s.find("id")},
                                         {"text", *s.find("text")},
                                         {"timestamp", *s.find("display_time")},
                                         {"audio_start_time", *s.find("audio_start_time")},
                                         {"audio_end_time", *s.find("audio_end_time")},
                                         {"duration", *s.find("duration")}});
  }
  EXPECT_NE(texts.find("Good morning everyone."), std::string::npos) << texts;
  EXPECT_NE(texts.find("See you next week."), std::string::npos) << "sent after the audio ended: " << texts;
  // Each 600 ms window of the live audio went to the relay as one frame.
  auto relayed = relay.session();
  ASSERT_TRUE(relayed);
  ASSERT_FALSE(relayed->pcm.empty());
  EXPECT_EQ(relayed->pcm.front().size(), 57'600u);
  EXPECT_EQ(relayed->wire_frames, std::vector<std::size_t>(relayed->wire_frames.size(), 1));

  // The front end's save of the meeting, then the rows in the file.
  json::Value save = json::Object{{"meetingTitle", "Road Test"},
                                  {"transcripts", json::Array(for_front_end)},
                                  {"folderPath", folder.native()}};
  auto saved = program.call("api_save_transcript", json::to_text(save));
  ASSERT_EQ(saved.first, 200) << saved.second << program.log();
  auto conn = database::Connection::open((program.data_dir() / database::kDatabaseFileName).native(), {});
  ASSERT_TRUE(conn);
  auto meetings = (*conn)->query_all<std::string>("SELECT title || ' ' || folder_path FROM meetings");
  ASSERT_TRUE(meetings);
  EXPECT_EQ(*meetings, std::vector<std::string>{"Road Test " + folder.native()});
  auto rows = (*conn)->query_all<std::string>("SELECT transcript FROM transcripts ORDER BY audio_start_time");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), for_front_end.size());

  // Quitting while recording stops and saves that recording first.
  ASSERT_EQ(program.call("start_recording_with_devices_and_meeting",
                         R"x({"micDeviceName":"Desk Microphone (input)","meetingName":"Quit Test"})x")
                .first,
            200)
      << program.log();
  // Under load the first audio can come a second or more after the start.
  std::this_thread::sleep_for(3000ms);
  kill(program.pid(), SIGTERM);
  // The exit waits up to 5 s for the transcription, then saves with FFmpeg.
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(120)), 0) << program.log();
  std::optional<fs::path> quit_folder;
  for (const auto& entry : fs::directory_iterator(folder.parent_path()))
    if (entry.path().filename().native().starts_with("Quit Test_")) quit_folder = entry.path();
  ASSERT_TRUE(quit_folder) << program.log();
  // Merged from what was captured before the quit; how much depends on the load.
  EXPECT_GT(probe_duration_seconds(*quit_folder / "audio.mp4"), 0.0) << program.log();
  EXPECT_FALSE(fs::exists(*quit_folder / ".checkpoints" / "audio_chunk_000.mp4"));
  auto quit_metadata = json::parse(quorvel::testing::read_bytes(*quit_folder / "metadata.json"));
  ASSERT_TRUE(quit_metadata);
  EXPECT_EQ(*quit_metadata->find("status"), json::Value("completed"));
  const std::string log = program.log();
  EXPECT_LT(log.find("Stopping the active recording before exit..."), log.find("Starting database cleanup..."));

  // The speech detector's runtime, loaded by both recordings, kept no usage
  // records: its reporting, when on, starts with a log file named by the pid.
  EXPECT_FALSE(fs::exists(usage_log));
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordingRoad, ::testing::ValuesIn(quorvel::testing::kSoundServers),
                         quorvel::testing::SoundServerName{});

}  // namespace
}  // namespace quorvel::audio
