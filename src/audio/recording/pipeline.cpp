/*
 * Mixes microphone and system audio into fixed-length windows and sends each to transcription and,
 * when a sender is set, to the recording. AudioPipelineManager opens the input channel and spawns
 * run_audio_pipeline, which owns the pipeline and its ring buffer; senders reach them only through
 * the channel and its wake test. queue_chunk puts a chunk into its source's queue, then
 * take_windows passes whatever is ready to deliver. A source that falls behind is mixed as silence
 * and owes that stretch, which keeps both on one timeline. A flush signal uses the same channel as
 * the audio; closing the channel flushes the rest and ends the task.
 */
#include "audio/recording/pipeline.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "base/log.h"

namespace quorvel::audio {
namespace {
constexpr std::uint32_t kVadRedemptionMs = 400;
constexpr std::uint64_t kStatusEvery = 200;
constexpr std::uint32_t kFlushSignalRate = 16000;
// The batcher's own default batch size, so chunk metrics are handed over a batch at a time instead
// of one call per chunk.
constexpr std::size_t kMetricsHandOver = AudioMetricsBatcher::Options{}.batch_size;

// Shared by all ring buffers of the process, hence atomic.
std::atomic<std::uint64_t> push_counter{0};

// The kind's name and the buffer durations the start log shows for it.
struct KindInfo {
  std::string_view name;
  int short_ms;
  int long_ms;
};

KindInfo kind_info(AudioDeviceKind kind) {
  switch (kind) {
    case AudioDeviceKind::Wired: return {"Wired", 20, 50};
    case AudioDeviceKind::Bluetooth: return {"Bluetooth", 80, 200};
    case AudioDeviceKind::Unknown: break;
  }
  // Reached by Unknown through its break; leaving out a default label lets the compiler warn when
  // a new kind is not handled.
  return {"Unknown", 80, 180};
}

// The sum of both sources, limited; summed onto 0.0f, so that a -0.0 comes
// out as 0.0.
float limited(float sum) { return std::fabs(sum) > 1.0f ? std::copysign(1.0f, sum) : sum; }

}  // namespace

// Flush signals take their ids from the top of the range: ~0 is the highest 64-bit number, ~1 the
// one below, while window ids count upwards. queue_chunk returns on such an id before it looks at
// the other fields, so the zero timestamp does not replace last_timestamp_.
AudioChunk make_flush_signal(std::uint64_t number) {
  AudioChunk signal;
  signal.timestamp = 0.0;
  signal.chunk_id = ~number;
  signal.sample_rate = kFlushSignalRate;
  signal.device_type = DeviceType::Microphone;
  return signal;
}

// Taken samples stay in front of head_ until compact_at_ of them have gathered, so the held ones
// are not moved down on every append. Compacting leaves appended_ alone: silence positions are
// counted against it, not against indexes into samples_.
void SampleQueue::append(std::span<const float> samples) {
  if (head_ >= compact_at_) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  appended_ += samples.size();
  size_ += samples.size();
}

void SampleQueue::append_silence(std::size_t n) {
  if (n == 0) return;
  // `before` is the number of real samples appended ahead of the silence. If none came since the
  // last entry, the new silence directly follows it and only lengthens it.
  if (!silences_.empty() && silences_.back().before == appended_)
    silences_.back().length += n;
  else
    silences_.push_back({appended_, n});
  size_ += n;
}

// Adds to `out` instead of overwriting, so two sources can be summed into one buffer; silence just
// skips ahead. Example: 100 samples, 50 of silence, 30 samples, and an `out` of 120: the first
// pass adds 100 samples, the second uses 20 of the silence, and 30 of silence plus 30 samples stay
// queued.
void SampleQueue::take_adding_to(std::span<float> out) {
  const std::size_t n = std::min(out.size(), size_);
  std::size_t at = 0;
  while (at < n) {
    const std::size_t held = samples_.size() - head_;
    const std::size_t taken = appended_ - held;  // samples taken so far
    if (!silences_.empty() && silences_.front().before == taken) {
      const std::size_t k = std::min(silences_.front().length, n - at);
      at += k;
      if ((silences_.front().length -= k) == 0) silences_.pop_front();
      continue;
    }
    std::size_t k = std::min(held, n - at);
    // Stops at the next silence, so that the following pass meets it with `before` equal to
    // `taken`. Running past it would make that equality fail and the silence would not be found
    // again.
    if (!silences_.empty()) k = std::min(k, silences_.front().before - taken);
    const float* from = samples_.data() + head_;
    for (std::size_t i = 0; i < k; ++i) out[at + i] += from[i];
    head_ += k;
    at += k;
  }
  size_ -= n;
  // With nothing held, clear() resets the block without moving samples and keeps its capacity for
  // the next append.
  if (head_ == samples_.size()) {
    samples_.clear();
    head_ = 0;
  }
}

std::uint64_t ring_buffer_push_count() { return push_counter.load(); }

// Members are initialised in the order of their declaration, so window_samples_ has to be declared
// ahead of mic_ and system_, which are built from it.
AudioRingBuffer::AudioRingBuffer(std::uint32_t sample_rate, std::chrono::milliseconds source_stall)
    : window_samples_(static_cast<std::size_t>(static_cast<float>(sample_rate) * kWindowMs / 1000.0f)),
      max_samples_(static_cast<std::size_t>(sample_rate) * kMaxQueueSeconds),
      mic_(window_samples_),
      system_(window_samples_),
      sample_rate_(sample_rate) {
  set_source_stall(source_stall);
}

void AudioRingBuffer::set_source_stall(std::chrono::milliseconds source_stall) {
  // A negative duration counts as 0. Stored in seconds, the unit of the arrival times it is
  // compared with.
  stall_seconds_ = static_cast<double>(std::max<std::chrono::milliseconds::rep>(source_stall.count(), 0)) / 1000.0;
}

void AudioRingBuffer::set_has_stream(DeviceType device_type, bool has_stream) {
  source(device_type).has_stream = has_stream;
}

// Judged by the other source's arrivals, not by a clock: when both are quiet, neither becomes
// stalled. Example with a bound of 2 s: the other source runs since 10.0 and this one last
// delivered at 11.0, so it is stalled once the other's latest arrival reaches 13.0.
bool AudioRingBuffer::stalled(DeviceType device_type) const {
  const Source& self = source(device_type);
  const Source& other = source(device_type == DeviceType::Microphone ? DeviceType::System : DeviceType::Microphone);
  if (!self.has_stream || !other.last_arrival) return false;
  // Counting starts no earlier than the other source's current run. After a break of both, the
  // first to resume would otherwise find its partner stalled at once, by the length of the break.
  double since = other.live_since;
  if (self.last_arrival) since = std::max(since, *self.last_arrival);
  return *other.last_arrival - since >= stall_seconds_;
}

bool AudioRingBuffer::window_ready() const {
  const std::size_t mic = mic_.queue.size();
  const std::size_t system = system_.queue.size();
  if (mic >= window_samples_ && system >= window_samples_) return true;
  // One source alone is enough only if it fills a window and the other has no stream, is stalled,
  // or has let this queue grow to max_samples_. The last case bounds the queue even when no stall
  // is detected.
  auto goes_on_without = [&](std::size_t ahead_len, const Source& behind, DeviceType behind_type) {
    return ahead_len >= window_samples_ && (!behind.has_stream || stalled(behind_type) || ahead_len >= max_samples_);
  };
  return goes_on_without(mic, system_, DeviceType::System) || goes_on_without(system, mic_, DeviceType::Microphone);
}

// Example of settling a debt: with 100 owed, a chunk with 30 of silence before it and 120 samples
// first pays 30 by its silence, then loses its first 70 samples as late; the last 50 are queued.
// Queuing the late ones as well would shift this source against the other for the rest of the
// recording.
void AudioRingBuffer::push(DeviceType device_type, std::span<const float> samples, std::uint64_t silence_before,
                           std::optional<double> arrived) {
  std::uint64_t count = push_counter.fetch_add(1) + 1;
  if (count % kStatusEvery == 0)
    log::debug(kPipelineTarget, "📊 Ring buffer status: mic={} samples, sys={} samples (max={})", mic_.queue.size(),
               system_.queue.size(), max_samples_);
  Source& src = source(device_type);
  if (arrived) {
    // A break of a quarter of the stall bound starts a new run.
    if (!src.last_arrival || *arrived - *src.last_arrival > stall_seconds_ / 4) src.live_since = *arrived;
    src.last_arrival = arrived;
  }
  // What was mixed as silence in this source's place is the first of what it
  // now delivers: its own silence, then samples too late to be mixed.
  const std::uint64_t owed_silence = std::min(src.owed, silence_before);
  src.owed -= owed_silence;
  silence_before -= owed_silence;
  // The minimum is taken in 64 bits and is at most samples.size(), so the cast cannot cut it off.
  const std::size_t late = static_cast<std::size_t>(std::min<std::uint64_t>(src.owed, samples.size()));
  if (late > 0) {
    src.owed -= late;
    src.dropped_late += late;
    samples = samples.subspan(late);
    log::warn(kPipelineTarget, "⚠️ {} audio arrived after its place was mixed as silence: {} ms dropped",
              debug_name(device_type), late * 1000 / sample_rate_);
  }
  src.queue.append_silence(static_cast<std::size_t>(silence_before));
  src.queue.append(samples);
}

// Moves both sources on by `length`, whatever they hold. With a length of 2400, a full microphone
// queue and 1000 system samples, the last 1400 carry the microphone alone and the system source
// owes 1400, which push() settles later.
std::vector<float> AudioRingBuffer::take_mixed(std::size_t length) {
  std::vector<float> out(length, 0.0f);
  for (Source* src : {&mic_, &system_}) {
    const std::size_t has = std::min(length, src->queue.size());
    src->queue.take_adding_to(std::span<float>(out).first(has));
    src->owed += length - has;
  }
  for (float& s : out) s = limited(s);
  return out;
}

std::optional<std::vector<float>> AudioRingBuffer::take_window() {
  if (!window_ready()) return std::nullopt;
  return take_mixed(window_samples_);
}

std::vector<float> AudioRingBuffer::take_all() {
  return take_mixed(std::max(mic_.queue.size(), system_.queue.size()));
}

AudioPipeline::AudioPipeline(VadProcessor vad, runtime::Receiver<AudioChunk> input_receiver,
                             AudioChunkSender transcription_sender, std::shared_ptr<RecordingState> recording_state,
                             std::uint32_t sample_rate)
    : vad_(std::move(vad)),
      ring_buffer_(sample_rate),
      input_receiver_(std::move(input_receiver)),
      transcription_sender_(std::move(transcription_sender)),
      recording_state_(std::move(recording_state)),
      sample_rate_(sample_rate) {
  pending_metrics_.reserve(kMetricsHandOver);
}

// Hands over the last metrics, too few for a full batch.
AudioPipeline::~AudioPipeline() { hand_over_metrics(); }

void AudioPipeline::hand_over_metrics() {
  if (pending_metrics_.empty()) return;
  metrics_batcher_.send_all(pending_metrics_);
  pending_metrics_.clear();
}

// The speech-detection engine is created before the pipeline, so a failure returns here with no
// pipeline built. The device names and kinds are used for the log only.
Result<AudioPipeline> AudioPipeline::create(runtime::Receiver<AudioChunk> input_receiver,
                                            AudioChunkSender transcription_sender,
                                            std::shared_ptr<RecordingState> recording_state, std::uint32_t sample_rate,
                                            std::string_view mic_name, AudioDeviceKind mic_kind,
                                            std::string_view system_name, AudioDeviceKind system_kind) {
  auto mic = kind_info(mic_kind);
  auto system = kind_info(system_kind);
  log::info(kPipelineTarget, "🎛️ AudioPipeline initializing with device characteristics:");
  log::info(kPipelineTarget, "   Mic: '{}' ({}) - Buffer: ({}ms, {}ms)", mic_name, mic.name, mic.short_ms, mic.long_ms);
  log::info(kPipelineTarget, "   System: '{}' ({}) - Buffer: ({}ms, {}ms)", system_name, system.name, system.short_ms,
            system.long_ms);
  auto vad = VadProcessor::create(sample_rate, kVadRedemptionMs);
  if (!vad) {
    log::error(kPipelineTarget, "Failed to create VAD processor: {}", vad.error());
    return Errf("SPEECH_ENGINE_INIT_FAILED: the speech-detection engine (onnxruntime) could not start: {}",
                vad.error());
  }
  AudioPipeline pipeline(std::move(*vad), std::move(input_receiver), std::move(transcription_sender),
                         std::move(recording_state), sample_rate);
  log::info(kPipelineTarget, "🔊 Ring buffer initialized: window={}ms ({} samples), max={}ms ({} samples)",
            AudioRingBuffer::kWindowMs, pipeline.ring_buffer_.window_samples(),
            AudioRingBuffer::kMaxQueueSeconds * 1000, pipeline.ring_buffer_.max_samples());
  return pipeline;
}

// The recording's copy is made before the samples are moved into the transcription chunk, and it
// is sent even when transcription refuses its own. The id advances only when transcription accepts
// a chunk, so the ids it receives have no gaps. Mixed audio is labelled Microphone.
void AudioPipeline::deliver(std::vector<float> samples) {
  AudioChunk chunk;
  chunk.timestamp = last_timestamp_;
  chunk.chunk_id = windows_sent_;
  chunk.sample_rate = sample_rate_;
  chunk.device_type = DeviceType::Microphone;
  std::optional<AudioChunk> copy;
  if (recording_sender_) {
    copy = chunk;
    copy->data = samples;
  }
  chunk.data = std::move(samples);
  if (transcription_sender_.send(std::move(chunk)))
    ++windows_sent_;
  else
    log::warn(kPipelineTarget, "Failed to send transcription audio: {}",
              runtime::to_string(runtime::RecvError::Closed));
  if (copy) recording_sender_->send(std::move(*copy));
}

void AudioPipeline::flush_remaining_audio() {
  log::info(kPipelineTarget, "Flushing remaining audio from pipeline (processed {} chunks)", chunks_received_);
  // Whole windows first, as they would have gone out; then the rest.
  const std::size_t window = ring_buffer_.window_samples();
  while (std::max(ring_buffer_.mic_len(), ring_buffer_.system_len()) > window) deliver(ring_buffer_.take(window));
  // A repeated flush with nothing queued ends here instead of delivering an empty chunk.
  if (ring_buffer_.mic_len() == 0 && ring_buffer_.system_len() == 0) return;
  deliver(ring_buffer_.take_all());
}

void AudioPipeline::queue_chunk(AudioChunk chunk) {
  if (is_flush_signal(chunk.chunk_id)) {
    log::info(kPipelineTarget, "📥 Received FLUSH signal #{} - flushing VAD processor", flush_number(chunk.chunk_id));
    flush_remaining_audio();
    return;
  }
  ++chunks_received_;
  // The remainder of a flush carries the time of the last audio received.
  last_timestamp_ = chunk.timestamp;
  pending_metrics_.push_back(ChunkMetrics::of(chunk, runtime::Clock::now()));
  if (pending_metrics_.size() >= kMetricsHandOver) hand_over_metrics();
  // The chunk's timestamp doubles as its arrival time, which the stall check compares between the
  // sources.
  ring_buffer_.push(chunk.device_type, chunk.data, chunk.silence_before, chunk.timestamp);
}

// The stream flags are read anew on each pass, since window_ready() decides by them whether a
// silent source is worth waiting for. One pass can deliver several windows when many chunks were
// queued.
void AudioPipeline::take_windows() {
  for (DeviceType type : {DeviceType::Microphone, DeviceType::System})
    ring_buffer_.set_has_stream(type, !recording_state_->stream_missing(type));
  while (auto window = ring_buffer_.take_window()) deliver(std::move(*window));
}

void AudioPipeline::handle_chunk(AudioChunk chunk) {
  queue_chunk(std::move(chunk));
  take_windows();
}

namespace {

// The input's wake test: the queues' lengths after the task's last pass plus
// what was queued since make a window without a wait (both hold one, or one
// does and the other source has no stream). Windows that wait for a stalled
// source are the receive timeout's.
class WindowWake final : public runtime::WakeTest<AudioChunk> {
 public:
  WindowWake(std::size_t window, std::shared_ptr<const RecordingState> state)
      : window_(window), state_(std::move(state)) {}

  // Only an estimate: silence_before is not counted, and samples that push() will drop as late
  // are. Waking too early costs one pass, because take_window() checks the real queues itself.
  bool queued(const AudioChunk& chunk) override {
    if (is_flush_signal(chunk.chunk_id))
      flush_ = true;
    else
      (chunk.device_type == DeviceType::Microphone ? queued_mic_ : queued_system_) += chunk.data.size();
    return ready();
  }
  bool ready() const override {
    if (flush_) return true;
    const std::size_t mic = mic_ + queued_mic_, system = system_ + queued_system_;
    if (mic >= window_ && system >= window_) return true;
    return (mic >= window_ && state_->stream_missing(DeviceType::System)) ||
           (system >= window_ && state_->stream_missing(DeviceType::Microphone));
  }
  void taken() override {
    // mic_ and system_ keep their old values until the task has handled the chunks and calls
    // set_lengths().
    queued_mic_ = queued_system_ = 0;
    flush_ = false;
  }
  // By the task, under the channel's lock, once it has handled what it took.
  void set_lengths(std::size_t mic, std::size_t system) {
    // The queued counts stay as they are: they belong to chunks that arrived while the task was
    // working and are not in the ring buffer yet.
    mic_ = mic;
    system_ = system;
  }

 private:
  std::size_t window_;
  std::shared_ptr<const RecordingState> state_;  // its flags are atomic
  std::size_t mic_ = 0, system_ = 0;
  std::size_t queued_mic_ = 0, queued_system_ = 0;
  bool flush_ = false;
};

}  // namespace

Status run_audio_pipeline(AudioPipeline pipeline, PipelineOptions options, std::stop_token stop) {
  log::info(kPipelineTarget,
            "VAD-driven audio pipeline started - segments sent in real-time based on speech detection");
  {
    // Moved into the block so that the pipeline is destroyed at its closing brace. `uninstall`,
    // declared later, is destroyed first.
    AudioPipeline owned = std::move(pipeline);
    owned.set_source_stall(options.source_stall);
    auto& input = owned.input_receiver();
    const AudioRingBuffer& ring = owned.ring_buffer();
    auto wake = std::make_shared<WindowWake>(ring.window_samples(), owned.recording_state());
    wake->set_lengths(ring.mic_len(), ring.system_len());
    input.set_wake_test(wake);
    // The test reads this task's ring buffer: it goes before the buffer does.
    struct Uninstall {
      runtime::Receiver<AudioChunk>& input;
      ~Uninstall() { input.set_wake_test(nullptr); }
    } uninstall{input};
    for (;;) {
      auto received = input.recv_all_until(runtime::Clock::now() + options.receive_timeout, stop);
      if (received) {
        for (AudioChunk& chunk : *received) owned.queue_chunk(std::move(chunk));
        owned.take_windows();
        // Replaces the lengths from before this pass. With stale ones the test would count windows
        // already delivered, or miss samples now waiting in the ring buffer.
        input.with_lock([&] { wake->set_lengths(ring.mic_len(), ring.system_len()); });
        continue;
      }
      // Takes the windows the wake test does not report: those held back for a stalled source or
      // released by the queue limit. Metrics go out here too, so a partial batch does not wait for
      // more audio.
      if (received.error() == runtime::RecvError::Timeout) {
        owned.hand_over_metrics();
        owned.take_windows();
        input.with_lock([&] { wake->set_lengths(ring.mic_len(), ring.system_len()); });
        continue;
      }
      break;  // closed and drained, or the runtime is shutting down
    }
    log::info(kPipelineTarget, "Audio pipeline: sender closed after processing {} chunks", owned.chunks_received());
    // Whatever is shorter than a window, or was still waiting for the other source, goes out
    // before the output channels close.
    owned.flush_remaining_audio();
    log::info(kPipelineTarget, "VAD-driven audio pipeline ended");
  }  // releasing the pipeline closes both output channels
  return {};
}

Status AudioPipelineManager::start(std::shared_ptr<RecordingState> recording_state,
                                   AudioChunkSender transcription_sender, std::uint32_t sample_rate,
                                   std::optional<AudioChunkSender> recording_sender, std::string_view mic_name,
                                   AudioDeviceKind mic_kind, std::string_view system_name,
                                   AudioDeviceKind system_kind) {
  log::info(kPipelineTarget, "🎙️ Starting pipeline with device info:");
  log::info(kPipelineTarget, "   Microphone: '{}' ({})", mic_name, kind_info(mic_kind).name);
  log::info(kPipelineTarget, "   System Audio: '{}' ({})", system_name, kind_info(system_kind).name);
  auto [input_tx, input_rx] = runtime::channel<AudioChunk>();
  // Has to come before recording_state is moved into create() below.
  recording_state->set_audio_sender(input_tx);
  auto pipeline = AudioPipeline::create(std::move(input_rx), std::move(transcription_sender),
                                        std::move(recording_state), sample_rate, mic_name, mic_kind, system_name,
                                        system_kind);
  // Returns before input_sender_ and pipeline_handle_ are set, so a failed start leaves both as
  // they were.
  if (!pipeline) return tl::unexpected(std::move(pipeline.error()));
  pipeline->set_recording_sender(std::move(recording_sender));
  // A copy for the task, which then holds no reference to the manager.
  auto options = options_;
  pipeline_handle_ = runtime::spawn([p = std::move(*pipeline), options](std::stop_token stop) mutable {
    return run_audio_pipeline(std::move(p), options, std::move(stop));
  });
  input_sender_ = std::move(input_tx);
  log::info(kPipelineTarget, "Audio pipeline manager started with mixed audio recording");
  return {};
}

// Blocks the caller for both pauses and gets no confirmation from the task. The three later
// signals pick up audio that arrived during the first pause; those that find the queues empty
// deliver nothing.
void AudioPipelineManager::force_flush() {
  log::info(kPipelineTarget, "🚀 Force flushing pipeline - processing ALL accumulated audio immediately");
  if (!input_sender_) return;
  if (!input_sender_->send(make_flush_signal(0))) {
    log::warn(kPipelineTarget, "Failed to send flush signal: {}", "the pipeline's input channel is closed");
    return;
  }
  log::info(kPipelineTarget, "📤 Sent flush signal to pipeline");
  std::this_thread::sleep_for(options_.flush_pause);
  for (std::uint64_t i = 0; i < 3; ++i) input_sender_->send(make_flush_signal(i));
  log::info(kPipelineTarget, "📤 Sent additional flush signals for reliability");
  std::this_thread::sleep_for(options_.flush_settle);
}

// The sender is dropped before the join because the task runs until its input is closed; joining
// while still holding it could wait forever. The join also covers the final flush, so the
// remaining audio has been sent on when this returns.
void AudioPipelineManager::stop() {
  input_sender_.reset();
  auto handle = take_pipeline_handle();
  if (!handle) return;
  if (auto ended = handle->join(); !ended) log::error(kPipelineTarget, "Pipeline task failed: {}", ended.error());
}

}  // namespace quorvel::audio
