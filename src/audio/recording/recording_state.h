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
// mutex of its own; where two are held the order is the timeline before
// the rest, start_time before total_pause, start_time before pause_start,
// pause_start before total_pause. The error callback runs under its own
// lock on the reporting thread, so it must not call back into
// set_error_callback, report_error or cleanup.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "audio/recording/source_timeline.h"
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
  // The first audio of one stream waits at most this long for the other
  // stream's before the recording's time origin is settled without it.
  static constexpr std::chrono::milliseconds kOriginWait{1000};
  // Chunks that wait for the pipeline's sender: at most this many samples.
  static constexpr std::size_t kWaitingSamplesLimit = 30 * 48000;
  // A stop waits at most this long for the streams' audio of its instant:
  // a sound server sends a capture stream's audio a fragment (40 ms here)
  // and its latency after it was captured.
  static constexpr std::chrono::milliseconds kEndWait{500};

  static std::shared_ptr<RecordingState> create(MonotonicClock clock = {});

  void start();
  // Ends both sources at this instant: waits (up to `bound`, on the steady
  // clock) until each running stream has delivered what it captured by
  // now, and has stop() cut both there. Not on a stream's own thread; a
  // no-op without a settled recording or while paused.
  void end_here(std::chrono::milliseconds bound = kEndWait);
  void stop();
  Status pause();
  Status resume();
  // Hands a captured chunk on to the pipeline; never waits for it. Both
  // sources are kept on one timeline (SourceTimeline), whose positions count
  // from the recording's time origin:
  //  - a stream's first chunk goes where its `captured_at` says (its arrival
  //    less its length without one), with silence for the time since the
  //    source's previous audio; each later chunk follows on;
  //  - the origin is where the earlier of the streams' first audio was
  //    captured (the later one's goes after silence for its gap, so no
  //    delivered sample is dropped), never before start(): loading the
  //    speech engine, opening the streams and the sound server's own
  //    start take up to seconds that no file holds. Until every stream
  //    has delivered (at most kOriginWait after the first) the chunks wait,
  //    so that a stream whose first chunk comes later than the other's but
  //    was captured earlier still sets the origin;
  //  - audio is handed on once its time has come, so a pause (from its
  //    start to its resume) takes exactly its span out of each source, and
  //    what a monitor delivers before its sink plays it waits meanwhile.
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
  // Whether the time origin is settled by audio since start() (false once
  // stopped).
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

  // The timeline, under timeline_mutex_, which is taken before the locks of
  // start_time, pause_start, total_pause and the sender.
  static std::size_t index(DeviceType type) { return type == DeviceType::Microphone ? 0 : 1; }
  bool origin_due(Instant at) const;
  // Places what waited and hands it on.
  Status settle_origin(Instant at);
  void place(AudioChunk chunk, Instant origin);
  // Forwards what is due of both sources, less what the pauses take.
  Status hand_over(Instant at, bool everything = false);
  Status forward(std::vector<AudioChunk> chunks);
  std::optional<Instant> settled_origin() const;
  static std::int64_t timeline_position(Instant at, Instant origin);
  void reset_timeline();
  std::mutex timeline_mutex_;
  std::array<SourceTimeline, 2> timelines_;
  std::array<std::uint64_t, 2> handed_over_{};  // chunks, numbering those sent
  std::array<bool, 2> kept_{};                  // whether the source's audio has been kept
  // Chunks that came before the origin was settled, in order.
  std::vector<AudioChunk> unplaced_;
  std::size_t unplaced_samples_ = 0;
  std::optional<Instant> first_arrival_;
  // The pauses since the origin; the last one's end is open while it runs.
  // A source that had handed on audio for a place past the pause's start
  // (a monitor has its sink's audio before the sink plays it) loses the
  // pause's span from where it had got to instead.
  struct Pause {
    Instant from;
    std::optional<Instant> to;
    std::array<std::int64_t, 2> later{};
  };
  std::vector<Pause> pauses_;
  // Where end_here() ends the sources: nothing after it goes on while the
  // streams catch up, and a stop hands on as far as both got, from there.
  std::optional<std::int64_t> end_;
  std::condition_variable delivered_;
  bool reached_end() const;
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
