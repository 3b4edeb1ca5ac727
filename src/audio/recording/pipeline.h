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
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/capture/processor.h"  // kPipelineSampleRate
#include "audio/device_detection.h"
#include "audio/recording/batch_processor.h"
#include "audio/recording/recording_state.h"
#include "audio/vad.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/runtime_channel.h"
#include "records/audio_types.h"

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

// One source's samples, oldest first, in one contiguous block, with runs of
// silence kept as counts (a dropped stretch or a reconnect's gap can be
// minutes long): taking from the front only moves a start index, and the
// block is compacted once that index passes `compact_at`.
class SampleQueue {
 public:
  explicit SampleQueue(std::size_t compact_at) : compact_at_(compact_at) {}

  // Samples and silence.
  std::size_t size() const { return size_; }
  void append(std::span<const float> samples);
  void append_silence(std::size_t n);
  // Adds the first `out.size()` (at most size()) to `out`, silence adding
  // nothing, and takes them out.
  void take_adding_to(std::span<float> out);

 private:
  struct Silence {
    std::size_t before;  // the sample (counted since the queue began) it precedes
    std::size_t length;
  };
  std::vector<float> samples_;
  std::size_t head_ = 0;
  std::size_t appended_ = 0;  // samples ever appended
  std::size_t size_ = 0;
  std::deque<Silence> silences_;
  std::size_t compact_at_;
};

// The mix of the two sources' timelines. Each source's samples are queued in
// order, silence included (a chunk's silence_before), and windows are cut
// from both at the same place:
//  - once both queues hold a window;
//  - once one does and the other has no stream, has stalled (its stream has
//    delivered nothing for the stall bound while the other one delivered
//    without a break), or the first holds kMaxQueueSeconds: the other's
//    share is then silence, which it owes;
//  - at a flush, everything, the shorter padded.
// Audio that comes late is therefore mixed where it belongs; only what a
// source delivers for a place already mixed with the silence it owed is
// dropped. The stall counts from when the other stream delivers again after
// a break: a program that was held still hands over both streams' backlogs
// one after the other, and the second is not a stalled device.
class AudioRingBuffer {
 public:
  static constexpr std::uint32_t kWindowMs = 600;
  static constexpr std::uint32_t kMaxQueueSeconds = 60;
  // A source's scheduling on a loaded desktop can keep it a few hundred
  // milliseconds behind the other; 2 s is well beyond that, and all a real
  // stall costs is that much delay of the live transcript.
  static constexpr std::chrono::milliseconds kDefaultSourceStall{2000};

  explicit AudioRingBuffer(std::uint32_t sample_rate, std::chrono::milliseconds source_stall = kDefaultSourceStall);

  void set_source_stall(std::chrono::milliseconds source_stall);
  // Sets whether the recording has a stream of this kind (default: yes).
  void set_has_stream(DeviceType device_type, bool has_stream);
  // Queues a chunk's silence and samples; `arrived` is its recording time.
  void push(DeviceType device_type, std::span<const float> samples, std::uint64_t silence_before = 0,
            std::optional<double> arrived = std::nullopt);
  // Once window_ready: a window from each queue, a share that falls short
  // silence, mixed (the sample by sample sum, limited to exactly -1.0 .. 1.0).
  std::optional<std::vector<float>> take_window();
  // Empties both queues, the shorter part zero-padded to the longer, mixed.
  std::vector<float> take_all();
  // `length` from both queues, a share that falls short silence, mixed.
  std::vector<float> take(std::size_t length) { return take_mixed(length); }

  bool window_ready() const;
  bool stalled(DeviceType device_type) const;
  std::size_t mic_len() const { return source(DeviceType::Microphone).queue.size(); }
  std::size_t system_len() const { return source(DeviceType::System).queue.size(); }
  std::size_t window_samples() const { return window_samples_; }
  std::size_t max_samples() const { return max_samples_; }
  // Samples the source delivered too late for a place already mixed.
  std::uint64_t dropped_late(DeviceType device_type) const { return source(device_type).dropped_late; }

 private:
  struct Source {
    explicit Source(std::size_t compact_at) : queue(compact_at) {}
    SampleQueue queue;
    bool has_stream = true;
    std::optional<double> last_arrival;
    double live_since = 0.0;  // when its current run of deliveries began
    std::uint64_t owed = 0;   // silence mixed in its place, not yet delivered
    std::uint64_t dropped_late = 0;
  };
  Source& source(DeviceType t) { return t == DeviceType::Microphone ? mic_ : system_; }
  const Source& source(DeviceType t) const { return t == DeviceType::Microphone ? mic_ : system_; }
  std::vector<float> take_mixed(std::size_t length);

  std::size_t window_samples_;
  std::size_t max_samples_;
  double stall_seconds_ = 0.0;
  Source mic_;
  Source system_;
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
  // How long a source's stream may deliver nothing while the other one
  // delivers before the mix goes on without it.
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

  // Handles one received audio chunk or flush signal: queue_chunk, then
  // take_windows.
  void handle_chunk(AudioChunk chunk);
  // Queues a chunk (a flush signal passes on what is queued). The task queues
  // every chunk it took before it takes windows: a backlog that came in one
  // batch is mixed with the other source's part of the same batch.
  void queue_chunk(AudioChunk chunk);
  // Sends every window the queues make now.
  void take_windows();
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
  const std::shared_ptr<RecordingState>& recording_state() const { return recording_state_; }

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
// The capture streams deliver a chunk every fragment each, and a wake-up of
// the task per chunk cost more than the mixing: a send wakes the task only
// when the chunks queued complete a window (or bring a flush signal), and
// the task then takes every chunk queued at once, in order, so each window
// goes out as soon as it is complete. Windows that wait for a stalled source
// are taken at the receive timeout's passes.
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
