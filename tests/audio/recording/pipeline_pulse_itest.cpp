// From capture to mix on a private PulseAudio server: a 44.1 kHz microphone
// and the loopback of a 48 kHz sink, both fed with speech, through the
// capture streams into the running pipeline task.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/recording/pipeline.h"
#include "audio/recording/stream.h"
#include "support/fake_audio_host.h"
#include "support/pulse_server.h"

namespace quorvel::audio {
namespace {
using namespace std::chrono_literals;

constexpr std::size_t kWindow = 28800;  // 600 ms at 48 kHz

// What the task should make of the chunks it got: each source's timeline
// (its silence and samples in order) mixed place by place, the shorter one
// silent at the end, cut into windows, the last one the flush's remainder.
// Sums are kept in double and limited afterwards.
std::vector<std::vector<double>> expected_windows(const std::vector<AudioChunk>& chunks) {
  std::vector<float> mic, system;
  for (const auto& chunk : chunks) {
    auto& source = chunk.device_type == DeviceType::Microphone ? mic : system;
    source.insert(source.end(), chunk.silence_before, 0.0f);
    source.insert(source.end(), chunk.data.begin(), chunk.data.end());
  }
  const std::size_t length = std::max(mic.size(), system.size());
  std::vector<std::vector<double>> windows;
  for (std::size_t at = 0; at < length; at += kWindow) {
    std::vector<double> window(std::min(kWindow, length - at));
    for (std::size_t i = 0; i < window.size(); ++i) {
      double m = at + i < mic.size() ? mic[at + i] : 0.0;
      double s = at + i < system.size() ? system[at + i] : 0.0;
      window[i] = std::clamp(m + s, -1.0, 1.0);
    }
    windows.push_back(std::move(window));
  }
  return windows;
}

float peak(const std::vector<float>& samples) {
  float p = 0.0f;
  for (float x : samples) p = std::max(p, std::abs(x));
  return p;
}

std::vector<AudioChunk> drain(runtime::Receiver<AudioChunk>& rx) {
  std::vector<AudioChunk> out;
  while (auto chunk = rx.recv_for(10s)) out.push_back(std::move(*chunk));
  return out;
}

class PipelineOnPulse : public ::testing::TestWithParam<quorvel::testing::SoundServer> {};

TEST_P(PipelineOnPulse, SpeechFromBothSourcesComesOutAsMixedWindowsThenTheRemainder) {
  quorvel::testing::PulseServer pulse(GetParam());
  ASSERT_TRUE(pulse.running()) << pulse.error();
  ASSERT_TRUE(pulse.add_null_sink("spk", "Meeting Speakers", 48000));
  ASSERT_TRUE(pulse.add_null_sink("room", "Room", 44100));
  ASSERT_TRUE(pulse.add_remap_source("mic", "room.monitor", "Desk Microphone"));
  quorvel::testing::ScopedAudioHosts hosts(platform::pulse_audio_hosts(pulse.settings()));

  quorvel::testing::TempDir dir("quorvel-pipeline-pulse");
  const auto wav = dir / "speech.wav";
  ASSERT_TRUE(quorvel::testing::PulseServer::speak("The meeting starts now.", wav));

  auto state = RecordingState::create();
  state->start();
  auto [t_tx, transcription] = runtime::channel<AudioChunk>();
  auto [s_tx, saver] = runtime::channel<AudioChunk>();
  AudioPipelineManager manager;
  ASSERT_TRUE(manager.start(state, std::move(t_tx), 48000, std::move(s_tx), "Desk Microphone",
                            AudioDeviceKind::Unknown, "Meeting Speakers", AudioDeviceKind::Unknown));

  // A pass-through between the capture streams and the task keeps a copy of
  // every chunk, in the order the task receives them.
  auto [tap_tx, tap_rx] = runtime::channel<AudioChunk>();
  state->set_audio_sender(std::move(tap_tx));
  std::vector<AudioChunk> captured;
  std::thread relay([&, to_pipeline = *manager.input_sender(), from_capture = std::move(tap_rx)]() mutable {
    for (;;) {
      auto chunk = from_capture.recv_for(100ms);
      if (!chunk) {
        if (chunk.error() == runtime::RecvError::Closed) return;
        continue;
      }
      captured.push_back(*chunk);
      to_pipeline.send(std::move(*chunk));
    }
  });

  AudioStreamManager streams(state);
  auto started = streams.start_audio_streams(
      std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{"Desk Microphone", DeviceDirection::Input}),
      std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{"Meeting Speakers", DeviceDirection::Output}));
  ASSERT_TRUE(started) << started.error();
  std::thread into_room([&] { EXPECT_TRUE(pulse.play_to_end(wav, "room")); });
  EXPECT_TRUE(pulse.play_to_end(wav, "spk"));
  into_room.join();

  ASSERT_TRUE(streams.stop_streams());
  state->stop();  // drops the tap's sender, so the relay ends once drained
  relay.join();
  ASSERT_TRUE(manager.input_sender()->send(make_flush_signal(0)));
  manager.take_input_sender();
  auto handle = manager.take_pipeline_handle();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->join_for(30s));

  std::vector<float> mic_audio, system_audio;
  for (const auto& chunk : captured) {
    ASSERT_EQ(chunk.sample_rate, 48000u);
    auto& source = chunk.device_type == DeviceType::Microphone ? mic_audio : system_audio;
    source.insert(source.end(), chunk.data.begin(), chunk.data.end());
  }
  // Both sources carried the speech, and for about as long as it played.
  EXPECT_GT(peak(mic_audio), 0.05f);
  EXPECT_GT(peak(system_audio), 0.05f);
  EXPECT_GT(system_audio.size(), 2 * kWindow);

  const auto expected = expected_windows(captured);
  ASSERT_GE(expected.size(), 3u);
  auto windows = drain(transcription);
  auto copies = drain(saver);
  ASSERT_EQ(windows.size(), expected.size());
  ASSERT_EQ(copies.size(), expected.size());
  for (std::size_t w = 0; w < windows.size(); ++w) {
    SCOPED_TRACE(w);
    EXPECT_EQ(windows[w].chunk_id, w);
    EXPECT_EQ(windows[w].sample_rate, 48000u);
    EXPECT_EQ(copies[w].data, windows[w].data);
    ASSERT_EQ(windows[w].data.size(), expected[w].size());
    // Every window is full but the remainder passed on at the flush (none
    // only in the rare run where both queues were empty just then).
    if (w + 1 < windows.size()) {
      ASSERT_EQ(windows[w].data.size(), kWindow);
    }
    // Both sources reach the mix as 32-bit floats (converted, resampled and,
    // for the microphone, filtered and normalised on the capture thread), so
    // the task's float sum can differ from the exact one only by the rounding
    // of one addition: half a unit in the last place of a value below 2 in
    // size, 1.2e-7. Anything larger means samples were lost, moved or mixed
    // with the wrong partner.
    std::size_t off = 0;
    for (std::size_t i = 0; i < expected[w].size(); ++i) {
      if (std::abs(windows[w].data[i] - expected[w][i]) > 2e-7) ++off;
    }
    EXPECT_EQ(off, 0u);
  }
  // The mix carries the speech too.
  float mixed_peak = 0.0f;
  for (const auto& window : windows) mixed_peak = std::max(mixed_peak, peak(window.data));
  EXPECT_GT(mixed_peak, 0.05f);
}

INSTANTIATE_TEST_SUITE_P(Servers, PipelineOnPulse, ::testing::ValuesIn(quorvel::testing::kSoundServers),
                         quorvel::testing::SoundServerName{});

}  // namespace
}  // namespace quorvel::audio
