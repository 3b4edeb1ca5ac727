/*
 * Puts the chunks of two capture streams on one sample timeline, takes the pauses out and sends
 * the result to the pipeline, while also keeping the recording's clock and its error limits. A
 * chunk enters at send_audio_chunk and waits in unplaced_ until settle_origin fixes time zero;
 * then place positions it, hand_over takes out what is due and forward sends it or queues it for a
 * later sender. That whole path runs under timeline_mutex_. start() has to come before the first
 * chunk, and end_here() before stop() where both sources should end at the same instant. Errors go
 * from report_error through stop_itself, which stops the recording, to tell_self_stop.
 */
#include "audio/recording/recording_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/audio_processing.h"
#include "base/format.h"
#include "base/log.h"
#include "json/value.h"
#include "json/writer.h"

namespace quorvel::audio {

// A value without a case here gives an empty string.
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

// Splitting off the whole seconds keeps them exact: 1,500,000,000 ns gives 1 and a rest of
// 500,000,000, so 1.5. The cast truncates toward zero, so a negative duration splits into two
// negative parts and still adds up.
double duration_seconds(std::chrono::nanoseconds d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// An empty function selects the steady clock, so now() can call clock_ without a check.
RecordingState::RecordingState(MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {}

std::shared_ptr<RecordingState> RecordingState::create(MonotonicClock clock) {
  return std::make_shared<RecordingState>(std::move(clock));
}

void RecordingState::start() {
  {
    std::lock_guard lock(timeline_mutex_);
    reset_timeline();
  }
  for (auto& seen : has_audio_) seen = false;
  {
    // This start time is provisional: settle_origin moves it to the first audio. It is written
    // together with awaiting_audio_ under one lock because settled_origin reads the two as a pair.
    std::lock_guard lock(start_mutex_);
    start_time_ = now();
    std::lock_guard total(total_pause_mutex_);
    total_pause_at_start_ = total_pause_;
    awaiting_audio_ = true;
  }
  // Raised only after the timeline and the start time are reset, since send_audio_chunk refuses
  // chunks until it sees this flag.
  is_recording_ = true;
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

// The wait releases timeline_mutex_, which lets the capture threads bring their chunks in through
// send_audio_chunk; each one placed wakes this thread to test reached_end again.
void RecordingState::end_here(std::chrono::milliseconds bound) {
  std::unique_lock lock(timeline_mutex_);
  if (!is_recording_ || is_paused_) return;
  const auto origin = settled_origin();
  if (!origin) return;
  // Once end_ is set, hand_over passes nothing beyond it until stop() makes the final cut.
  end_ = timeline_position(now(), *origin);
  const auto started = std::chrono::steady_clock::now();
  // A timeout is only logged. end_ stays set, so stop() still cuts there with whatever has
  // arrived.
  if (!delivered_.wait_for(lock, bound, [&] { return reached_end(); }))
    log::info(kRecordingStateTarget, "The streams' audio up to the stop did not all come within {} ms", bound.count());
  log::debug(kRecordingStateTarget, "The stop waited {:.3f}s for the streams' audio",
             duration_seconds(std::chrono::steady_clock::now() - started));
}

// Needs timeline_mutex_ held and end_ set. A missing stream, or one that has not delivered a
// chunk, counts as finished; otherwise it would hold the stop for the full bound.
bool RecordingState::reached_end() const {
  for (DeviceType type : {DeviceType::Microphone, DeviceType::System}) {
    const std::size_t source = index(type);
    if (!stream_missing(type) && has_audio_[source] && timelines_[source].end() < *end_) return false;
  }
  return true;
}

void RecordingState::stop() {
  // Cleared before the timeline lock is taken: a chunk already inside finishes first, and any
  // later one is refused, so the final hand-over below is not followed by more audio.
  is_recording_ = false;
  {
    // Audio still waiting (for the other stream's first, or for its time)
    // goes to the pipeline before its sender goes.
    std::lock_guard lock(timeline_mutex_);
    // A recording stopped within the origin wait still has its audio in unplaced_. Settling now
    // places it; without that, hand_over would find no origin and pass nothing on.
    if (awaiting_audio_ && !unplaced_.empty()) (void)settle_origin(now());
    (void)hand_over(now(), /*everything=*/true);
  }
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
    // Chunks still queued for want of a sender are discarded with the local deque, and the count
    // returns to zero so the next recording has the full allowance.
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

// The pause is recorded as a span with an open end; the audio itself is cut later, in hand_over.
Status RecordingState::pause() {
  if (!is_recording_) return Err("Cannot pause when not recording");
  if (is_paused_) return Err("Recording is already paused");
  is_paused_ = true;
  Instant at;
  {
    // Audio is handed on only up to the present, so nothing of the pause's
    // span has gone before this.
    std::lock_guard lock(timeline_mutex_);
    // Read under the timeline lock, as hand_over's callers do, so no hand-over can fall between
    // this instant and the recording of the pause.
    at = now();
    Pause pause{at, std::nullopt, {}};
    if (auto origin = settled_origin()) {
      const std::int64_t from = timeline_position(at, *origin);
      // A source may already have been taken past the pause's start. With the pause at position
      // 48000 and the source taken to 50400, later is 2400, and both ends of its cut move by that
      // much, so it still loses exactly the pause's length.
      for (std::size_t source = 0; source < 2; ++source)
        pause.later[source] = std::max<std::int64_t>(0, timelines_[source].taken_to() - from);
    }
    pauses_.push_back(pause);
  }
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_ = at;
  }
  log::info(kRecordingStateTarget, "Recording paused");
  return Ok();
}

Status RecordingState::resume() {
  if (!is_recording_) return Err("Cannot resume when not recording");
  if (!is_paused_) return Err("Recording is not paused");
  Instant at;
  {
    std::lock_guard lock(timeline_mutex_);
    at = now();
    // Closing the span gives the cut its end, so hand_over can pass on audio from after the pause.
    if (!pauses_.empty() && !pauses_.back().to) pauses_.back().to = at;
  }
  {
    std::lock_guard lock(pause_start_mutex_);
    // The exchange empties pause_start_ under its lock, so one pause cannot be added to the total
    // twice.
    if (auto began = std::exchange(pause_start_, std::nullopt)) {
      auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(at - *began);
      {
        std::lock_guard total(total_pause_mutex_);
        total_pause_ += length;
      }
      log::info(kRecordingStateTarget, "Recording resumed after pause of {:.2f}s", duration_seconds(length));
    }
  }
  // Cleared last. While audio is awaited, settle_origin restores the pause total once the flag is
  // down; this pause must have been added before that, or it would be subtracted from time that
  // does not contain it.
  is_paused_ = false;
  return Ok();
}

// The caller holds timeline_mutex_. Clearing end_ matters as much as clearing the audio: an old
// end would cap the next recording at the previous stop.
void RecordingState::reset_timeline() {
  timelines_ = {};
  handed_over_ = {};
  kept_ = {};
  unplaced_.clear();
  unplaced_samples_ = 0;
  first_arrival_.reset();
  pauses_.clear();
  end_.reset();
}

namespace {

using Instant = std::chrono::steady_clock::time_point;

// Samples at the pipeline's rate from `origin` to `at`.
std::int64_t position(Instant at, Instant origin) {
  // Rounds to the nearest sample; at a rate of 48000, 10 ms gives 480. An instant before the
  // origin gives a negative position. Dividing by 1e9 takes the clock's tick to be a nanosecond.
  return static_cast<std::int64_t>(
      std::llround(static_cast<double>((at - origin).count()) * kPipelineSampleRate / 1e9));
}

}  // namespace

// One lock is held from the first check to the forwarding, so chunks from two capture threads are
// placed and sent one after the other.
Status RecordingState::send_audio_chunk(AudioChunk chunk) {
  std::lock_guard lock(timeline_mutex_);
  if (!is_recording_) return Err("Audio pipeline not ready - no sender available");
  const Instant at = now();
  const std::size_t source = index(chunk.device_type);
  // Set even for a chunk the pause drops, because it shows that the stream is running. kept_ below
  // is set only past that check, so the first chunk after the pause still counts as the stream's
  // start.
  has_audio_[source] = true;
  // Audio while paused before the first audio is the pause's: the time
  // counts from the first audio after it.
  if (awaiting_audio_ && is_paused_) return Ok();
  // A source's first audio starts its stream whatever the capture says.
  chunk.starts_stream = chunk.starts_stream || !kept_[source];
  kept_[source] = true;
  // 4800 samples at 48000 that arrive now are taken as captured 100 ms ago. A sample rate of zero
  // falls back to the pipeline's, which avoids a division by zero.
  if (chunk.starts_stream && !chunk.captured_at) {
    // Without the server's timing: its arrival less its length.
    const double rate = chunk.sample_rate ? chunk.sample_rate : kPipelineSampleRate;
    chunk.captured_at =
        at - std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(chunk.data.size()) * 1e9 / rate));
  }
  if (awaiting_audio_) {
    // The limit of 1,440,000 samples is shared by both sources. A chunk that would pass it is
    // refused whole.
    if (unplaced_samples_ + chunk.data.size() > kWaitingSamplesLimit)
      return Err("Audio pipeline not ready - no sender available");
    if (!first_arrival_) first_arrival_ = at;
    unplaced_samples_ += chunk.data.size();
    unplaced_.push_back(std::move(chunk));
    // No timer runs here: when kOriginWait has passed, it is the next chunk to arrive that settles
    // the origin.
    if (!origin_due(at)) return Ok();
    return settle_origin(at);
  }
  const auto origin = settled_origin();
  if (!origin) return Err("Audio pipeline not ready - no sender available");
  place(std::move(chunk), *origin);
  // Notified after place, so end_here sees the new end of the timeline. Without end_ nobody is
  // waiting.
  if (end_) delivered_.notify_all();
  return hand_over(at);
}

// The origin is due once each stream not marked missing has delivered, or one second after the
// first kept chunk, whichever comes first.
bool RecordingState::origin_due(Instant at) const {
  if (first_arrival_ && at - *first_arrival_ >= kOriginWait) return true;
  for (DeviceType type : {DeviceType::Microphone, DeviceType::System})
    if (!stream_missing(type) && !has_audio_from(type)) return false;
  return true;
}

// The caller holds timeline_mutex_.
Status RecordingState::settle_origin(Instant at) {
  // The recording begins with the earliest audio of either source; the
  // other source's first audio goes where it was captured, after silence
  // for the time it had none: every sample a source delivered is kept.
  std::optional<Instant> first;
  for (const auto& chunk : unplaced_)
    if (chunk.captured_at && (!first || *chunk.captured_at < *first)) first = chunk.captured_at;
  Instant origin, started;
  {
    std::lock_guard lock(start_mutex_);
    // Lowered before the hand-over at the end, which would otherwise find no settled origin and
    // pass nothing on.
    awaiting_audio_ = false;
    if (!start_time_) return Ok();
    started = *start_time_;
    // While paused (only a stop settles then) the time counts from the start.
    if (first && !is_paused_) {
      // With a start at 10.0 s and an arrival at 10.4 s, a capture time of 9.9 becomes 10.0 and
      // one of 10.6 becomes 10.4. The inner max keeps the upper bound from falling below the lower
      // one, which std::clamp requires.
      const Instant began = std::clamp(*first, *start_time_, std::max(*start_time_, at));
      log::info(kRecordingStateTarget,
                "First audio captured {:.3f}s after the start; the recording's time counts from it",
                duration_seconds(began - *start_time_));
      start_time_ = began;
      std::lock_guard total(total_pause_mutex_);
      // Pauses that ended before the first audio were added by resume(). Measured from the new
      // start they lie outside the recording: with a pause from 2 s to 5 s and first audio at 6 s,
      // those 3 s must not be subtracted.
      total_pause_ = total_pause_at_start_;
      // What pauses took before it is not the recording's either.
      pauses_.clear();
    }
    origin = *start_time_;
  }
  std::vector<AudioChunk> chunks = std::move(unplaced_);
  // A moved-from vector has an unspecified content, so it is cleared explicitly before reuse.
  unplaced_.clear();
  unplaced_samples_ = 0;
  for (auto& chunk : chunks) {
    // Nothing was captured before the start: an estimate from the arrival
    // that says so is early.
    if (chunk.captured_at) chunk.captured_at = std::max(*chunk.captured_at, started);
    place(std::move(chunk), origin);
  }
  return hand_over(at);
}

// start_time_ alone proves nothing, as start() sets it before any audio; the origin counts as
// settled only once awaiting_audio_ is down as well.
std::optional<RecordingState::Instant> RecordingState::settled_origin() const {
  std::lock_guard lock(start_mutex_);
  if (awaiting_audio_ || !start_time_) return std::nullopt;
  return start_time_;
}

// For instants read from the clock: the present, the ends of pauses and the stop. Chunk starts in
// place() use position() without this shift.
std::int64_t RecordingState::timeline_position(Instant at, Instant origin) {
  // What a source took in at an instant sits the limiter's look-ahead later
  // on the timeline: the microphone's output is that late, and the system
  // audio is placed to match.
  constexpr auto kLate = static_cast<std::int64_t>(LoudnessNormalizer::look_ahead(kPipelineSampleRate));
  return position(at, origin) + kLate;
}

// Only a chunk that starts a stream gets a position of its own. For the others first stays empty
// and captured_at is ignored.
void RecordingState::place(AudioChunk chunk, Instant origin) {
  std::optional<std::int64_t> first;
  if (chunk.starts_stream && chunk.captured_at) {
    first = position(*chunk.captured_at, origin);
    log::info(kRecordingStateTarget, "The {} stream's audio begins {:.4f}s into the recording",
              debug_name(chunk.device_type), static_cast<double>(*first) / kPipelineSampleRate);
  }
  timelines_[index(chunk.device_type)].add(first, chunk.silence_before, std::move(chunk.data));
}

// The caller holds timeline_mutex_. For each source it works out how far audio may go, turns the
// pauses into cuts and wraps the pieces taken as new chunks. Without a settled origin it does
// nothing and succeeds.
Status RecordingState::hand_over(Instant at, bool everything) {
  const auto origin = settled_origin();
  if (!origin) return Ok();
  constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
  const std::int64_t present = timeline_position(at, *origin);
  std::vector<AudioChunk> out;
  std::vector<TimelineSpan> cuts;
  for (DeviceType type : {DeviceType::Microphone, DeviceType::System}) {
    const std::size_t source = index(type);
    const std::size_t other = 1 - source;
    // What has happened by now, or as far as the other source has got (a
    // source running ahead of the clock, as a scripted one can, does not
    // wait for the clock), or all of it without another stream.
    std::int64_t until = std::max(present, timelines_[other].end());
    const bool alone = stream_missing(type == DeviceType::Microphone ? DeviceType::System : DeviceType::Microphone);
    if (everything || alone) until = kAll;
    // With end_ at 96000, a limit of 100000 drops to 96000 while the stop is waiting. In the final
    // call, if the microphone reached 98000 and the system audio 97000, the microphone is limited
    // to 97000 and both end there. If the other source reached only 95000, the limit is 96000.
    if (end_) {
      // At a stop both sources end together: at its instant, or as far as
      // both have got past it; what one has beyond the other was captured
      // after the stop.
      if (!everything) until = std::min(until, *end_);
      else if (!alone && has_audio_[other]) until = std::max(*end_, timelines_[other].end());
    }
    // Rebuilt for each source because later differs between them. A pause from 48000 to 96000 with
    // later at 2400 becomes a cut from 50400 to 98400, still 48000 samples. A running pause is cut
    // without an end.
    cuts.clear();
    for (const auto& pause : pauses_) {
      const std::int64_t later = pause.later[source];
      cuts.push_back({timeline_position(pause.from, *origin) + later,
                      pause.to ? timeline_position(*pause.to, *origin) + later : kAll});
    }
    for (auto& piece : timelines_[source].take(until, cuts)) {
      AudioChunk chunk;
      chunk.data = std::move(piece.samples);
      chunk.silence_before = piece.silence;
      // The time of the hand-over since the origin, pauses included. Chunks of one call share it,
      // so it is not the position of their samples.
      chunk.timestamp = duration_seconds(at - *origin);
      // Numbers each source's chunks from 0 in the order they are handed over; the numbers restart
      // with the timeline.
      chunk.chunk_id = handed_over_[source]++;
      chunk.sample_rate = kPipelineSampleRate;
      chunk.device_type = type;
      out.push_back(std::move(chunk));
    }
  }
  // Nothing due is a success. Calling forward with an empty list after a stop without a sender
  // would report an error instead.
  if (out.empty()) return Ok();
  return forward(std::move(out));
}

Status RecordingState::forward(std::vector<AudioChunk> chunks) {
  // Held across the whole batch, so set_audio_sender cannot change the sender halfway through it.
  std::lock_guard lock(sender_mutex_);
  if (!audio_sender_) {
    if (!is_recording_) return Err("Audio pipeline not ready - no sender available");
    // The streams open before the pipeline is ready: what they capture waits.
    for (auto& chunk : chunks) {
      // Chunks of this batch queued before the limit was reached stay queued; this one and those
      // after it are dropped.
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

// An atomic flag without a lock; hand_over reads it on its next run and then stops limiting the
// remaining source by the clock.
void RecordingState::set_stream_missing(DeviceType type, bool missing) { stream_missing_[index(type)] = missing; }

bool RecordingState::stream_missing(DeviceType type) const { return stream_missing_[index(type)].load(); }

bool RecordingState::has_audio_from(DeviceType type) const { return has_audio_[index(type)].load(); }

void RecordingState::set_audio_sender(AudioChunkSender sender) {
  // Carries the new sender in and, after the swap, the old one out. The old one is destroyed after
  // the lock is released, since dropping the last sender wakes the pipeline.
  std::optional<AudioChunkSender> previous(std::move(sender));
  {
    std::lock_guard lock(sender_mutex_);
    previous.swap(audio_sender_);
    // Drained under the lock, so a capture thread in forward cannot send a newer chunk ahead of
    // those that waited.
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

// The counters are atomic, so each concurrent report gets a number of its own. A non-recoverable
// error stops the recording at once, a recoverable one from the tenth on.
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
  // May stop a recording that has already been stopped above; stop_itself then keeps the first
  // reason.
  if (total >= kMaxTotalErrors) {
    log::error(kRecordingStateTarget, "Too many total audio errors ({}), stopping recording", total);
    stop_itself(quorvel::format("Recording stopped after too many audio errors ({}); the last: {}", total,
                                message(error)));
  }
  // Last, with no lock held; it does nothing unless an error limit has stopped the recording.
  tell_self_stop();
}

// Started at 0 s, paused at 8 s and stopped by an error at 20 s, the active time is 20 - 12 = 8.
// Read after stop(), which clears the pause, it would be 20. A recording without a start time
// gives 0.
void RecordingState::stop_itself(std::string reason) {
  // Before the stop, which ends a running pause without counting it.
  const double active = get_active_recording_duration().value_or(0.0);
  stop();
  std::lock_guard lock(self_stop_mutex_);
  if (!self_stop_) self_stop_ = SelfStop{std::move(reason), active};
}

// The callback and the reason are copied under the lock and used outside it, so the callback may
// read self_stop(). The flag is set before the call, which keeps two threads from both telling.
// Without a callback the flag stays down, and set_self_stop_callback tells later.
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

// Time since the origin, or since start() until the origin is settled, pauses included. It goes on
// counting after stop(), until cleanup() removes the start time.
std::optional<double> RecordingState::get_recording_duration() const {
  std::lock_guard lock(start_mutex_);
  if (!start_time_) return std::nullopt;
  return duration_seconds(now() - *start_time_);
}

// Finished pauses only; a running one is added by resume().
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

// With 60 s elapsed, 10 s of finished pauses and 5 s of a running one, the answer is 45.
// start_mutex_ is held throughout, and the two pause locks are taken one after the other inside
// it.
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
  // First, because it hands the remaining audio to the pipeline; resetting the timeline before it
  // would lose that audio.
  stop();
  stop_reconnecting();
  {
    std::lock_guard lock(timeline_mutex_);
    reset_timeline();
  }
  // A device or sender set by another thread since the stop goes too.
  release_sender_and_devices();
  {
    std::lock_guard lock(last_error_mutex_);
    last_error_.reset();
  }
  // Swapped out and destroyed after the lock is released, so destructors of whatever the callback
  // captured do not run under callback_mutex_. The self-stop callback below is dropped in the same
  // way.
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
