// The shared state of one recording: its open devices, the pipeline's input
// sender, start and pause times, error counters and flags.
//
//   auto state = RecordingState::create();
//   state->set_error_callback([app](AudioError e) { emit_recording_error(app, e); });
//   state->start();
//   state->set_audio_sender(tx);            // the pipeline's input channel
//   TRY(state->send_audio_chunk(chunk));    // from a capture thread
//
// Every operation may be called from any thread. Each locked field has a
// mutex of its own; where two are held the order is start_time before
// total_pause, start_time before pause_start, pause_start before
// total_pause. The error callback runs under its own lock on the reporting
// thread, so it must not call back into set_error_callback, report_error or
// cleanup.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/device_info.h"
#include "audio/recording/buffer_pool.h"
#include "base/result.h"
#include "base/runtime_channel.h"
#include "framework/app.h"
#include "records/audio_types.h"

namespace quorvel::audio {

inline constexpr const char* kRecordingStateTarget = "app_lib::audio::recording_state";

// A device shared by reference between the state, streams and the monitor.
using SharedDevice = std::shared_ptr<const AudioDeviceInfo>;
using AudioChunkSender = runtime::Sender<AudioChunk>;
using AudioErrorCallback = std::function<void(AudioError)>;
// How a recording that stopped itself at an error limit ended.
struct SelfStop {
  // What the page is told: "Recording stopped after ...".
  std::string reason;
  // The active time when it stopped, which is what its audio holds.
  double active_duration = 0.0;
};
using SelfStopCallback = std::function<void(const SelfStop&)>;
// The monotonic clock the state reads; tests drive their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The kind's name as log lines write it ("BufferOverflow").
std::string_view audio_error_name(AudioError error);

// Whole seconds plus nanoseconds / 1e9.
double duration_seconds(std::chrono::nanoseconds d);

class RecordingState {
 public:
  static constexpr std::uint32_t kMaxRecoverableErrors = 10;
  static constexpr std::uint32_t kMaxTotalErrors = 15;
  static constexpr std::size_t kPoolBuffers = 16;
  static constexpr std::size_t kPoolBufferSize = 48000;
  // The latest samples a pause took out of each source, kept so that a
  // source that delivered more during a pause than its length gets them back.
  static constexpr std::size_t kPauseReserveSamples = 48000;
  // Chunks that wait for the pipeline's sender: at most this many samples.
  static constexpr std::size_t kWaitingSamplesLimit = 30 * 48000;

  static std::shared_ptr<RecordingState> create(MonotonicClock clock = {});

  void start();
  void stop();
  Status pause();
  Status resume();
  // Hands a captured chunk on to the pipeline; never waits for it. Each
  // source is kept on the recording's timeline:
  //  - a stream's first chunk is preceded by silence for the time since the
  //    source's previous chunk (since the start for its first stream), so a
  //    source that opens late, or again after a reconnect, lines up;
  //  - each pause takes exactly its length out of each source: what arrives
  //    while paused, then what the source still owes after the resume; one
  //    that delivered more while paused gets its latest samples back (up to
  //    kPauseReserveSamples, zeros beyond). What a pause takes is success.
  // Until the pipeline's sender is set, chunks wait in order (up to
  // kWaitingSamplesLimit). Without a recording or once stopped it fails
  // with "Audio pipeline not ready - no sender available".
  Status send_audio_chunk(AudioChunk chunk);
  // Replaces (and so releases) the sender held before; chunks waiting for
  // one go to it first.
  void set_audio_sender(AudioChunkSender sender);

  // The recording has no capture stream of this kind: none was opened, or
  // it failed. The mix then no longer waits for that source.
  void set_stream_missing(DeviceType type, bool missing);
  bool stream_missing(DeviceType type) const;
  // Whether a chunk of this kind has come since start().
  bool has_audio_from(DeviceType type) const;
  // Called by capture with each buffer it is about to send, `captured` being
  // the buffer's length. The first one after start() (while not paused)
  // moves the start time to when that buffer began, never before start():
  // loading the speech engine, opening the streams and the sound server's
  // own start take up to seconds that no file holds, so the recording's
  // time counts from its first audio. Pauses taken before it are dropped.
  // Without any audio the time counts from start().
  void note_audio_captured(std::chrono::nanoseconds captured);

  SharedDevice get_microphone_device() const;
  SharedDevice get_system_device() const;
  void set_microphone_device(SharedDevice device);
  void set_system_device(SharedDevice device);
  std::optional<std::pair<SharedDevice, DeviceType>> get_reconnecting_device() const;
  void stop_reconnecting();

  void report_error(AudioError error);
  void set_error_callback(AudioErrorCallback callback);
  // Set by the first error limit that stopped the recording; cleared by
  // start() and cleanup().
  std::optional<SelfStop> self_stop() const;
  // Told once, on the reporting thread after the error callback, when an
  // error limit stops the recording (at once when one already has): the
  // owner then ends the recording as the user's stop does. The callback
  // must not call back into the state's error operations; cleanup() drops it.
  void set_self_stop_callback(SelfStopCallback callback);

  std::optional<double> get_recording_duration() const;
  double get_total_pause_duration() const;
  std::optional<double> get_current_pause_duration() const;
  // Elapsed minus finished and running pauses; may be negative, not clamped.
  std::optional<double> get_active_recording_duration() const;

  void cleanup();

  bool is_recording() const { return is_recording_.load(); }
  // Whether capture has delivered audio since start() (false once stopped).
  bool has_captured_audio() const { return is_recording_.load() && !awaiting_audio_.load(); }
  bool is_paused() const { return is_paused_.load(); }
  bool is_reconnecting() const { return is_reconnecting_.load(); }
  std::uint32_t error_count() const { return error_count_.load(); }
  std::uint32_t recoverable_error_count() const { return recoverable_error_count_.load(); }
  std::optional<AudioError> last_error() const;
  const AudioBufferPool& buffer_pool() const { return buffer_pool_; }

  explicit RecordingState(MonotonicClock clock);
  RecordingState(const RecordingState&) = delete;
  RecordingState& operator=(const RecordingState&) = delete;

 private:
  using Instant = std::chrono::steady_clock::time_point;
  Instant now() const { return clock_(); }
  void release_sender_and_devices();
  // An error limit was reached: stops, and keeps the first such end.
  void stop_itself(std::string reason);
  void tell_self_stop();

  MonotonicClock clock_;

  mutable std::mutex microphone_mutex_;
  SharedDevice microphone_device_;
  mutable std::mutex system_mutex_;
  SharedDevice system_device_;
  mutable std::mutex reconnecting_mutex_;
  std::optional<std::pair<SharedDevice, DeviceType>> reconnecting_device_;
  mutable std::mutex sender_mutex_;
  std::optional<AudioChunkSender> audio_sender_;
  AudioBufferPool buffer_pool_{kPoolBuffers, kPoolBufferSize};
  mutable std::mutex callback_mutex_;
  AudioErrorCallback error_callback_;
  mutable std::mutex start_mutex_;
  std::optional<Instant> start_time_;
  mutable std::mutex pause_start_mutex_;
  std::optional<Instant> pause_start_;
  mutable std::mutex total_pause_mutex_;
  std::chrono::nanoseconds total_pause_{0};
  // The total at start(), restored when the clock moves to the first audio.
  std::chrono::nanoseconds total_pause_at_start_{0};
  // The finished pauses' length in samples at the pipeline's rate.
  std::atomic<std::uint64_t> paused_samples_{0};

  // One source's place on the recording's timeline (send_audio_chunk).
  struct SourceGate {
    std::mutex mutex;
    double last_end = 0.0;  // recording time of the source's last chunk
    std::uint64_t taken = 0;  // samples (silence included) pauses took out
    std::vector<float> reserve;  // the latest taken, the last ones count
  };
  static std::size_t index(DeviceType type) { return type == DeviceType::Microphone ? 0 : 1; }
  void take_for_pause(SourceGate& gate, AudioChunk& chunk);
  Status forward(std::vector<AudioChunk> chunks);
  void reset_gates();
  std::array<SourceGate, 2> gates_;
  std::array<std::atomic<bool>, 2> stream_missing_{};
  std::array<std::atomic<bool>, 2> has_audio_{};
  // Under sender_mutex_: chunks waiting for the sender, and their samples.
  std::deque<AudioChunk> waiting_;
  std::size_t waiting_samples_ = 0;
  std::atomic<bool> awaiting_audio_{false};
  std::atomic<std::uint32_t> error_count_{0};
  std::atomic<std::uint32_t> recoverable_error_count_{0};
  std::atomic<bool> is_recording_{false};
  std::atomic<bool> is_paused_{false};
  std::atomic<bool> is_reconnecting_{false};
  mutable std::mutex last_error_mutex_;
  std::optional<AudioError> last_error_;
  mutable std::mutex self_stop_mutex_;
  std::optional<SelfStop> self_stop_;
  SelfStopCallback self_stop_callback_;
  bool self_stop_told_ = false;
};

// The error callback recording starts register: emits "recording-error" with
// the kind's message as a JSON string; a failed emit is ignored.
void emit_recording_error(const framework::AppHandle& app, AudioError error);
// The same event for a failure that is no AudioError (the saving of audio).
void emit_recording_error(const framework::AppHandle& app, std::string_view text);

}  // namespace quorvel::audio
