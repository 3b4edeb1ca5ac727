#include "audio/recording/recording_state.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/log.h"
#include "json/value.h"
#include "json/writer.h"

namespace quorvel::audio {
namespace {}  // namespace

std::string_view audio_error_name(AudioError error) {
  switch (error) {
    case AudioError::DeviceDisconnected: return "DeviceDisconnected";
    case AudioError::StreamFailed: return "StreamFailed";
    case AudioError::ProcessingFailed: return "ProcessingFailed";
    case AudioError::TranscriptionFailed: return "TranscriptionFailed";
    case AudioError::ChannelClosed: return "ChannelClosed";
    case AudioError::InitializationFailed: return "InitializationFailed";
    case AudioError::ConfigurationError: return "ConfigurationError";
    case AudioError::PermissionDenied: return "PermissionDenied";
    case AudioError::BufferOverflow: return "BufferOverflow";
    case AudioError::SampleRateUnsupported: return "SampleRateUnsupported";
  }
  return "";
}

double duration_seconds(std::chrono::nanoseconds d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

RecordingState::RecordingState(MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {}

std::shared_ptr<RecordingState> RecordingState::create(MonotonicClock clock) {
  return std::make_shared<RecordingState>(std::move(clock));
}

void RecordingState::start() {
  reset_gates();
  for (auto& seen : has_audio_) seen = false;
  is_recording_ = true;
  {
    std::lock_guard lock(start_mutex_);
    start_time_ = now();
    std::lock_guard total(total_pause_mutex_);
    total_pause_at_start_ = total_pause_;
    awaiting_audio_ = true;
  }
  error_count_ = 0;
  recoverable_error_count_ = 0;
  {
    std::lock_guard lock(self_stop_mutex_);
    self_stop_.reset();
    self_stop_told_ = false;
  }
  std::lock_guard lock(last_error_mutex_);
  last_error_.reset();
}

void RecordingState::stop() {
  is_recording_ = false;
  awaiting_audio_ = false;
  is_paused_ = false;
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_.reset();
  }
  release_sender_and_devices();
  log::info(kRecordingStateTarget, "Recording stopped, device references cleared");
}

void RecordingState::release_sender_and_devices() {
  // Released outside the lock: dropping the last sender wakes the pipeline.
  std::optional<AudioChunkSender> sender;
  std::deque<AudioChunk> waiting;
  {
    std::lock_guard lock(sender_mutex_);
    sender.swap(audio_sender_);
    waiting.swap(waiting_);
    waiting_samples_ = 0;
  }
  sender.reset();
  {
    std::lock_guard lock(microphone_mutex_);
    microphone_device_.reset();
  }
  {
    std::lock_guard lock(system_mutex_);
    system_device_.reset();
  }
  {
    std::lock_guard lock(reconnecting_mutex_);
    reconnecting_device_.reset();
  }
}

Status RecordingState::pause() {
  if (!is_recording_) return Err("Cannot pause when not recording");
  if (is_paused_) return Err("Recording is already paused");
  is_paused_ = true;
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_ = now();
  }
  log::info(kRecordingStateTarget, "Recording paused");
  return Ok();
}

Status RecordingState::resume() {
  if (!is_recording_) return Err("Cannot resume when not recording");
  if (!is_paused_) return Err("Recording is not paused");
  {
    std::lock_guard lock(pause_start_mutex_);
    if (auto began = std::exchange(pause_start_, std::nullopt)) {
      auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - *began);
      {
        std::lock_guard total(total_pause_mutex_);
        total_pause_ += length;
      }
      // Before the flag: a chunk that sees the pause over sees its length.
      paused_samples_ += static_cast<std::uint64_t>(
          std::llround(static_cast<double>(length.count()) * kPipelineSampleRate / 1e9));
      log::info(kRecordingStateTarget, "Recording resumed after pause of {:.2f}s", duration_seconds(length));
    }
  }
  is_paused_ = false;
  return Ok();
}

void RecordingState::reset_gates() {
  paused_samples_ = 0;
  for (auto& gate : gates_) {
    std::lock_guard lock(gate.mutex);
    gate.last_end = 0.0;
    gate.taken = 0;
    gate.reserve = {};
  }
}

void RecordingState::take_for_pause(SourceGate& gate, AudioChunk& chunk) {
  gate.taken += chunk.silence_before + chunk.data.size();
  auto& reserve = gate.reserve;
  const std::size_t zeros = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.silence_before, kPauseReserveSamples));
  reserve.insert(reserve.end(), zeros, 0.0f);
  reserve.insert(reserve.end(), chunk.data.begin(), chunk.data.end());
  // Trimmed now and then rather than per chunk: only the last ones count.
  if (reserve.size() > 2 * kPauseReserveSamples)
    reserve.erase(reserve.begin(), reserve.end() - static_cast<std::ptrdiff_t>(kPauseReserveSamples));
}

Status RecordingState::send_audio_chunk(AudioChunk chunk) {
  SourceGate& gate = gates_[index(chunk.device_type)];
  std::vector<AudioChunk> out;
  {
    std::lock_guard lock(gate.mutex);
    const double rate = chunk.sample_rate ? chunk.sample_rate : kPipelineSampleRate;
    if (chunk.starts_stream) {
      const double began = chunk.timestamp - static_cast<double>(chunk.data.size()) / rate;
      if (began > gate.last_end)
        chunk.silence_before += static_cast<std::uint64_t>(std::llround((began - gate.last_end) * rate));
    }
    gate.last_end = std::max(gate.last_end, chunk.timestamp);
    has_audio_[index(chunk.device_type)] = true;
    if (is_paused_) {
      take_for_pause(gate, chunk);
      return Ok();
    }
    const std::uint64_t owed = paused_samples_.load();
    if (gate.taken < owed) {
      const std::uint64_t take = std::min(owed - gate.taken, chunk.silence_before + chunk.data.size());
      const std::uint64_t from_silence = std::min(take, chunk.silence_before);
      chunk.silence_before -= from_silence;
      chunk.data.erase(chunk.data.begin(), chunk.data.begin() + static_cast<std::ptrdiff_t>(take - from_silence));
      gate.taken += take;
      if (chunk.silence_before == 0 && chunk.data.empty()) return Ok();
    } else if (gate.taken > owed) {
      // The latest of what was taken beyond the pauses' length comes back.
      const std::uint64_t excess = gate.taken - owed;
      const std::size_t back = static_cast<std::size_t>(std::min<std::uint64_t>(excess, gate.reserve.size()));
      AudioChunk restored;
      restored.timestamp = chunk.timestamp;
      restored.chunk_id = chunk.chunk_id;
      restored.sample_rate = chunk.sample_rate;
      restored.device_type = chunk.device_type;
      restored.silence_before = excess - back;
      restored.data.assign(gate.reserve.end() - static_cast<std::ptrdiff_t>(back), gate.reserve.end());
      out.push_back(std::move(restored));
      gate.taken = owed;
    }
    if (gate.taken == owed) gate.reserve = {};
  }
  out.push_back(std::move(chunk));
  return forward(std::move(out));
}

Status RecordingState::forward(std::vector<AudioChunk> chunks) {
  std::lock_guard lock(sender_mutex_);
  if (!audio_sender_) {
    if (!is_recording_) return Err("Audio pipeline not ready - no sender available");
    // The streams open before the pipeline is ready: what they capture waits.
    for (auto& chunk : chunks) {
      if (waiting_samples_ + chunk.data.size() > kWaitingSamplesLimit)
        return Err("Audio pipeline not ready - no sender available");
      waiting_samples_ += chunk.data.size();
      waiting_.push_back(std::move(chunk));
    }
    return Ok();
  }
  for (auto& chunk : chunks)
    if (!audio_sender_->send(std::move(chunk))) return Err("Failed to send audio chunk");
  return Ok();
}

void RecordingState::set_stream_missing(DeviceType type, bool missing) { stream_missing_[index(type)] = missing; }

bool RecordingState::stream_missing(DeviceType type) const { return stream_missing_[index(type)].load(); }

bool RecordingState::has_audio_from(DeviceType type) const { return has_audio_[index(type)].load(); }

void RecordingState::note_audio_captured(std::chrono::nanoseconds captured) {
  if (!awaiting_audio_.load(std::memory_order_relaxed) || is_paused_) return;
  std::lock_guard lock(start_mutex_);
  if (!awaiting_audio_.exchange(false) || !start_time_) return;
  const Instant began = std::max(*start_time_, now() - captured);
  log::info(kRecordingStateTarget, "First audio captured {:.3f}s after the start; the recording's time counts from it",
            duration_seconds(began - *start_time_));
  start_time_ = began;
  std::lock_guard total(total_pause_mutex_);
  total_pause_ = total_pause_at_start_;
  // What pauses took before it is not the recording's either.
  reset_gates();
}

void RecordingState::set_audio_sender(AudioChunkSender sender) {
  std::optional<AudioChunkSender> previous(std::move(sender));
  {
    std::lock_guard lock(sender_mutex_);
    previous.swap(audio_sender_);
    while (audio_sender_ && !waiting_.empty()) {
      audio_sender_->send(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    waiting_samples_ = 0;
  }
}

SharedDevice RecordingState::get_microphone_device() const {
  std::lock_guard lock(microphone_mutex_);
  return microphone_device_;
}

SharedDevice RecordingState::get_system_device() const {
  std::lock_guard lock(system_mutex_);
  return system_device_;
}

void RecordingState::set_microphone_device(SharedDevice device) {
  std::lock_guard lock(microphone_mutex_);
  microphone_device_ = std::move(device);
}

void RecordingState::set_system_device(SharedDevice device) {
  std::lock_guard lock(system_mutex_);
  system_device_ = std::move(device);
}

std::optional<std::pair<SharedDevice, DeviceType>> RecordingState::get_reconnecting_device() const {
  std::lock_guard lock(reconnecting_mutex_);
  return reconnecting_device_;
}

void RecordingState::stop_reconnecting() {
  is_reconnecting_ = false;
  {
    std::lock_guard lock(reconnecting_mutex_);
    reconnecting_device_.reset();
  }
  log::info(kRecordingStateTarget, "Stopped reconnection attempt");
}

void RecordingState::report_error(AudioError error) {
  const std::uint32_t total = ++error_count_;
  if (is_recoverable(error)) {
    const std::uint32_t recoverable = ++recoverable_error_count_;
    log::warn(kRecordingStateTarget, "Recoverable audio error ({}): {}", recoverable, audio_error_name(error));
    if (recoverable >= kMaxRecoverableErrors) {
      log::error(kRecordingStateTarget, "Too many recoverable errors ({}), stopping recording", recoverable);
      stop_itself(quorvel::format("Recording stopped after too many audio errors ({}); the last: {}", recoverable,
                                  message(error)));
    }
  } else {
    log::error(kRecordingStateTarget, "Non-recoverable audio error: {}", audio_error_name(error));
    stop_itself(quorvel::format("Recording stopped after an audio error: {}", message(error)));
  }
  {
    std::lock_guard lock(last_error_mutex_);
    last_error_ = error;
  }
  {
    std::lock_guard lock(callback_mutex_);
    if (error_callback_) error_callback_(error);
  }
  if (total >= kMaxTotalErrors) {
    log::error(kRecordingStateTarget, "Too many total audio errors ({}), stopping recording", total);
    stop_itself(quorvel::format("Recording stopped after too many audio errors ({}); the last: {}", total,
                                message(error)));
  }
  tell_self_stop();
}

void RecordingState::stop_itself(std::string reason) {
  // Before the stop, which ends a running pause without counting it.
  const double active = get_active_recording_duration().value_or(0.0);
  stop();
  std::lock_guard lock(self_stop_mutex_);
  if (!self_stop_) self_stop_ = SelfStop{std::move(reason), active};
}

void RecordingState::tell_self_stop() {
  SelfStopCallback callback;
  SelfStop stopped;
  {
    std::lock_guard lock(self_stop_mutex_);
    if (!self_stop_ || !self_stop_callback_ || self_stop_told_) return;
    self_stop_told_ = true;
    callback = self_stop_callback_;
    stopped = *self_stop_;
  }
  callback(stopped);
}

std::optional<SelfStop> RecordingState::self_stop() const {
  std::lock_guard lock(self_stop_mutex_);
  return self_stop_;
}

void RecordingState::set_self_stop_callback(SelfStopCallback callback) {
  {
    std::lock_guard lock(self_stop_mutex_);
    self_stop_callback_ = std::move(callback);
  }
  tell_self_stop();
}

void RecordingState::set_error_callback(AudioErrorCallback callback) {
  std::lock_guard lock(callback_mutex_);
  error_callback_ = std::move(callback);
}

std::optional<AudioError> RecordingState::last_error() const {
  std::lock_guard lock(last_error_mutex_);
  return last_error_;
}

std::optional<double> RecordingState::get_recording_duration() const {
  std::lock_guard lock(start_mutex_);
  if (!start_time_) return std::nullopt;
  return duration_seconds(now() - *start_time_);
}

double RecordingState::get_total_pause_duration() const {
  std::lock_guard lock(total_pause_mutex_);
  return duration_seconds(total_pause_);
}

std::optional<double> RecordingState::get_current_pause_duration() const {
  if (!is_paused_) return std::nullopt;
  std::lock_guard lock(pause_start_mutex_);
  if (!pause_start_) return std::nullopt;
  return duration_seconds(now() - *pause_start_);
}

std::optional<double> RecordingState::get_active_recording_duration() const {
  std::lock_guard lock(start_mutex_);
  if (!start_time_) return std::nullopt;
  const Instant at = now();
  const double elapsed = duration_seconds(at - *start_time_);
  const double total = get_total_pause_duration();
  double running = 0.0;
  if (is_paused_) {
    std::lock_guard pause(pause_start_mutex_);
    if (pause_start_) running = duration_seconds(now() - *pause_start_);
  }
  return elapsed - total - running;
}

void RecordingState::cleanup() {
  stop();
  stop_reconnecting();
  // A device or sender set by another thread since the stop goes too.
  release_sender_and_devices();
  {
    std::lock_guard lock(last_error_mutex_);
    last_error_.reset();
  }
  AudioErrorCallback callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback.swap(error_callback_);
  }
  callback = nullptr;
  SelfStopCallback on_self_stop;
  {
    std::lock_guard lock(self_stop_mutex_);
    on_self_stop.swap(self_stop_callback_);
    self_stop_.reset();
  }
  on_self_stop = nullptr;
  {
    std::lock_guard lock(start_mutex_);
    start_time_.reset();
  }
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_.reset();
  }
  {
    std::lock_guard lock(total_pause_mutex_);
    total_pause_ = std::chrono::nanoseconds{0};
    total_pause_at_start_ = std::chrono::nanoseconds{0};
  }
  error_count_ = 0;
  recoverable_error_count_ = 0;
  buffer_pool_.clear();
}

void emit_recording_error(const framework::AppHandle& app, AudioError error) { emit_recording_error(app, message(error)); }

void emit_recording_error(const framework::AppHandle& app, std::string_view text) {
  (void)app.emit("recording-error", json::to_text(json::Value(std::string(text))));
}

}  // namespace quorvel::audio
