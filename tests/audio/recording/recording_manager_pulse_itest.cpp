// A whole recording on a private PulseAudio server: speech played into the
// sink recorded as system audio, a microphone remapped over another sink's
// monitor, the real ffmpeg writing 1 s checkpoints and the merged file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "audio/audio_fixtures.h"
#include "audio/recording/recording_fixture.h"
#include "base/log.h"
#include "platform/process.h"
#include "support/fake_audio_host.h"
#include "support/pulse_server.h"
#include "support/regex.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns what the program wrote to standard output. A non-zero exit becomes an error that names
// only the program, since its error output is discarded, and a run is limited to 60 seconds.
Result<std::string> run(const std::string& program, std::vector<std::string> args) {
  platform::ProcessOptions options{.program = program, .args = std::move(args), .stdout_mode = platform::Stdio::Pipe,
                                   .stderr_mode = platform::Stdio::Null};
  auto output = TRY(platform::run_process(options, "", 60s));
  if (output.status.code() != 0) return Errf("{} failed", program);
  return std::move(output.stdout_text);
}

// The loudest sample of the file, decoded by ffmpeg.
Result<float> peak_of(const fs::path& file) {
  // The output is raw 32-bit floats mixed down to one channel, so the bytes can be read as a plain
  // row of samples with no header to skip.
  std::string bytes = TRY(run("ffmpeg", {"-nostdin", "-v", "error", "-i", file.native(), "-f", "f32le", "-ac", "1", "-"}));
  float peak = 0.0f;
  // The bound drops an incomplete sample at the end: 10 bytes give samples at 0 and 4, and the
  // last two bytes are left out. Empty output gives a peak of 0.
  for (std::size_t at = 0; at + sizeof(float) <= bytes.size(); at += sizeof(float)) {
    float x;
    // Copying the bytes avoids reading a float through a char pointer that may not be aligned for
    // it.
    std::memcpy(&x, bytes.data() + at, sizeof x);
    peak = std::max(peak, std::abs(x));
  }
  return peak;
}

class RecordingManagerOnPulse : public ::testing::TestWithParam<quorvel::testing::SoundServer> {};

TEST_P(RecordingManagerOnPulse, RecordsSpeechIntoCheckpointsAndTheMergedFile) {
  testing::RecordingFixture f;
  testing::RealFfmpegAfter restore;
  auto ffmpeg = find_ffmpeg_executable();
  ASSERT_TRUE(ffmpeg);
  testing::set_cached_ffmpeg_path(*ffmpeg);

  quorvel::testing::PulseServer pulse(GetParam());
  ASSERT_TRUE(pulse.running()) << pulse.error();
  ASSERT_TRUE(pulse.add_null_sink("spk", "Meeting Speakers", 48000));
  // The microphone is built on this sink's monitor, so the sink must exist first. Nothing is
  // played into it, so the speech can reach the recording only as system audio.
  ASSERT_TRUE(pulse.add_null_sink("room", "Room", 48000));
  ASSERT_TRUE(pulse.add_remap_source("mic", "room.monitor", "Desk Microphone"));
  quorvel::testing::ScopedAudioHosts hosts(platform::pulse_audio_hosts(pulse.settings()));
  const auto wav = f.recordings.path() / "speech.wav";
  ASSERT_TRUE(quorvel::testing::PulseServer::speak("Welcome everyone, the meeting starts now.", wav));

  auto manager = f.manager();
  auto transcription = manager->start(testing::input_device("Desk Microphone"),
                                      testing::output_device("Meeting Speakers"), true);
  ASSERT_TRUE(transcription) << transcription.error();
  ASSERT_TRUE(manager->stream_manager().has_microphone_stream());
  ASSERT_TRUE(manager->stream_manager().has_system_stream());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(pulse.play_to_end(wav, "spk"));
  // The wait counts from before playback, so the recording lasts at least 3.5 s however short the
  // speech is. With checkpoints of one second that is enough for several.
  std::this_thread::sleep_until(started + 3500ms);

  auto duration = manager->state()->get_active_recording_duration();
  ASSERT_TRUE(duration);
  // The flush must come before the count below, because that loop stops as soon as no window is
  // ready and would miss audio still held in the pipeline.
  manager->stop_streams_with_flush();
  // Every window the pipeline cut went to the saver as well.
  std::size_t fed = 0;
  while (auto window = transcription->try_recv()) fed += window->data.size();
  // Samples are counted at 48000 a second, so 168000 of them make 3.5 s. The lower limit of 2.5 s
  // leaves room for the streams to start.
  const double fed_seconds = static_cast<double>(fed) / 48000.0;
  EXPECT_GT(fed_seconds, 2.5);

  auto folder = manager->recording_saver().meeting_folder();
  ASSERT_TRUE(folder);
  // Capturing starts just before the save, whose log tells how many checkpoints were merged.
  log::ScopedCapture logs;
  auto saved = manager->save_recording(f.harness.handle(), duration);
  ASSERT_TRUE(saved) << saved.error();
  // Checkpoints of a second or more each, the last one with the tail, were
  // merged.
  std::smatch merged;
  const std::string text = logs->text();
  ASSERT_TRUE(std::regex_search(text, merged, std::regex(R"(Merging ([0-9]+) checkpoints into final audio file)")))
      << text;
  EXPECT_GE(std::stoi(merged[1].str()), 2);
  const fs::path audio = *folder / "audio.mp4";
  ASSERT_TRUE(fs::exists(audio));
  // The checkpoint folder must be gone once the merged file exists.
  EXPECT_FALSE(fs::exists(*folder / ".checkpoints"));

  auto probe = run("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "flat", audio.native()});
  ASSERT_TRUE(probe) << probe.error();
  std::smatch m;
  // The backslash before the last quote keeps the bracket and quote from ending the raw string
  // early; the regex itself reads it as a plain quote.
  ASSERT_TRUE(std::regex_search(*probe, m, std::regex(R"(format.duration="([0-9.]+)\")"))) << *probe;
  // The file is measured against the audio that was fed in, not the time that passed, so a slow
  // start of the streams does not count as lost audio.
  EXPECT_NEAR(std::stod(m[1].str()), fed_seconds, 0.7) << *probe;
  auto peak = peak_of(audio);
  ASSERT_TRUE(peak) << peak.error();
  // A silent file could have the right length, so the level is checked too. As the microphone's
  // sink stays silent, the sound must come from the played speech.
  EXPECT_GT(*peak, 0.05f);
}

// The whole recording runs once for each entry of kSoundServers, each time on a server of its own.
INSTANTIATE_TEST_SUITE_P(Servers, RecordingManagerOnPulse, ::testing::ValuesIn(quorvel::testing::kSoundServers),
                         quorvel::testing::SoundServerName{});

}  // namespace
}  // namespace quorvel::audio
