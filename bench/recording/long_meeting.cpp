#include "long_meeting.h"

#include <signal.h>
#include <stdlib.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "../checkpoint_standin.h"
#include "audio/ffmpeg.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_manager.h"
#include "audio/shared_devices.h"
#include "base/log.h"
#include "framework/plugins/store.h"
#include "platform/allocator.h"
#include "platform/keychain.h"
#include "platform/paths.h"
#include "shell/dispatch_harness.h"
#include "stt_engine/relay_config.h"
#include "stt_engine/relay_engine.h"
#include "support/fake_audio_host.h"
#include "support/fake_relay.h"

namespace quorvel::bench {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFramesPerBuffer = 960;  // 20 ms, as a capture server hands them out
// Each stream hands over a buffer of 20 ms every 200 us: at most 100 times
// real time; the threads' wake-ups make it about 45 (3 hours in 4 minutes).
constexpr std::chrono::microseconds kBufferInterval{200};
constexpr double kTargetMb = 2.0;
constexpr const char* kRelayKey = "vdvt_long_meeting";
// One sentence of transcript every 6 s of audio, as a lively meeting has.
constexpr int kSecondsPerSentence = 6;

// The meeting's length in minutes of audio: QUORVEL_BENCH_MEETING_MINUTES,
// else 3 hours.
int meeting_minutes() {
  const char* given = std::getenv("QUORVEL_BENCH_MEETING_MINUTES");
  int minutes = given ? std::atoi(given) : 0;
  return minutes > 2 ? minutes : 180;
}

// A second of stereo buffers: a voice-like tone whose loudness comes and
// goes like syllables, different for each source.
std::vector<std::vector<std::byte>> source_buffers(double pitch, double syllables_per_second) {
  std::vector<std::vector<std::byte>> buffers;
  const std::size_t per_second = kRate / kFramesPerBuffer;
  for (std::size_t b = 0; b < per_second; ++b) {
    std::vector<float> stereo(kFramesPerBuffer * 2);
    for (std::size_t f = 0; f < kFramesPerBuffer; ++f) {
      const double t = static_cast<double>(b * kFramesPerBuffer + f) / kRate;
      const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * syllables_per_second * t);
      const auto x = static_cast<float>(0.3 * envelope * std::sin(2 * M_PI * pitch * t));
      stereo[2 * f] = x;
      stereo[2 * f + 1] = x;
    }
    buffers.push_back(testing::sample_bytes(stereo));
  }
  return buffers;
}

testing::FakeEndpoint streaming(testing::FakeEndpoint endpoint, double pitch, double syllables) {
  endpoint.stream.buffers = source_buffers(pitch, syllables);
  endpoint.stream.interval = kBufferInterval;
  endpoint.stream.repeat = true;
  return endpoint;
}

// The relay in a process of its own: it answers one sentence per
// kSecondsPerSentence of audio (ten 600 ms windows) and finishes after the
// end of audio. Its port comes back through a pipe; closing `hold` ends it.
struct RelayProcess {
  pid_t pid = -1;
  int port = 0;
  int hold = -1;

  explicit RelayProcess(int minutes) {
    int port_pipe[2];
    int hold_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(hold_pipe) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(port_pipe[0]);
      ::close(hold_pipe[1]);
      testing::RelayScript script{.key = kRelayKey, .keep_payloads = false};
      script.during.push_back(testing::WsStep::receive());  // the WAV header
      const int sentences = minutes * 60 / kSecondsPerSentence;
      for (int i = 0; i < sentences; ++i) {
        for (int w = 0; w < kSecondsPerSentence * 10 / 6; ++w) script.during.push_back(testing::WsStep::receive());
        const double start = i * kSecondsPerSentence * 1000.0;
        script.during.push_back(testing::FakeRelay::final_token(
            quorvel::format("Sentence {} of the long meeting, about the plan and the budget.", i), start,
            start + 4000));
      }
      script.after_end = {testing::FakeRelay::finished()};
      testing::FakeRelay relay(std::move(script));
      const int listening = relay.port();
      (void)!::write(port_pipe[1], &listening, sizeof listening);
      char byte;
      while (::read(hold_pipe[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(hold_pipe[0]);
    hold = hold_pipe[1];
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(port_pipe[0]);
  }
  ~RelayProcess() {
    if (hold >= 0) ::close(hold);
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
};

// What the allocator has handed out and not got back, for telling a
// growing heap from a fragmented one.
double heap_in_use_mb() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

}  // namespace

void report_long_meeting_memory() {
  const int minutes = meeting_minutes();
  RelayProcess relay(minutes);
  check(relay.port > 0, "starting the fake relay");

  // As the program's start-up does.
  platform::fix_allocator_mmap_threshold();
  log::install_env_logger();
  ::setenv(platform::kKeychainVariable, "memory", 1);
  Folder home;
  // Checkpoints through the stand-in: their encoder's memory is another
  // process's, and a real encode at 100 times real time would only slow the run.
  auto standin = checkpoint_standin(home.path());
  check(standin.has_value(), "making the stand-in encoder");
  audio::testing::set_cached_ffmpeg_path(*standin);
  // The stand-in goes with `home`; the sections after this one encode with
  // the real program.
  struct RealEncoderAfter {
    ~RealEncoderAfter() { audio::testing::set_cached_ffmpeg_path(audio::find_ffmpeg_executable()); }
  } real_encoder_after;
  auto paths = std::make_shared<platform::FixedPaths>(platform::FixedPaths::under(home.path()));
  shell::testing::DispatchHarness harness{{framework::plugins::store_plugin(paths)}};
  framework::AppHandle app = harness.handle();
  check(stt_engine::save_relay_config(app, quorvel::format("http://127.0.0.1:{}", relay.port), kRelayKey, "", "")
            .has_value(),
        "pairing with the fake relay");

  testing::FakeAudioHosts::Script script;
  script.windows.endpoints = {streaming(testing::fake_input("Desk Microphone"), 180.0, 4.0),
                              streaming(testing::fake_output("Meeting Speakers"), 260.0, 3.0)};
  testing::ScopedFakeAudioHosts hosts(script);

  audio::RecordingManagerSettings settings;
  settings.saver.recordings_folder = [root = home.path() / "recordings"] { return root; };
  auto manager = audio::RecordingManager::create(settings);
  manager->recording_saver().set_meeting_name("Long meeting");
  auto transcription = manager->start(audio::testing::input_device("Desk Microphone"),
                                      audio::testing::output_device("Meeting Speakers"), true);
  check(transcription.has_value(), "starting the recording");

  // The relay engine gets the windows through a counter: the audio time of
  // the run is what the mix has handed on.
  auto samples = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [relay_tx, relay_rx] = runtime::channel<audio::AudioChunk>();
  auto counter = runtime::spawn([rx = std::move(*transcription), tx = std::move(relay_tx), samples]() mutable {
    while (auto window = rx.recv()) {
      samples->fetch_add(window->data.size());
      tx.send(std::move(*window));
    }
  });
  auto engine = runtime::spawn([app, rx = std::move(relay_rx)]() mutable { stt_engine::run_relay_engine(app, std::move(rx)); });
  framework::ListenerId listener = audio::register_transcript_listener(app, manager->shared_recording_saver());

  // A checkpoint's sample block is alive for a moment every 30 s of audio:
  // each end of the measure is the lowest resident set over a minute of
  // audio (minute 2 to 3, and the last minute).
  const std::uint64_t minute = 60ull * kRate;
  const std::uint64_t until = static_cast<std::uint64_t>(minutes) * minute;
  const auto wall_start = std::chrono::steady_clock::now();
  double rss_from = 1e12;
  double rss_until = 1e12;
  double heap_from = 0;
  double heap_until = 0;
  int next_report = 30;
  for (;;) {
    std::this_thread::sleep_for(20ms);
    const std::uint64_t done = samples->load();
    if (done >= 2 * minute && done < 3 * minute && rss_mb("VmRSS:") < rss_from) {
      rss_from = rss_mb("VmRSS:");
      heap_from = heap_in_use_mb();
    }
    if (done >= until - minute && rss_mb("VmRSS:") < rss_until) {
      rss_until = rss_mb("VmRSS:");
      heap_until = heap_in_use_mb();
    }
    if (done >= static_cast<std::uint64_t>(next_report) * minute && next_report < minutes) {
      std::printf("  minute %d of audio: RSS %.2f MB, heap in use %.2f MB\n", next_report, rss_mb("VmRSS:"),
                  heap_in_use_mb());
      std::fflush(stdout);
      next_report += 30;
    }
    if (done >= until) break;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  manager->stop_streams_with_flush();
  check(counter.join().has_value(), "counting the transcription windows");
  check(engine.join().has_value(), "the relay engine");
  app.unlisten(listener);
  manager.reset();

  const double growth = rss_until - rss_from;
  std::printf("long meeting: %d min of audio in %.0f s (%.0fx real time), RSS %.2f MB at minute 2, %.2f MB at the end\n",
              minutes, wall, minutes * 60.0 / wall, rss_from, rss_until);
  std::printf("heap in use: %.2f MB at minute 2, %.2f MB at the end\n", heap_from, heap_until);
  std::printf("RSS growth from minute 2 to minute %d of a recording: %.2f MB (target: under %.0f MB): %s\n", minutes,
              growth, kTargetMb, growth < kTargetMb ? "met" : "MISSED");
  std::fflush(stdout);
}

}  // namespace quorvel::bench
