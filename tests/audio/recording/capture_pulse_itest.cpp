// The stream manager on each private server: a microphone over a 44.1 kHz
// sink and the loopback of a 48 kHz sink, fed with speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "audio/recording/recording_state.h"
#include "audio/recording/stream.h"
#include "base/format.h"
#include "base/log.h"
#include "platform/audio_host_pulse.h"
#include "shell/dispatch_harness.h"
#include "support/fake_audio_host.h"
#include "support/pulse_server.h"

namespace quorvel::audio {
namespace {
using namespace std::chrono_literals;
using platform::AudioDeviceHandle;

// Frames delivered to the data callbacks, per endpoint name.
struct FrameCounts {
  // Held for both fields, since the streams' callbacks add while the test thread reads.
  std::mutex mutex;
  std::map<std::string, std::size_t> frames;
  std::size_t calls = 0;
  void add(const std::string& name, std::size_t n) {
    std::lock_guard lock(mutex);
    frames[name] += n;
    ++calls;
  }
  // The lookup inserts a zero for a name nothing was delivered under, so an unknown name reads as
  // 0 and the method cannot be const.
  std::size_t of(const std::string& name) {
    std::lock_guard lock(mutex);
    return frames[name];
  }
  std::size_t total_calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Passes everything through to the real host and counts what streams deliver.
class CountingDevice final : public platform::AudioDevice {
 public:
  CountingDevice(AudioDeviceHandle inner, std::shared_ptr<FrameCounts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  Result<std::string> name() const override { return inner_->name(); }
  Result<platform::StreamConfig> default_input_config() const override { return inner_->default_input_config(); }
  Result<platform::StreamConfig> default_output_config() const override { return inner_->default_output_config(); }
  Result<std::vector<platform::StreamConfigRange>> supported_input_configs() const override {
    return inner_->supported_input_configs();
  }
  Result<std::vector<platform::StreamConfigRange>> supported_output_configs() const override {
    return inner_->supported_output_configs();
  }
  // Puts a counting callback in front of the caller's and hands that to the real device, so the
  // count is taken from the same buffers the stream code gets. The format and the error callback
  // go through unchanged.
  Result<std::unique_ptr<platform::AudioStream>> build_input_stream(const platform::StreamConfig& config,
                                                                    platform::DataCallback on_data,
                                                                    platform::ErrorCallback on_error) const override {
    // The name is read once here, not per buffer; a device whose name cannot be read is counted
    // under the empty name. The closure holds its own reference to the counts, so it does not
    // depend on this wrapper staying alive.
    auto counted = [name = inner_->name().value_or(""), counts = counts_, on_data = std::move(on_data)](
                       const platform::InputBuffer& buffer) {
      counts->add(name, buffer.frames());
      on_data(buffer);
    };
    return inner_->build_input_stream(config, std::move(counted), std::move(on_error));
  }

 private:
  AudioDeviceHandle inner_;
  std::shared_ptr<FrameCounts> counts_;
};

// Wraps every device it returns, listed or default; one returned bare would deliver frames that
// are never counted.
class CountingHost final : public platform::AudioHost {
 public:
  CountingHost(std::unique_ptr<platform::AudioHost> inner, std::shared_ptr<FrameCounts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  Result<std::vector<AudioDeviceHandle>> output_devices() override { return wrap(inner_->output_devices()); }
  Result<std::vector<AudioDeviceHandle>> input_devices() override { return wrap(inner_->input_devices()); }
  Result<std::vector<AudioDeviceHandle>> devices() override { return wrap(inner_->devices()); }
  std::optional<AudioDeviceHandle> default_input_device() override { return wrap(inner_->default_input_device()); }
  std::optional<AudioDeviceHandle> default_output_device() override { return wrap(inner_->default_output_device()); }

 private:
  AudioDeviceHandle wrap(const AudioDeviceHandle& d) const { return std::make_shared<CountingDevice>(d, counts_); }
  std::optional<AudioDeviceHandle> wrap(const std::optional<AudioDeviceHandle>& d) const {
    if (!d) return std::nullopt;
    return wrap(*d);
  }
  Result<std::vector<AudioDeviceHandle>> wrap(Result<std::vector<AudioDeviceHandle>> list) const {
    if (!list) return list;
    for (auto& d : *list) d = wrap(d);
    return list;
  }
  std::unique_ptr<platform::AudioHost> inner_;
  std::shared_ptr<FrameCounts> counts_;
};

// Both hosts it makes write to the same counts, so it does not matter to the totals which one a
// stream is opened through.
class CountingHosts final : public platform::AudioHosts {
 public:
  CountingHosts(std::shared_ptr<platform::AudioHosts> inner, std::shared_ptr<FrameCounts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  std::unique_ptr<platform::AudioHost> windows_host() override {
    return std::make_unique<CountingHost>(inner_->windows_host(), counts_);
  }
  std::unique_ptr<platform::AudioHost> default_host() override {
    return std::make_unique<CountingHost>(inner_->default_host(), counts_);
  }

 private:
  std::shared_ptr<platform::AudioHosts> inner_;
  std::shared_ptr<FrameCounts> counts_;
};

struct SourceSummary {
  std::vector<std::uint64_t> ids;
  std::size_t samples = 0;
  float peak = 0.0f;
};

class CaptureOnPulse : public ::testing::TestWithParam<quorvel::testing::SoundServer> {};

// Speech played into the room sink reaches the microphone through that sink's monitor, while the
// speakers' sink is recorded as a loopback. The test then removes the speakers' sink, stops the
// streams, and checks the chunks left in the channel against the frames the devices delivered.
TEST_P(CaptureOnPulse, SpeechFromMicrophoneAndLoopbackReachesThePipelineAt48kHz) {
  quorvel::testing::PulseServer pulse(GetParam());
  ASSERT_TRUE(pulse.running()) << pulse.error();
  auto speakers_module = pulse.add_null_sink("spk", "Meeting Speakers", 48000);
  ASSERT_TRUE(speakers_module) << speakers_module.error();
  ASSERT_TRUE(pulse.add_null_sink("room", "Room", 44100));
  ASSERT_TRUE(pulse.add_remap_source("mic", "room.monitor", "Desk Microphone"));
  auto counts = std::make_shared<FrameCounts>();
  quorvel::testing::ScopedAudioHosts hosts(
      std::make_shared<CountingHosts>(platform::pulse_audio_hosts(pulse.settings()), counts));

  quorvel::testing::TempDir dir("quorvel-capture");
  const auto wav = dir.file("speech.wav");
  ASSERT_TRUE(quorvel::testing::PulseServer::speak("The meeting starts now. Please share the agenda.", wav));

  shell::testing::DispatchHarness harness;
  std::mutex event_mutex;
  std::vector<std::string> events;
  // Event name and payload are joined in one string, so a single comparison later checks both,
  // with the quotes of the payload included.
  harness.handle().add_event_sink([&](const std::string& event, const std::string& payload) {
    std::lock_guard lock(event_mutex);
    events.push_back(event + " " + payload);
  });

  auto state = RecordingState::create();
  auto [tx, rx] = runtime::channel<AudioChunk>();
  // Sender and error callback are set before any stream starts, so the first chunk or error has a
  // receiver.
  state->start();
  state->set_audio_sender(std::move(tx));
  state->set_error_callback([app = harness.handle()](AudioError e) { emit_recording_error(app, e); });

  log::ScopedCapture capture;
  AudioStreamManager streams(state);
  auto started = streams.start_audio_streams(
      std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{"Desk Microphone", DeviceDirection::Input}),
      std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{"Meeting Speakers", DeviceDirection::Output}));
  ASSERT_TRUE(started) << started.error();
  // The microphone at the rate the server runs it (44.1 kHz on PulseAudio).
  const auto mic_rate = pulse.source_rate("mic").value_or(0);
  EXPECT_TRUE(
      capture->contains(quorvel::format("Audio config - Sample rate: {}, Channels: 1, Format: F32", mic_rate)) ||
      capture->contains(quorvel::format("Audio config - Sample rate: {}, Channels: 2, Format: F32", mic_rate)))
      << capture->text();

  // Both sinks play at the same time, so the two streams carry speech together. The join below
  // makes sure neither playback is still running when the sink is unloaded.
  std::thread into_room([&] { EXPECT_TRUE(pulse.play_to_end(wav, "room")); });
  EXPECT_TRUE(pulse.play_to_end(wav, "spk"));
  into_room.join();

  // The loopback's device goes away under the running stream.
  ASSERT_TRUE(pulse.unload_module(*speakers_module));
  const std::string disconnected = "recording-error \"Audio device was disconnected\"";
  // Waits up to 500 times 10 ms, 5 s in all. The lock is released before each sleep, or the event
  // sink could not add the event being waited for.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(event_mutex);
      if (std::find(events.begin(), events.end(), disconnected) != events.end()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(event_mutex);
    EXPECT_NE(std::find(events.begin(), events.end(), disconnected), events.end()) << capture->text();
  }
  // Losing one device reports an error but does not end the recording.
  EXPECT_TRUE(state->is_recording());

  ASSERT_TRUE(streams.stop_streams());
  // Read only after stop_streams has returned: from then on no callback may run, so 100 ms later
  // the count must be the same.
  const std::size_t calls_at_stop = counts->total_calls();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counts->total_calls(), calls_at_stop);

  std::map<DeviceType, SourceSummary> sources;
  // try_recv does not wait, so the loop ends once the chunks queued during the test are drained.
  while (auto chunk = rx.try_recv()) {
    EXPECT_EQ(chunk->sample_rate, 48000u);
    auto& s = sources[chunk->device_type];
    s.ids.push_back(chunk->chunk_id);
    s.samples += chunk->data.size();
    for (float x : chunk->data) s.peak = std::max(s.peak, std::abs(x));
  }
  for (DeviceType type : {DeviceType::Microphone, DeviceType::System}) {
    SCOPED_TRACE(debug_name(type));
    const auto& s = sources[type];
    ASSERT_FALSE(s.ids.empty());
    // Ids count from 0 for each source on its own; a lost, repeated or reordered chunk shows up as
    // a mismatch at its position.
    for (std::size_t i = 0; i < s.ids.size(); ++i) ASSERT_EQ(s.ids[i], i);
    EXPECT_GT(s.peak, 0.05f);
  }
  const double mic_frames = static_cast<double>(counts->of("Desk Microphone"));
  // One output sample is expected for each frame after resampling: 441,000 frames at 44.1 kHz
  // should give 480,000 samples, give or take 4,800. A stream passed on without resampling would
  // be about 8 per cent short.
  const double expected = mic_frames * 48000.0 / mic_rate;
  EXPECT_GT(mic_frames, static_cast<double>(mic_rate));
  EXPECT_NEAR(static_cast<double>(sources[DeviceType::Microphone].samples), expected, expected * 0.01);
}

INSTANTIATE_TEST_SUITE_P(Servers, CaptureOnPulse, ::testing::ValuesIn(quorvel::testing::kSoundServers),
                         quorvel::testing::SoundServerName{});

}  // namespace
}  // namespace quorvel::audio
