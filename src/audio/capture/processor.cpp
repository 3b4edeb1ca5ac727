/*
 * Turns captured device buffers into mono chunks at the pipeline's rate and hands them to the
 * recording state. build_capture_processor sets up the stages; the sample callbacks convert to
 * float and enter process_captured_audio, which down-mixes, resamples in fixed runs, enhances
 * microphone audio and sends the chunk. Time without audio is counted in pending_silence and
 * travels with the next chunk, so later audio keeps its place. finish_captured_audio hands on what
 * the stages still hold and must be called while recording is still active.
 */
#include "audio/capture/processor.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "audio/device_detection.h"
#include "base/log.h"

namespace quorvel::audio {
namespace {

constexpr std::string_view kProcessorTarget = kCapturePipelineTarget;
constexpr std::uint32_t kDetectionFrames = 512;
constexpr float kHighPassCutoffHz = 80.0f;

std::string_view kind_name(AudioDeviceKind kind) {
  switch (kind) {
    case AudioDeviceKind::Wired: return "Wired";
    case AudioDeviceKind::Bluetooth: return "Bluetooth";
    case AudioDeviceKind::Unknown: return "Unknown";
  }
  return "";
}

// Sums in double so that long buffers of small squares keep their precision; an empty buffer gives
// 0 instead of dividing by zero.
double rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

template <class T>
std::vector<float> divided(std::span<const T> samples, float divisor) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / divisor;
  return out;
}

}  // namespace

CaptureProcessor build_capture_processor(SharedDevice device, std::shared_ptr<RecordingState> state,
                                         std::uint32_t sample_rate, std::uint16_t channels,
                                         DeviceType device_type) {
  const std::string& name = device->name;
  // The kind appears only in the log lines below; it changes no processing.
  const AudioDeviceKind kind = detect_audio_device_kind(name, kDetectionFrames, sample_rate);
  const double ratio = static_cast<double>(kPipelineSampleRate) / static_cast<double>(sample_rate);

  CaptureProcessor p;
  p.device = device;
  p.recording_state = std::move(state);
  p.sample_rate = sample_rate;
  p.channels = channels;
  p.device_type = device_type;
  p.needs_resampling = sample_rate != kPipelineSampleRate;

  if (p.needs_resampling) {
    log::warn(kProcessorTarget, "⚠️ SAMPLE RATE MISMATCH DETECTED ⚠️");
    log::warn(kProcessorTarget, "🔄 [{}] Audio device '{}' ({}) reports {} Hz (pipeline expects {} Hz)",
              debug_name(device_type), name, kind_name(kind), sample_rate, kPipelineSampleRate);
    log::warn(kProcessorTarget, "🔄 Automatic resampling will be applied: {} Hz → {} Hz", sample_rate,
              kPipelineSampleRate);
    log::info(kProcessorTarget, "   Resampling strategy: {}", resampling_strategy(ratio).description);
  } else {
    log::info(kProcessorTarget, "✅ [{}] Audio device '{}' ({}) uses {} Hz (matches pipeline)", debug_name(device_type),
              name, kind_name(kind), sample_rate);
  }

  // The stages sit behind shared pointers with their own locks, so functions that take the
  // processor as const can still advance them, and copies of the processor share one state. An
  // empty optional means the stage is absent.
  p.high_pass_filter = std::make_shared<Guarded<std::optional<HighPassFilter>>>();
  p.normalizer = std::make_shared<Guarded<std::optional<LoudnessNormalizer>>>();
  // The microphone's limiter delays its output by its look-ahead; a stream
  // without one is placed as much later.
  p.delay_to_match = LoudnessNormalizer::look_ahead(kPipelineSampleRate);
  if (device_type == DeviceType::System) {
    log::info(kProcessorTarget, "ℹ️ System audio '{}' captured raw (no enhancement)", name);
    log::info(kProcessorTarget, "   Placed {} samples later, as the microphone's limiter delays its audio",
              p.delay_to_match);
  } else {
    // Both stages run after resampling, so at the pipeline's rate.
    p.high_pass_filter->value.emplace(kHighPassCutoffHz, kPipelineSampleRate);
    log::info(kProcessorTarget, "✅ High-pass filter initialized for microphone '{}' (cutoff: 80 Hz)", name);
    auto normalizer = LoudnessNormalizer::create(1, kPipelineSampleRate);
    if (!normalizer) {
      log::warn(kProcessorTarget, "⚠️ Failed to create normalizer for microphone: {}, normalization disabled",
                normalizer.error());
    } else {
      // With a normaliser the limiter itself supplies the delay: 479 - (480 - 1) = 0 at 48000 Hz.
      // System audio, or a microphone whose normaliser could not be made, keeps the full 479.
      p.delay_to_match -= normalizer->delay_length() - 1;
      p.normalizer->value.emplace(std::move(*normalizer));
      log::info(kProcessorTarget, "✅ EBU R128 normalizer initialized for microphone '{}' (target: -23 LUFS)", name);
    }
  }

  p.persistent_resampler = std::make_shared<Guarded<std::optional<SincResampler>>>();
  if (p.needs_resampling) {
    auto resampler =
        SincResampler::create(sinc_params_for(sample_rate, kPipelineSampleRate, p.resampler_chunk_size));
    if (!resampler) {
      // Building goes on without it: process_captured_audio then finds the optional empty and
      // resamples each buffer by itself.
      log::warn(kProcessorTarget, "⚠️ Failed to create persistent resampler: {}, will use fallback",
                resampler.error());
    } else {
      p.persistent_resampler->value.emplace(std::move(*resampler));
      log::info(kProcessorTarget, "✅ Persistent resampler initialized for '{}' ({}Hz → {}Hz, chunk_size={})", name,
                sample_rate, kPipelineSampleRate, p.resampler_chunk_size);
      log::info(kProcessorTarget, "   Buffering enabled for variable-size chunks (e.g., 320, 512, 1024, etc.).");
    }
  }

  // Supplies the chunk ids and also tells whether the stream has produced anything yet: zero means
  // no chunk has been made.
  p.chunk_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  p.pending_silence = std::make_shared<std::atomic<std::uint64_t>>(0);
  p.stream_start = std::make_shared<Guarded<std::optional<std::chrono::steady_clock::time_point>>>();
  p.resampler_input = std::make_shared<Guarded<std::vector<float>>>();
  p.resampler_input->value.reserve(1024);
  return p;
}

// Removes up to n samples from the front and keeps the rest in order: 1300 samples with n = 512
// return 512 and leave 788. A shorter buffer is taken whole.
std::vector<float> collect_drained_samples(std::vector<float>& buffer, std::size_t n) {
  n = std::min(n, buffer.size());
  std::vector<float> taken(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  return taken;
}

namespace {

// The microphone's chain: the high-pass filter and the normaliser.
std::vector<float> enhance(const CaptureProcessor& p, std::vector<float> samples) {
  // Both locks are held through the processing, because the one-pass form changes the filter's and
  // the normaliser's state together.
  std::lock_guard filter_lock(p.high_pass_filter->mutex);
  std::lock_guard lock(p.normalizer->mutex);
  auto& filter = p.high_pass_filter->value;
  auto& normalizer = p.normalizer->value;
  // Both stages in one pass where both exist.
  if (filter && normalizer) samples = normalizer->process(samples, *filter);
  else if (filter) samples = filter->process(samples);
  else if (normalizer) samples = normalizer->process(samples);
  const std::uint64_t upcoming = p.chunk_counter->load();
  // Checks the log level first, so the peak and RMS passes over the samples are skipped when the
  // line would not be printed.
  if (upcoming % 200 == 0 && !samples.empty() && log::enabled(log::Level::Debug, kProcessorTarget)) {
    float peak = 0.0f;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    log::debug(kProcessorTarget, "🎤 After normalization chunk {}: RMS={:.4f}, Peak={:.4f}", upcoming, rms(samples),
               peak);
  }
  return samples;
}

void send_chunk(const CaptureProcessor& p, std::vector<float> samples, std::size_t captured) {
  RecordingState& state = *p.recording_state;
  AudioChunk chunk;
  // The id is used up even if sending fails, so later ids can show a gap and only one chunk per
  // stream gets id 0.
  chunk.chunk_id = p.chunk_counter->fetch_add(1);
  chunk.sample_rate = p.needs_resampling ? kPipelineSampleRate : p.sample_rate;
  chunk.timestamp = state.get_recording_duration().value_or(0.0);
  chunk.data = std::move(samples);
  chunk.device_type = p.device_type;
  // Reads and clears in one step, so a stretch of silence is attached to a single chunk and
  // silence added meanwhile waits for the next one.
  chunk.silence_before = p.pending_silence->exchange(0);
  chunk.starts_stream = chunk.chunk_id == 0;
  if (chunk.starts_stream) {
    // The resampler's first output lies at its first input, so the chunk
    // begins where the stream's first frame was captured.
    std::lock_guard lock(p.stream_start->mutex);
    chunk.captured_at = std::exchange(p.stream_start->value, std::nullopt);
    // Only the first chunk is shifted; the chunks after it follow on and keep the same offset.
    chunk.silence_before += p.delay_to_match;
  }
  // Copied now because the chunk is moved away before the log lines need its id.
  const std::uint64_t id = chunk.chunk_id;

  auto sent = state.send_audio_chunk(std::move(chunk));
  if (sent) {
    log::debug(kProcessorTarget, "Sent audio chunk {} ({} samples)", id, captured);
  } else if (sent.error().find("Audio pipeline not ready") != std::string::npos) {
    // This case is recognised by the error's wording, so a change to that text would turn it into
    // a warning and a reported error.
    log::debug(kProcessorTarget, "Audio pipeline not ready yet, skipping chunk {}", id);
  } else {
    log::warn(kProcessorTarget, "Failed to send audio chunk: {}", sent.error());
    state.report_error(AudioError::ProcessingFailed);
  }
}

}  // namespace

void process_captured_audio(const CaptureProcessor& p, std::span<const float> data) {
  RecordingState& state = *p.recording_state;
  // Buffers that arrive while not recording are dropped before they can touch the filter,
  // resampler or counters.
  if (!state.is_recording()) return;

  std::vector<float> samples =
      p.channels <= 1 ? std::vector<float>(data.begin(), data.end()) : downmix_to_mono(data, p.channels);

  if (p.needs_resampling) {
    const double input_rms = rms(samples);
    std::vector<float> output;
    // Separates two reasons for empty output: true means the resampler works but lacks a full run
    // of input, false means the fallback below has to be used.
    bool usable = false;
    {
      // The input lock is taken before the resampler lock, as in finish_captured_audio; taking
      // them in opposite orders could deadlock.
      std::lock_guard input_lock(p.resampler_input->mutex);
      std::lock_guard resampler_lock(p.persistent_resampler->mutex);
      auto& resampler = p.persistent_resampler->value;
      auto& input = p.resampler_input->value;
      if (resampler) {
        usable = true;
        input.insert(input.end(), samples.begin(), samples.end());
        std::vector<float> run;
        // Device buffers vary in size while the resampler takes fixed runs. If each buffer holds
        // 0.6 of a run, the first only waits, and the second completes one run and leaves 0.2
        // behind.
        while (input.size() >= p.resampler_chunk_size) {
          std::vector<float> taken = collect_drained_samples(input, p.resampler_chunk_size);
          run.clear();
          if (auto ran = resampler->process(taken, run); !ran) {
            log::warn(kProcessorTarget, "⚠️ Persistent resampler processing failed: {}", ran.error());
            usable = false;
            break;
          }
          output.insert(output.end(), run.begin(), run.end());
        }
      }
    }

    if (!output.empty()) {
      const std::uint64_t upcoming = p.chunk_counter->load();
      if (upcoming % 100 == 0) {
        const double ratio = static_cast<double>(kPipelineSampleRate) / static_cast<double>(p.sample_rate);
        log::info(kProcessorTarget, "🔄 [{}] Persistent buffered resampler: {}Hz → {}Hz (ratio: {:.2f}x)",
                  debug_name(p.device_type), p.sample_rate, kPipelineSampleRate, ratio);
        // Silent input counts as 100 percent, which avoids a division by zero.
        const double preserved = input_rms == 0.0 ? 100.0 : rms(output) / input_rms * 100.0;
        std::size_t waiting;
        {
          std::lock_guard input_lock(p.resampler_input->mutex);
          waiting = p.resampler_input->value.size();
        }
        log::info(kProcessorTarget, "   Chunk {}: {} → {} samples, RMS preservation: {:.1f}%, buffer: {}", upcoming,
                  samples.size(), output.size(), preserved, waiting);
      }
      samples = std::move(output);
    } else if (usable) {
      return;  // still gathering a full resampler run
    } else {
      // A chunk is labelled 48000 Hz, so audio at the device's own rate must
      // not go on as if it had been resampled.
      auto resampled = try_resample_audio(samples, p.sample_rate, kPipelineSampleRate);
      if (!resampled) {
        log::warn(kProcessorTarget, "Failed to resample {} audio from {} Hz, buffer dropped: {}",
                  debug_name(p.device_type), p.sample_rate, resampled.error());
        state.report_error(AudioError::ProcessingFailed);
        return;
      }
      samples = std::move(*resampled);
    }
  }

  // Enhancement comes after resampling because the filter and normaliser were built for the
  // pipeline's rate. System audio goes on unchanged.
  if (p.device_type == DeviceType::Microphone) samples = enhance(p, std::move(samples));
  send_chunk(p, std::move(samples), data.size());
}

// Empties the stages in signal order: the resampler's remainder first, then the microphone's
// filter and normaliser, and last the limiter's delay, so the samples leave in the order they were
// captured.
void finish_captured_audio(const CaptureProcessor& p) {
  // A stream that handed on nothing holds nothing back.
  if (!p.recording_state->is_recording() || p.chunk_counter->load() == 0) return;
  std::vector<float> samples;
  if (p.needs_resampling) {
    std::lock_guard input_lock(p.resampler_input->mutex);
    std::lock_guard resampler_lock(p.persistent_resampler->mutex);
    auto& resampler = p.persistent_resampler->value;
    auto& input = p.resampler_input->value;
    if (resampler) {
      // The last run is padded with silence; its output for the padding is
      // not the stream's.
      const std::size_t padding = p.resampler_chunk_size - std::min(input.size(), p.resampler_chunk_size);
      // process_last is given a run of the full size, so the waiting samples are filled up with
      // zeros.
      input.resize(p.resampler_chunk_size, 0.0f);
      if (auto ran = resampler->process_last(input, samples); !ran) {
        log::warn(kProcessorTarget, "⚠️ The resampler's last samples were not resampled: {}", ran.error());
        samples.clear();
      }
      // Example: 300 samples waiting for a run of 1024 need 724 zeros; from 24000 Hz to 48000 Hz
      // the ratio is 2, so 1448 outputs are cut from the end.
      const auto extra = static_cast<std::size_t>(std::llround(static_cast<double>(padding) * resampler->ratio()));
      // The inner minimum keeps the unsigned subtraction from wrapping when fewer samples came
      // out, as after a failure that cleared them.
      samples.resize(samples.size() - std::min(samples.size(), extra));
      input.clear();
    }
  }
  if (p.device_type == DeviceType::Microphone) {
    samples = enhance(p, std::move(samples));
    // Locked only after enhance has returned, since enhance takes this same mutex itself.
    std::lock_guard lock(p.normalizer->mutex);
    if (auto& normalizer = p.normalizer->value) {
      const std::vector<float> delayed = normalizer->drain();
      // Appended at the end, because the limiter's held samples come after everything enhance has
      // just put out.
      samples.insert(samples.end(), delayed.begin(), delayed.end());
    }
  }
  const std::size_t held = samples.size();
  if (held > 0) send_chunk(p, std::move(samples), held);
}

namespace {
// Keeps `frames` of the stream's time as silence before the next chunk.
// What the resampler and the microphone's limiter still hold back was
// captured before that time, so the first of it goes through them as the
// silence it is, which hands that audio on first, and the rest waits
// before the next chunk.
void keep_silence(const CaptureProcessor& p, std::uint64_t frames) {
  std::uint64_t through = 0;
  // System audio already at the pipeline's rate passes through no stage with a delay, so its gap
  // can be recorded entirely as a count.
  const bool holds_back = p.needs_resampling || p.device_type == DeviceType::Microphone;
  // Before the first chunk nothing is pushed through, and the whole gap is counted. Otherwise the
  // limit is two resampler runs plus 50 ms: at 48000 Hz that second part is 2400 frames, well over
  // the limiter's 479.
  if (holds_back && p.chunk_counter->load() > 0)
    through = std::min<std::uint64_t>(frames, 2 * p.resampler_chunk_size + p.sample_rate / 20);
  // The zeros are interleaved like captured data, hence the factor for channels; a channel count
  // of 0 is taken as 1.
  if (through > 0)
    process_captured_audio(
        p, std::vector<float>(static_cast<std::size_t>(through) * std::max<std::uint16_t>(p.channels, 1), 0.0f));
  // Device frames become pipeline samples: 10000 frames left at 44100 Hz count as 10884. The
  // subtraction cannot wrap, as the part pushed through is at most the whole gap.
  const auto samples = static_cast<std::uint64_t>(
      std::llround(static_cast<double>(frames - through) * kPipelineSampleRate / static_cast<double>(p.sample_rate)));
  // Added after the zeros have gone through; added earlier, this silence would be claimed by the
  // chunk they produce and land before the held-back audio.
  p.pending_silence->fetch_add(samples);
}
}  // namespace

// Has to be called before the first chunk is sent, since only chunk 0 reads the time.
void note_stream_start(const CaptureProcessor& p, std::chrono::steady_clock::time_point captured) {
  std::lock_guard lock(p.stream_start->mutex);
  p.stream_start->value = captured;
}

void note_lost_audio(const CaptureProcessor& p, std::uint64_t frames) {
  // A rate of zero is refused because the length in milliseconds and the conversion in
  // keep_silence both divide by it.
  if (frames == 0 || p.sample_rate == 0) return;
  const double ms = static_cast<double>(frames) * 1000.0 / p.sample_rate;
  log::warn(kProcessorTarget,
            "⚠️ Audio buffer overflow on the {} '{}': the sound server dropped {:.0f} ms the program could not read "
            "in time; that time is kept as silence",
            debug_name(p.device_type), p.device->name, ms);
  keep_silence(p, frames);
  // Reported as an error because audio was lost; a suspension, handled below, is kept as silence
  // without one.
  p.recording_state->report_error(AudioError::BufferOverflow);
}

void note_suspended_audio(const CaptureProcessor& p, std::uint64_t frames) {
  if (frames == 0 || p.sample_rate == 0) return;
  log::info(kProcessorTarget, "The {} '{}' was suspended for {:.0f} ms; that time is kept as silence",
            debug_name(p.device_type), p.device->name, static_cast<double>(frames) * 1000.0 / p.sample_rate);
  keep_silence(p, frames);
}

std::vector<float> i8_to_f32(std::span<const std::int8_t> samples) { return divided(samples, 127.0f); }

// Full scale maps to 1.0: 32767 gives exactly 1.0, while -32768 falls slightly below -1.0.
std::vector<float> i16_to_f32(std::span<const std::int16_t> samples) { return divided(samples, 32767.0f); }

// The divisor is 2 to the power 31, which a float holds exactly, so the lowest value gives -1.0;
// the highest rounds up to the divisor on conversion and gives 1.0.
std::vector<float> i32_to_f32(std::span<const std::int32_t> samples) { return divided(samples, 2147483648.0f); }

// The converted buffer is a temporary that lives until the call returns, and
// process_captured_audio copies what it keeps.
void on_i8_data(const CaptureProcessor& processor, std::span<const std::int8_t> samples) {
  process_captured_audio(processor, i8_to_f32(samples));
}

void on_i16_data(const CaptureProcessor& processor, std::span<const std::int16_t> samples) {
  process_captured_audio(processor, i16_to_f32(samples));
}

void on_i32_data(const CaptureProcessor& processor, std::span<const std::int32_t> samples) {
  process_captured_audio(processor, i32_to_f32(samples));
}

void on_f32_data(const CaptureProcessor& processor, std::span<const float> samples) {
  process_captured_audio(processor, samples);
}

}  // namespace quorvel::audio
