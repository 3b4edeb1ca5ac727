// The mixing pipeline of one recording: one task receives the chunks of both
// capture streams, keeps each source in its own queue, cuts 600 ms windows,
// mixes them and hands each to the transcription and recording-saver
// channels. Flush signals on the input channel make it pass on what it holds.
//
//   AudioPipelineManager manager;
//   TRY(manager.start(state, transcription_tx, 48000, saver_tx, mic, mic_kind, sys, sys_kind));
//   // at the stop, after state->stop():
//   manager.force_flush();   // flush signals, with short pauses
//   manager.stop();          // closes the input, waits for the task's end
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/recording/batch_processor.h"
#include "audio/capture/processor.h"  // kPipelineSampleRate
#include "audio/device_detection.h"
#include "audio/recording/recording_state.h"
#include "audio/types.h"
#include "audio/vad.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/runtime_channel.h"

namespace quorvel::audio {

inline constexpr const char* kPipelineTarget = "app_lib::audio::pipeline";

// Flush signals use the eleven largest chunk ids; the flush number is the
// bitwise complement of the id (0 to 10).
inline constexpr std::uint64_t kFlushSignalCount = 11;
constexpr bool is_flush_signal(std::uint64_t chunk_id) {
  return chunk_id > std::numeric_limits<std::uint64_t>::max() - kFlushSignalCount;
}
constexpr std::uint64_t flush_number(std::uint64_t chunk_id) { return ~chunk_id; }
// The signal the recording stop sends: no samples, timestamp 0.0, 16000 Hz,
// Microphone. `number` must be below kFlushSignalCount.
AudioChunk make_flush_signal(std::uint64_t number);

// One source's samples, oldest first, in one contiguous block: taking from
// the front only moves a start index, and the block is compacted once that
// index passes `compact_at`.
class SampleQueue {
 public:
  explicit SampleQueue(std::size_t compact_at) : compact_at_(compact_at) {}

  std::size_t size() const { return samples_.size() - head_; }
  std::span<const float> front(std::size_t n) const { return {samples_.data() + head_, std::min(n, size())}; }
  void append(std::span<const float> samples);
  void drop_front(std::size_t n);

 private:
  std::vector<float> samples_;
  std::size_t head_ = 0;
  std::size_t compact_at_;
};

// Two sources delivering in real time seldom hold the same amount: padding
// the one a few milliseconds behind would put zeros into its speech and move
// the rest of it later. A window is therefore taken from both sources once
// both hold one; a source is padded only when it is behind the other by the
// stall bound while the other holds a window (a stalled stream, or one that
// never delivers, as in a recording with one device), and at a flush.
class AudioRingBuffer {
 public:
  static constexpr std::uint32_t kWindowMs = 600;
  static constexpr std::uint32_t kMaxWindows = 8;
  static constexpr std::chrono::milliseconds kDefaultSourceStall{250};

  // A stall bound above one window counts as one window, so that a source
  // without a stream never holds the other back beyond a window.
  explicit AudioRingBuffer(std::uint32_t sample_rate, std::chrono::milliseconds source_stall = kDefaultSourceStall);

  void set_source_stall(std::chrono::milliseconds source_stall);
  // Appends to the source's queue; an overfull queue loses its oldest samples.
  void push(DeviceType device_type, std::span<const float> samples);
  // Once window_ready: a window from each queue, a stalled source's share
  // zero-padded, mixed (the sample by sample sum, limited to exactly
  // -1.0 .. 1.0).
  std::optional<std::vector<float>> take_window();
  // Empties both queues, the shorter part zero-padded to the longer, mixed.
  std::vector<float> take_all();

  bool window_ready() const;
  // Whether a window would be ready with the queues holding these lengths.
  bool window_ready_at(std::size_t mic, std::size_t system) const;
  std::size_t mic_len() const { return mic_queue_.size(); }
  std::size_t system_len() const { return system_queue_.size(); }
  std::size_t window_samples() const { return window_samples_; }
  std::size_t max_samples() const { return max_samples_; }

 private:
  std::vector<float> take_mixed(std::size_t length);

  std::size_t window_samples_;
  std::size_t max_samples_;
  std::size_t stall_samples_ = 0;
  SampleQueue mic_queue_;
  SampleQueue system_queue_;
  std::uint32_t sample_rate_;
};

// The process-wide count of AudioRingBuffer::push calls.
std::uint64_t ring_buffer_push_count();

struct PipelineOptions {
  // Chunks waiting are taken (and measured) at least this often; a pause of
  // the input this long hands the measurements over.
  std::chrono::milliseconds receive_timeout{50};
  // force_flush: after the first flush signal, and after the three more.
  std::chrono::milliseconds flush_pause{20};
  std::chrono::milliseconds flush_settle{10};
  // How far (in audio) a source may fall behind the other before its share
  // of a window is padded with zeros.
  std::chrono::milliseconds source_stall = AudioRingBuffer::kDefaultSourceStall;
};

class AudioPipeline {
 public:
  // Fails with the SPEECH_ENGINE_INIT_FAILED text when the voice-activity
  // session cannot be created.
  static Result<AudioPipeline> create(runtime::Receiver<AudioChunk> input_receiver,
                                      AudioChunkSender transcription_sender,
                                      std::shared_ptr<RecordingState> recording_state, std::uint32_t sample_rate,
                                      std::string_view mic_name, AudioDeviceKind mic_kind,
                                      std::string_view system_name, AudioDeviceKind system_kind);

  AudioPipeline(AudioPipeline&&) noexcept = default;
  AudioPipeline& operator=(AudioPipeline&&) noexcept = default;
  // Hands the measurements still gathered to the batcher.
  ~AudioPipeline();

  void set_recording_sender(std::optional<AudioChunkSender> sender) { recording_sender_ = std::move(sender); }
  void set_source_stall(std::chrono::milliseconds source_stall) { ring_buffer_.set_source_stall(source_stall); }

  // Handles one received audio chunk or flush signal.
  void handle_chunk(AudioChunk chunk);
  void flush_remaining_audio();
  // Each chunk's measurement is taken when the task takes it and handed to the
  // batcher with the others of a batch at once: a hand-over per chunk would
  // wake the batcher's task for every chunk. A pause of the input hands over
  // what was gathered so far.
  void hand_over_metrics();

  std::uint64_t chunks_received() const { return chunks_received_; }
  std::shared_ptr<const BatchResults> metrics_results() const { return metrics_batcher_.results(); }
  std::uint64_t windows_sent() const { return windows_sent_; }
  runtime::Receiver<AudioChunk>& input_receiver() { return input_receiver_; }
  const AudioRingBuffer& ring_buffer() const { return ring_buffer_; }

 private:
  AudioPipeline(VadProcessor vad, runtime::Receiver<AudioChunk> input_receiver,
                AudioChunkSender transcription_sender, std::shared_ptr<RecordingState> recording_state,
                std::uint32_t sample_rate);
  void deliver(std::vector<float> samples);

  VadProcessor vad_;
  AudioRingBuffer ring_buffer_;
  AudioMetricsBatcher metrics_batcher_;
  std::vector<ChunkMetrics> pending_metrics_;
  runtime::Receiver<AudioChunk> input_receiver_;
  AudioChunkSender transcription_sender_;
  std::optional<AudioChunkSender> recording_sender_;
  std::shared_ptr<RecordingState> recording_state_;
  std::uint64_t chunks_received_ = 0;
  std::uint64_t windows_sent_ = 0;
  std::uint32_t sample_rate_;
  double last_timestamp_ = 0.0;
};

// The task body: ends once the input channel is closed and drained (or the
// runtime asks it to stop), passing on what the queues still hold; the
// pipeline, and with it both output senders, is released at the end.
// The capture streams deliver a chunk every 10 ms each, and a wake-up of the
// task per chunk cost more than the mixing: a send wakes the task only when
// the chunks queued complete a window (or bring a flush signal), and the
// task then takes every chunk queued at once, in order, so each window goes
// out as soon as it is complete, as it did with a wake-up per chunk.
Status run_audio_pipeline(AudioPipeline pipeline, PipelineOptions options = {}, std::stop_token stop = {});

class AudioPipelineManager {
 public:
  explicit AudioPipelineManager(PipelineOptions options = {}) : options_(options) {}

  Status start(std::shared_ptr<RecordingState> recording_state, AudioChunkSender transcription_sender,
               std::uint32_t sample_rate, std::optional<AudioChunkSender> recording_sender,
               std::string_view mic_name, AudioDeviceKind mic_kind, std::string_view system_name,
               AudioDeviceKind system_kind);

  // Sends flush signal 0, pauses, sends 0, 1 and 2, pauses. A closed input
  // channel is logged once and skips the rest.
  void force_flush();
  // Drops the manager's input sender and waits, without a bound, for the
  // pipeline task's end; once the state's sender is gone too this closes the
  // input, so the task ends. A task that failed is logged.
  void stop();

  // The manager's own input sender, for the stop sequence's flush signals.
  const std::optional<AudioChunkSender>& input_sender() const { return input_sender_; }
  std::optional<AudioChunkSender> take_input_sender() { return std::exchange(input_sender_, std::nullopt); }
  std::optional<runtime::JoinHandle<Status>> take_pipeline_handle() {
    return std::exchange(pipeline_handle_, std::nullopt);
  }

 private:
  PipelineOptions options_;
  std::optional<runtime::JoinHandle<Status>> pipeline_handle_;
  std::optional<AudioChunkSender> input_sender_;
};

}  // namespace quorvel::audio
