/*
 * Follows captured buffers through a CaptureProcessor into the recording's channel and checks the
 * chunks that come out. A buffer is converted to float and down-mixed, resampled to 48 kHz if
 * needed, cleaned when it comes from a microphone, then numbered and sent. The Recording fixture
 * holds the receiving end of the channel, and ReferenceCleaning repeats the microphone's stages
 * for comparison. Most tests call the data handlers directly; one runs a whole stream on a fake
 * audio host. What the stages hold back comes out only when the stream is finished or a lost span
 * is noted, and the last tests cover how stream errors are classified.
 */
#include "audio/capture/processor.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture/stream_errors.h"
#include "audio/shared_devices.h"
#include "audio/recording/stream.h"
#include "base/log.h"
#include "support/fake_audio_host.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {
using namespace std::chrono_literals;
using quorvel::audio::testing::device;
using quorvel::testing::fake_config;
using quorvel::testing::fake_input;
using quorvel::testing::sample_bytes;

// A started recording whose pipeline input is a channel the test reads.
struct Recording {
  Recording() {
    // The sending end is moved into the state and the test keeps the receiver, so a test can close
    // the pipeline by dropping that receiver.
    auto [tx, rx] = runtime::channel<AudioChunk>();
    state->start();
    state->set_audio_sender(std::move(tx));
    input = std::move(rx);
  }
  // The recording's only stream.
  CaptureProcessor processor(std::uint32_t rate, std::uint16_t channels, DeviceType type) {
    // The other device type is marked as missing, since just one stream will ever deliver audio
    // here.
    state->set_stream_missing(type == DeviceType::Microphone ? DeviceType::System : DeviceType::Microphone, true);
    return build_capture_processor(device(type == DeviceType::Microphone ? "Mic" : "Speakers"), state, rate,
                                   channels, type);
  }
  // Everything queued right now.
  std::vector<AudioChunk> queued() {
    // try_recv does not wait. That is enough because the data handlers have queued their chunk by
    // the time they return.
    std::vector<AudioChunk> out;
    while (auto chunk = input.try_recv()) out.push_back(std::move(*chunk));
    return out;
  }
  // This initialiser runs before the constructor's body, which already uses the state. Processors
  // built from the fixture share the same object.
  std::shared_ptr<RecordingState> state = RecordingState::create();
  runtime::Receiver<AudioChunk> input;
};

// n counts frames, and the samples are interleaved. The channels after the first are at half
// level, so a stereo average is 0.75 of the first channel and differs from either channel alone.
std::vector<float> tone(std::size_t n, std::uint16_t channels, double rate, float level = 0.3f) {
  std::vector<float> out(n * channels);
  for (std::size_t i = 0; i < n; ++i)
    for (std::uint16_t c = 0; c < channels; ++c)
      out[i * channels + c] = level * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate)) * (c == 0 ? 1.0f : 0.5f);
  return out;
}

// The microphone's cleaning stages, fresh, to compare with.
struct ReferenceCleaning {
  // Filter and normaliser both remember earlier samples. One object must therefore see a stream's
  // buffers in order and from the start, and a new stream needs a new object.
  HighPassFilter filter{80.0f, 48000};
  LoudnessNormalizer normalizer = LoudnessNormalizer::create(1, 48000).value();
  std::vector<float> operator()(const std::vector<float>& mono) { return normalizer.process(filter.process(mono)); }
};

TEST(CaptureOnTheFakeHost, StereoMicrophoneAt48kHzGivesNumberedAveragedChunks) {
  // The last buffer is half as long as the others, so chunk length must follow the buffer and not
  // a fixed size.
  std::vector<std::vector<float>> buffers = {tone(480, 2, 48000), tone(480, 2, 48000, 0.5f), tone(240, 2, 48000)};
  quorvel::testing::FakeAudioHosts::Script script;
  auto mic = fake_input("Mic");
  for (const auto& b : buffers) mic.stream.buffers.push_back(sample_bytes(b));
  script.windows.endpoints = {mic};
  quorvel::testing::ScopedFakeAudioHosts hosts(script);

  Recording rec;
  AudioStreamManager streams(rec.state);
  ASSERT_TRUE(streams.start_audio_streams(device("Mic"), nullptr));
  ReferenceCleaning clean;
  for (std::uint64_t id = 0; id < buffers.size(); ++id) {
    // The chunks come from a running stream, so the test waits for each one, for at most five
    // seconds.
    auto chunk = rec.input.recv_for(5s);
    ASSERT_TRUE(chunk) << id;
    EXPECT_EQ(chunk->chunk_id, id);
    EXPECT_EQ(chunk->sample_rate, 48000u);
    EXPECT_EQ(chunk->device_type, DeviceType::Microphone);
    EXPECT_GE(chunk->timestamp, 0.0);
    // Exact equality holds because clean is a single object that has seen the same buffers in the
    // same order as the stream's own stages.
    EXPECT_EQ(chunk->data, clean(downmix_to_mono(buffers[id], 2)));
  }
  // The stream's end hands on what the limiter still held back.
  streams.stop_stream(DeviceType::Microphone);
  auto last = rec.input.recv_for(5s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->chunk_id, buffers.size());
  // Feeding the reference a look-ahead of zeros pushes out the samples its limiter still holds,
  // which is what the stream must send as one more numbered chunk.
  EXPECT_EQ(last->data, clean(std::vector<float>(LoudnessNormalizer::look_ahead(48000), 0.0f)));
  ASSERT_TRUE(streams.stop_streams());
}

// A stream that ends hands on every sample it took in: what its resampler
// and the microphone's limiter held back comes after its last chunk.
TEST(CaptureProcessing, AnEndedStreamHandsOnWhatItsProcessingHeldBack) {
  struct Case {
    std::uint32_t rate;
    DeviceType type;
  };
  constexpr std::size_t kLate = LoudnessNormalizer::look_ahead(48000);
  for (const Case c : {Case{48000, DeviceType::Microphone}, Case{44100, DeviceType::Microphone},
                       Case{44100, DeviceType::System}, Case{48000, DeviceType::System}}) {
    SCOPED_TRACE(quorvel::format("{} Hz {}", c.rate, debug_name(c.type)));
    Recording rec;
    auto p = rec.processor(c.rate, 1, c.type);
    // 4447 samples are not a whole number of 512-sample resampler chunks: eight chunks leave 351
    // over, which only the finishing call can bring out. The pieces of 1000 end with a short one
    // of 447.
    const auto input = tone(4410 + 37, 1, c.rate);
    for (std::size_t at = 0; at < input.size(); at += 1000)
      on_f32_data(p, std::span(input).subspan(at, std::min<std::size_t>(1000, input.size() - at)));
    finish_captured_audio(p);
    std::vector<float> out;
    std::size_t silence = 0;
    for (const auto& chunk : rec.queued()) {
      // Silence travels as a count beside the data, not as zero samples, so both must be added to
      // get the stream's length.
      silence += chunk.silence_before;
      out.insert(out.end(), chunk.data.begin(), chunk.data.end());
    }
    // The microphone's output starts with its look-ahead; the system's is
    // placed as much later. Resampled: to a sample.
    EXPECT_NEAR(static_cast<double>(silence + out.size()), input.size() * 48000.0 / c.rate + kLate, 1.0);
    // Its last sample is the stream's, not silence of the padding.
    EXPECT_GT(std::abs(out.back()) + std::abs(out[out.size() - 2]), 1e-3);
  }
}

// A lost span is silence at its place: what the resampler and the
// microphone's limiter held back of the audio before it comes before it,
// and the audio after it starts where its time says.
TEST(CaptureProcessing, ALostSpanKeepsTheAudioOnEachSideInPlace) {
  constexpr std::size_t kLate = LoudnessNormalizer::look_ahead(48000);
  for (const std::uint32_t rate : {48000u, 44100u}) {
    // One gap is shorter than a 512-sample resampler chunk and the other lasts a full second.
    for (const std::uint64_t lost : {std::uint64_t{300}, std::uint64_t{rate}}) {
      SCOPED_TRACE(quorvel::format("{} Hz, {} frames lost", rate, lost));
      Recording rec;
      auto p = rec.processor(rate, 1, DeviceType::Microphone);
      const auto before = tone(4000, 1, rate), after = tone(3000, 1, rate);
      on_f32_data(p, before);
      // The loss is reported between the two buffers, at its place in the stream. Held-back audio
      // from before it must come out ahead of the silence.
      note_lost_audio(p, lost);
      on_f32_data(p, after);
      finish_captured_audio(p);
      std::vector<float> out;
      for (const auto& chunk : rec.queued()) {
        // Writing out each chunk's silence before its data rebuilds the timeline, so an index in
        // out is a position in the recording.
        out.insert(out.end(), chunk.silence_before, 0.0f);
        out.insert(out.end(), chunk.data.begin(), chunk.data.end());
      }
      const double ratio = 48000.0 / rate;
      // With 300 frames lost at 44100 Hz this is 7300 * 1.0884 = 7945.6 samples, plus the
      // look-ahead.
      EXPECT_NEAR(static_cast<double>(out.size()), (4000.0 + lost + 3000.0) * ratio + kLate, 2.0);
      // The last sound before the gap and the first after it.
      const double gap_from = 4000.0 * ratio + kLate, gap_to = (4000.0 + lost) * ratio + kLate;
      // These starting values make a side without any sound fail the checks below.
      std::size_t last = 0, first = out.size();
      for (std::size_t i = 0; i < out.size(); ++i) {
        // The threshold passes over silence, faint filter tails and the tone's zero crossings. The
        // middle of the gap then decides which side a louder sample belongs to.
        if (std::abs(out[i]) < 0.01f) continue;
        if (static_cast<double>(i) < (gap_from + gap_to) / 2) last = i;
        else first = std::min(first, i);
      }
      // The filters ring on for a few milliseconds after a sound stops.
      EXPECT_GE(static_cast<double>(last), gap_from - 4.0);
      // The allowance of 4 ms is 192 samples at 48000 Hz.
      EXPECT_LE(static_cast<double>(last), gap_from + 0.004 * 48000);
      EXPECT_NEAR(static_cast<double>(first), gap_to, 4.0);
    }
  }
}

TEST(CaptureProcessing, ResamplesThroughThePersistentResamplerAcrossBuffers) {
  Recording rec;
  // Logging is captured before the processor is built, because the resampler announces itself
  // during the build.
  log::ScopedCapture capture;
  auto p = rec.processor(44100, 1, DeviceType::Microphone);
  ASSERT_TRUE(p.persistent_resampler->value);
  EXPECT_TRUE(logged(capture, "✅ Persistent resampler initialized for 'Mic' (44100Hz → 48000Hz, chunk_size=512)"));

  // The two buffers hold 441 samples each, and the resampler takes 512 at a time. The first buffer
  // is thus only stored; the second brings the total to 882, of which 512 are used and 370 stay.
  const auto input = tone(882, 1, 44100);
  const std::vector<float> first(input.begin(), input.begin() + 441), second(input.begin() + 441, input.end());
  on_f32_data(p, first);
  EXPECT_TRUE(rec.queued().empty());
  EXPECT_EQ(p.resampler_input->value.size(), 441u);
  // A buffer that yields no chunk uses up no number, so the first chunk sent is still number 0.
  EXPECT_EQ(p.chunk_counter->load(), 0u);

  on_f32_data(p, second);
  auto chunks = rec.queued();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].chunk_id, 0u);
  EXPECT_EQ(chunks[0].sample_rate, 48000u);
  // One run over the first 512 samples of the stream, then cleaned.
  auto resampler = SincResampler::create(sinc_params_for(44100, 48000, 512)).value();
  std::vector<float> resampled;
  ASSERT_TRUE(resampler.process(std::span(input).first(512), resampled));
  ReferenceCleaning clean;
  EXPECT_EQ(chunks[0].data, clean(resampled));
  EXPECT_EQ(p.resampler_input->value.size(), 370u);
  EXPECT_TRUE(logged(capture, "🔄 [Microphone] Persistent buffered resampler: 44100Hz → 48000Hz (ratio: 1.09x)"));
  // The logged input size is that of the buffer that arrived, 441, not the 512 samples the
  // resampler consumed.
  EXPECT_TRUE(logged(capture,
      quorvel::format("   Chunk 0: 441 → {} samples, RMS preservation: ", chunks[0].data.size())));
  EXPECT_TRUE(logged(capture, "%, buffer: 370"));

  // An empty buffer on a resampled stream gathers nothing and yields nothing.
  on_f32_data(p, {});
  EXPECT_TRUE(rec.queued().empty());
  EXPECT_EQ(p.chunk_counter->load(), 1u);
}

TEST(CaptureProcessing, StrategyAndRateLinesFollowTheRatio) {
  struct Case {
    std::uint32_t rate;
    const char* strategy;  // null: no resampling
    const char* kind;      // from the latency of 512 frames
  };
  // 512 frames last 21.3 ms at 24000 Hz, which is reported as Unknown, but 16 ms at 32000 Hz,
  // which is reported as Wired.
  const std::vector<Case> cases = {
      {24000, "High-quality upsampling (sinc_len=512, Cubic interpolation)", "Unknown"},
      {32000, "Moderate upsampling (sinc_len=384, Cubic)", "Wired"},
      {44100, "Small upsampling (sinc_len=256, Linear)", "Wired"},
      {88200, "Moderate downsampling (sinc_len=384, Linear)", "Wired"},
      {96000, "Anti-aliased downsampling (sinc_len=512, Cubic)", "Wired"},
      {48000, nullptr, "Wired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    Recording rec;
    log::ScopedCapture capture;
    auto p = rec.processor(c.rate, 2, DeviceType::System);
    // At the pipeline's own rate no resampler is built, so the optional stays empty.
    EXPECT_EQ(p.needs_resampling, c.strategy != nullptr);
    EXPECT_EQ(p.persistent_resampler->value.has_value(), c.strategy != nullptr);
    if (c.strategy) {
      EXPECT_TRUE(logged(capture, "⚠️ SAMPLE RATE MISMATCH DETECTED ⚠️"));
      EXPECT_TRUE(logged(capture, quorvel::format(
          "🔄 [System] Audio device 'Speakers' ({}) reports {} Hz (pipeline expects 48000 Hz)", c.kind, c.rate)));
      EXPECT_TRUE(logged(capture, quorvel::format("🔄 Automatic resampling will be applied: {} Hz → 48000 Hz", c.rate)));
      EXPECT_TRUE(logged(capture, quorvel::format("   Resampling strategy: {}", c.strategy)));
    } else {
      EXPECT_TRUE(logged(capture, "✅ [System] Audio device 'Speakers' (Wired) uses 48000 Hz (matches pipeline)"));
    }
    EXPECT_TRUE(logged(capture, "ℹ️ System audio 'Speakers' captured raw (no enhancement)"));
    // System audio gets neither filter nor normaliser, so these optionals are empty at all the
    // rates tested.
    EXPECT_FALSE(p.high_pass_filter->value);
    EXPECT_FALSE(p.normalizer->value);
  }
}

TEST(CaptureProcessing, IntegerSamplesAreScaledUnclampedAndSystemAudioIsOnlyDownmixed) {
  // Eight-bit samples are divided by 127 and sixteen-bit ones by 32767, so the most negative
  // values land slightly beyond -1: -128 / 127 = -1.007874. No clamping pulls them back.
  EXPECT_FLOAT_EQ(i8_to_f32(std::vector<std::int8_t>{-128})[0], -1.007874f);
  EXPECT_FLOAT_EQ(i16_to_f32(std::vector<std::int16_t>{-32768})[0], -1.0000305f);
  EXPECT_EQ(i8_to_f32(std::vector<std::int8_t>{127, 0}), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(i32_to_f32(std::vector<std::int32_t>{INT32_MIN, 1 << 30}), (std::vector<float>{-1.0f, 0.5f}));

  Recording rec;
  auto p = rec.processor(48000, 2, DeviceType::System);
  // Two stereo frames: -128 with -128 averages to -1.007874, and 127 with -127 cancels to zero.
  on_i8_data(p, std::vector<std::int8_t>{-128, -128, 127, -127});
  on_i16_data(p, std::vector<std::int16_t>{-32768, -32768, 16384, 0});
  const std::vector<float> raw = {0.9f, 0.1f, -0.2f, -0.6f};
  on_f32_data(p, raw);
  on_f32_data(p, {});
  auto chunks = rec.queued();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_FLOAT_EQ(chunks[0].data[0], -1.007874f);
  EXPECT_FLOAT_EQ(chunks[0].data[1], 0.0f);
  EXPECT_FLOAT_EQ(chunks[1].data[0], -1.0000305f);
  EXPECT_EQ(chunks[2].data, downmix_to_mono(raw, 2));
  // The stream goes the microphone limiter's look-ahead later, as the
  // microphone's audio comes out that late.
  EXPECT_EQ(chunks[0].silence_before, LoudnessNormalizer::look_ahead(48000));
  EXPECT_EQ(chunks[1].silence_before, 0u);
  // An empty buffer at the pipeline's rate still makes a chunk, with no
  // audio to hand on.
  EXPECT_EQ(p.chunk_counter->load(), 4u);
  for (const auto& chunk : chunks) EXPECT_EQ(chunk.device_type, DeviceType::System);
}

TEST(CaptureProcessing, PausedChunksAreNumberedAndDroppedStoppedOnesIgnored) {
  Recording rec;
  auto p = rec.processor(48000, 1, DeviceType::System);
  // Audio that arrives during a pause is thrown away, but its buffers are still counted. The one
  // chunk that gets through after resuming is therefore the third to be numbered.
  ASSERT_TRUE(rec.state->pause());
  on_f32_data(p, std::vector<float>{0.1f});
  on_f32_data(p, std::vector<float>{0.2f});
  EXPECT_TRUE(rec.queued().empty());
  ASSERT_TRUE(rec.state->resume());
  on_f32_data(p, std::vector<float>{0.3f});
  auto chunks = rec.queued();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].data, std::vector<float>{0.3f});
  EXPECT_EQ(p.chunk_counter->load(), 3u);

  rec.state->stop();
  log::ScopedCapture capture;
  on_f32_data(p, std::vector<float>{0.4f});
  // Once the recording has stopped, a late buffer is ignored before it is counted or logged.
  EXPECT_EQ(p.chunk_counter->load(), 3u);
  EXPECT_TRUE(capture->records().empty());
}

TEST(CaptureProcessing, AClosedPipelineCountsTenFailuresAndStops) {
  Recording rec;
  auto p = rec.processor(48000, 1, DeviceType::System);
  // Assigning an empty receiver drops the old one, which closes the channel while the state still
  // holds its sender.
  rec.input = {};
  log::ScopedCapture capture;
  // Twelve buffers go past the limit of ten errors. The tenth stops the recording, so the last two
  // are ignored and both the error count and the warnings stay at ten.
  for (int i = 0; i < 12; ++i) on_f32_data(p, std::vector<float>{0.1f});
  EXPECT_FALSE(rec.state->is_recording());
  EXPECT_EQ(rec.state->error_count(), 10u);
  EXPECT_EQ(rec.state->last_error(), AudioError::ProcessingFailed);
  int warnings = 0;
  for (const auto& r : capture->records())
    warnings += r.message == "Failed to send audio chunk: Failed to send audio chunk";
  EXPECT_EQ(warnings, 10);
  EXPECT_TRUE(logged(capture, "Too many recoverable errors (10), stopping recording"));
}

// No sender has been set here, unlike a channel that was closed. The chunk is numbered and
// dropped, and no error is counted towards the limit that ends a recording.
TEST(CaptureProcessing, ANotYetReadyPipelineIsNoError) {
  auto state = RecordingState::create();
  state->start();
  auto p = build_capture_processor(device("Speakers"), state, 48000, 1, DeviceType::System);
  on_f32_data(p, std::vector<float>{0.1f});
  EXPECT_EQ(state->error_count(), 0u);
  EXPECT_EQ(p.chunk_counter->load(), 1u);
}

TEST(CaptureProcessing, WithoutPersistentResamplerEachBufferIsResampledAlone) {
  Recording rec;
  auto p = rec.processor(44100, 1, DeviceType::System);
  // Emptying the optional leaves needs_resampling set, which sends each buffer down the one-off
  // path.
  p.persistent_resampler->value.reset();
  on_f32_data(p, tone(441, 1, 44100));
  auto chunks = rec.queued();
  ASSERT_EQ(chunks.size(), 1u);
  // The 441 samples come out at once as 480. The persistent resampler would have stored them until
  // it had 512.
  EXPECT_EQ(chunks[0].data.size(), 480u);
  EXPECT_EQ(chunks[0].sample_rate, 48000u);
  EXPECT_TRUE(p.resampler_input->value.empty());
}

TEST(CaptureProcessing, AudioThatCannotBeResampledIsDroppedNotMislabelled) {
  Recording rec;
  log::ScopedCapture capture;
  // A rate of zero makes the resampler's creation fail, yet a processor is still built; the
  // failure shows again when data arrives.
  auto p = rec.processor(0, 1, DeviceType::System);
  EXPECT_FALSE(p.persistent_resampler->value);
  EXPECT_TRUE(logged(capture, "⚠️ Failed to create persistent resampler: "));
  on_f32_data(p, std::vector<float>{0.1f, 0.2f});
  // Sending these samples on would label them 48000 Hz, which they are not. They are dropped
  // before a number is given, and the loss counts as a processing error.
  EXPECT_TRUE(rec.queued().empty());
  EXPECT_EQ(rec.state->error_count(), 1u);
  EXPECT_EQ(rec.state->last_error(), AudioError::ProcessingFailed);
  EXPECT_EQ(p.chunk_counter->load(), 0u);
  EXPECT_TRUE(p.resampler_input->value.empty());
}

TEST(CaptureProcessing, CollectDrainedSamplesTakesTheFront) {
  std::vector<float> buffer = {1, 2, 3, 4, 5};
  auto taken = collect_drained_samples(buffer, 3);
  EXPECT_EQ(taken, (std::vector<float>{1, 2, 3}));
  // The result is allocated for just the samples taken, while the rest move to the front of the
  // original buffer.
  EXPECT_EQ(taken.capacity(), 3u);
  EXPECT_EQ(buffer, (std::vector<float>{4, 5}));
}

TEST(StreamErrors, TextsAreClassifiedInRuleOrder) {
  struct Case {
    const char* text;
    AudioError kind;
    bool disconnect_warning;
    bool unknown_warning;
  };
  // Letter case does not matter to the match. The last text fits both the disconnect and the
  // permission rule, and disconnect wins because it is tried first. Text that fits no rule becomes
  // StreamFailed with an extra warning, as "stream timeout" shows.
  const std::vector<Case> cases = {
      {"The requested device is no longer available (Connection terminated)", AudioError::DeviceDisconnected, true,
       false},
      {"Device Removed", AudioError::DeviceDisconnected, true, false},
      {"NO SUCH DEVICE", AudioError::DeviceDisconnected, true, false},
      {"Access Denied", AudioError::PermissionDenied, false, false},
      {"no Permission to record", AudioError::PermissionDenied, false, false},
      {"backend channel closed", AudioError::ChannelClosed, false, false},
      {"Stream failed to start", AudioError::StreamFailed, false, false},
      {"stream timeout", AudioError::StreamFailed, false, true},
      {"Device not found: access denied", AudioError::DeviceDisconnected, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new recording is needed for each text, since an error that is not recoverable stops the
    // one it hits.
    Recording rec;
    auto p = rec.processor(48000, 1, DeviceType::Microphone);
    log::ScopedCapture capture;
    handle_stream_error(p, c.text);
    EXPECT_EQ(rec.state->last_error(), c.kind);
    EXPECT_TRUE(logged(capture, quorvel::format("Audio stream error for Mic: {}", c.text)));
    EXPECT_EQ(capture->contains("🔌 Device disconnect detected for: Mic"), c.disconnect_warning);
    EXPECT_EQ(capture->contains(quorvel::format("Unknown audio error: {}", c.text)), c.unknown_warning);
    // The recording goes on exactly when the kind of error is recoverable.
    EXPECT_EQ(rec.state->is_recording(), is_recoverable(c.kind));
  }
}

TEST(StreamErrors, ThePermissionProbeOnlyLogs) {
  log::ScopedCapture capture;
  // The data callback runs first with an empty buffer and must log nothing, so the single record
  // found below belongs to the error callback.
  permission_probe_data_callback()(platform::InputBuffer{});
  permission_probe_error_callback()("Device busy");
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "app_lib::audio::devices::discovery");
  EXPECT_EQ(records[0].message, "Error in audio stream: Device busy");
}

}  // namespace
}  // namespace quorvel::audio
