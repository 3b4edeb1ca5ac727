#include "platform/audio_host_pulse.h"

#include "base/format.h"
#include "platform/pulse_library.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

namespace quorvel::platform {
namespace {

using std::chrono::milliseconds;

pa_usec_t to_usec(milliseconds d) { return static_cast<pa_usec_t>(d.count()) * 1000; }

// The texts stream errors are classified by.
std::string stream_error_text(int error) {
  std::string cause = pa().pa_strerror(error);
  switch (error) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_CONNECTIONREFUSED:
      return quorvel::format("The requested device is no longer available ({})", cause);
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
      return quorvel::format("access denied ({})", cause);
    default:
      return quorvel::format("stream failed: {}", cause);
  }
}

class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa().pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa().pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A main loop with its thread and one connection to the server. Every call
// into libpulse on it happens under the loop's lock.
class Connection {
 public:
  struct Failure {
    int error = 0;  // a PA_ERR_ code; PA_ERR_TIMEOUT when a wait ran out
    std::string text;
  };

  static Result<std::unique_ptr<Connection>, Failure> open(const PulseSettings& settings) {
    if (auto loaded = pulse_library(); !loaded) return tl::unexpected(Failure{PA_ERR_INTERNAL, loaded.error()});
    std::unique_ptr<Connection> c(new Connection);
    c->loop_ = pa().pa_threaded_mainloop_new();
    if (!c->loop_) return tl::unexpected(Failure{PA_ERR_INTERNAL, "cannot create a main loop"});
    pa().pa_threaded_mainloop_set_name(c->loop_, "quorvel-audio");
    if (pa().pa_threaded_mainloop_start(c->loop_) < 0) {
      pa().pa_threaded_mainloop_free(c->loop_);
      c->loop_ = nullptr;
      return tl::unexpected(Failure{PA_ERR_INTERNAL, "cannot start a main loop"});
    }
    Locked lock(c->loop_);
    c->context_ = pa().pa_context_new(pa().pa_threaded_mainloop_get_api(c->loop_), settings.application_name.c_str());
    if (!c->context_) return tl::unexpected(Failure{PA_ERR_INTERNAL, "cannot create a context"});
    pa().pa_context_set_state_callback(c->context_, &Connection::signal_state, c->loop_);
    const char* server = settings.server.empty() ? nullptr : settings.server.c_str();
    if (pa().pa_context_connect(c->context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return tl::unexpected(c->failure());
    }
    bool settled = c->wait_for(
        [&] {
          auto state = pa().pa_context_get_state(c->context_);
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        settings.connect_timeout);
    if (!settled) {
      return tl::unexpected(Failure{PA_ERR_TIMEOUT, quorvel::format("no answer from the sound server within {} ms",
                                                                    settings.connect_timeout.count())});
    }
    if (pa().pa_context_get_state(c->context_) != PA_CONTEXT_READY) return tl::unexpected(c->failure());
    return c;
  }

  ~Connection() {
    if (!loop_) return;
    {
      Locked lock(loop_);
      if (context_) {
        pa().pa_context_set_state_callback(context_, nullptr, nullptr);
        pa().pa_context_disconnect(context_);
        pa().pa_context_unref(context_);
        context_ = nullptr;
      }
    }
    pa().pa_threaded_mainloop_stop(loop_);  // joins the loop's thread
    pa().pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  bool ready() const { return pa().pa_context_get_state(context_) == PA_CONTEXT_READY; }

  Failure failure() const {
    int error = pa().pa_context_errno(context_);
    if (error == PA_OK) error = PA_ERR_UNKNOWN;
    return {error, pa().pa_strerror(error)};
  }

  // With the lock held: waits until `done` holds or `limit` has passed.
  template <class Done>
  bool wait_for(Done done, milliseconds limit) {
    struct Timer {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } timer{loop_};
    pa_time_event* event = pa().pa_context_rttime_new(
        context_, pa().pa_rtclock_now() + to_usec(limit),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
          auto* t = static_cast<Timer*>(data);
          t->expired = true;
          pa().pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    while (!done() && !timer.expired) pa().pa_threaded_mainloop_wait(loop_);
    if (event) pa().pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return done();
  }

  static void signal_state(pa_context*, void* loop) {
    pa().pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

std::string connect_error_text(const Connection::Failure& failure) {
  return quorvel::format("cannot connect to the sound server: {}", failure.text);
}

// What a device handle keeps of one sink or source.
struct Endpoint {
  bool is_sink = false;
  std::string server_name;
  std::string description;
  std::string record_source;  // the source a stream on it records
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
};

std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

// The most a server queues for one record stream: 4 MiB on PulseAudio (its
// queue limit) and on pipewire-pulse alike; a larger maxlength is cut to it.
constexpr std::size_t kServerQueueLimit = std::size_t{4} << 20;

class PulseStream final : public AudioStream {
 public:
  PulseStream(PulseSettings settings, DataCallback on_data, ErrorCallback on_error)
      : settings_(std::move(settings)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  Status open(const Endpoint& endpoint, const StreamConfig& config) {
    auto format = pulse_format(config.sample_format);
    if (!format) {
      return Errf("stream failed: sample format {} is not supported", sample_format_name(config.sample_format));
    }
    format_ = config.sample_format;
    channels_ = config.channels;
    pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa().pa_sample_spec_valid(&spec)) {
      return Errf("stream failed: {} is not a valid configuration", describe(config));
    }
    // Float frames fill the server's 4 MiB twice as fast as 16-bit ones:
    // stereo at 48 kHz holds 10.9 s as float and 21.8 s as 16-bit. Where
    // float would not hold `capture_buffer`, the server sends 16-bit
    // samples (its own conversion, as from any 16-bit device) and they are
    // handed over as float.
    if (config.sample_format == SampleFormat::F32 &&
        pa().pa_usec_to_bytes(to_usec(settings_.capture_buffer), &spec) > kServerQueueLimit) {
      spec.format = PA_SAMPLE_S16NE;
      widen_ = true;
    }
    rate_ = config.sample_rate;
    frame_bytes_ = pa().pa_frame_size(&spec);
    monitor_ = endpoint.is_sink;
    auto connection = Connection::open(settings_);
    if (!connection) return Err(stream_error_text(connection.error().error));
    connection_ = std::move(*connection);

    Locked lock(connection_->loop());
    pa().pa_context_set_state_callback(connection_->context(), &PulseStream::on_context_state, this);
    stream_ = pa().pa_stream_new(connection_->context(), "capture", &spec, nullptr);
    if (!stream_) return Err(stream_error_text(connection_->failure().error));
    pa().pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
    pa().pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa().pa_stream_set_suspended_callback(stream_, &PulseStream::on_suspended, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(pa().pa_usec_to_bytes(to_usec(settings_.capture_buffer), &spec));
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = config.buffer_size
                        ? static_cast<std::uint32_t>(config.buffer_size->max * pa().pa_frame_size(&spec))
                        : static_cast<std::uint32_t>(pa().pa_usec_to_bytes(to_usec(settings_.fragment), &spec));
    // Without DONT_MOVE the server would quietly move the stream to the
    // default device when its own vanishes.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_ADJUST_LATENCY);
    if (pa().pa_stream_connect_record(stream_, endpoint.record_source.c_str(), &attr, flags) < 0) {
      return Err(stream_error_text(connection_->failure().error));
    }
    bool settled = connection_->wait_for(
        [&] {
          auto state = pa().pa_stream_get_state(stream_);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) || !connection_->ready();
        },
        settings_.connect_timeout);
    if (!settled) return Errf("stream failed: no answer from the sound server within {} ms",
                              settings_.connect_timeout.count());
    if (pa().pa_stream_get_state(stream_) != PA_STREAM_READY) return Err(stream_error_text(connection_->failure().error));
    if (const pa_buffer_attr* granted = pa().pa_stream_get_buffer_attr(stream_)) {
      max_queued_ = granted->maxlength;
      fragment_bytes_ = granted->fragsize;
    }
    running_ = true;
    return Ok();
  }

  ~PulseStream() override {
    if (connection_) {
      {
        Locked lock(connection_->loop());
        running_ = false;
        pa().pa_context_set_state_callback(connection_->context(), &Connection::signal_state, connection_->loop());
        cancel_reports();
        if (stream_) {
          pa().pa_stream_set_read_callback(stream_, nullptr, nullptr);
          pa().pa_stream_set_state_callback(stream_, nullptr, nullptr);
          pa().pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
          pa().pa_stream_disconnect(stream_);
          pa().pa_stream_unref(stream_);
          stream_ = nullptr;
        }
      }
      connection_.reset();  // stops and joins the loop's thread
    }
    // Released only once no callback can run any more.
    on_data_ = nullptr;
    on_error_ = nullptr;
  }

  Status play() override { return cork(false); }
  Status pause() override { return cork(true); }

 private:
  Status cork(bool paused) {
    Locked lock(connection_->loop());
    if (!error_.empty()) return Err(error_);
    // Audio held back for a loss still being measured was captured before
    // the pause (or the stop, which pauses first): it goes out now, with the
    // loss as measured so far, instead of being dropped with the stream.
    if (paused) {
      finish_start();
      release_held(/*force=*/true);
    } else {
      begin_start();
    }
    struct Outcome {
      pa_threaded_mainloop* loop;
      bool done = false;
      bool success = false;
    } outcome{connection_->loop()};
    pa_operation* op = pa().pa_stream_cork(
        stream_, paused ? 1 : 0,
        [](pa_stream*, int success, void* data) {
          auto* o = static_cast<Outcome*>(data);
          o->done = true;
          o->success = success != 0;
          pa().pa_threaded_mainloop_signal(o->loop, 0);
        },
        &outcome);
    if (!op) return Err(stream_error_text(connection_->failure().error));
    bool finished = connection_->wait_for([&] { return outcome.done || !connection_->ready(); }, settings_.request_timeout);
    if (pa().pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa().pa_operation_cancel(op);
    pa().pa_operation_unref(op);
    if (!error_.empty()) return Err(error_);
    if (!finished) return Errf("stream failed: no answer from the sound server within {} ms",
                               settings_.request_timeout.count());
    if (!outcome.done || !outcome.success) return Err(stream_error_text(connection_->failure().error));
    // A corked stream is not read: the time it stood still is no loss.
    forget_timing();
    return Ok();
  }

  // One error per stream: the first failure is the one reported.
  void fail(int error) {
    if (!error_.empty()) return;
    if (error == PA_OK) error = PA_ERR_UNKNOWN;
    error_ = stream_error_text(error);
    if (running_ && on_error_) on_error_(error_);
  }

  static void on_context_state(pa_context* context, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (!PA_CONTEXT_IS_GOOD(pa().pa_context_get_state(context)) && self->running_) {
      int error = pa().pa_context_errno(context);
      // A server that went away is a lost device, whatever libpulse calls it.
      self->fail(error == PA_OK || error == PA_ERR_UNKNOWN ? PA_ERR_CONNECTIONTERMINATED : error);
    }
    pa().pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  static void on_stream_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (!PA_STREAM_IS_GOOD(pa().pa_stream_get_state(stream)) && self->running_) {
      self->fail(pa().pa_context_errno(pa().pa_stream_get_context(stream)));
    }
    pa().pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  // `readable` is all the stream holds: nothing arrives while this runs on
  // the loop's thread, so it is not asked again. (Each libpulse call costs a
  // system call of its own, its fork check, on every fragment.)
  static void on_read(pa_stream* stream, size_t readable, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    self->note_read_start();
    while (readable > 0 && self->running_ && self->error_.empty()) {
      const void* bytes = nullptr;
      size_t size = 0;
      if (pa().pa_stream_peek(stream, &bytes, &size) < 0) {
        self->fail(pa().pa_context_errno(pa().pa_stream_get_context(stream)));
        return;
      }
      if (size == 0) break;
      std::span<const std::byte> read;
      if (bytes) {
        read = {static_cast<const std::byte*>(bytes), size};
      } else {
        // A hole in the recording: delivered as silence.
        self->silence_.assign(size, std::byte{0});
        read = self->silence_;
      }
      if (self->holding_ || self->starting_) {
        self->held_.insert(self->held_.end(), read.begin(), read.end());
      } else {
        self->deliver(read);
      }
      pa().pa_stream_drop(stream);
      self->consumed_ += size;
      readable -= std::min(readable, size);
    }
    if (self->starting_) self->measure_start();
    // Reports that never come (a server that stopped answering) hold back
    // no more than the server itself would have kept.
    if (self->holding_ && self->held_.size() >= self->max_held_bytes()) self->release_held(/*force=*/true);
  }

  // The server tells when a device is suspended and when it runs again; the
  // time between is measured here. Audio captured before the suspension
  // still comes after its news (what the server had under way, and a
  // filter source's queue, which it hands on when it runs again), so the
  // gap's place is where the stream's time stood at the news, by the steady
  // lag, or what had come before the news of its end, if that is later.
  static void on_suspended(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (!self->running_) return;
    const pa_usec_t now = pa().pa_rtclock_now();
    if (pa().pa_stream_is_suspended(stream) == 1) {
      if (self->suspended_since_ != 0) return;
      self->suspended_since_ = now;
      if (self->suspended_usec_ == 0) self->suspended_at_ = self->captured_by(now).value_or(self->received());
    } else if (self->suspended_since_ != 0) {
      // Whatever came before the news of its return was captured before
      // the device stopped.
      if (self->suspended_usec_ == 0) self->suspended_at_ = std::max(self->suspended_at_, self->received());
      self->suspended_usec_ += now - std::exchange(self->suspended_since_, 0);
    }
  }

  // ---- lost audio ----
  // All on the loop's thread, with its lock held. Positions are the
  // stream's bytes as received (what the server sent, holes included).

  // A timing report's lag (see compare_timing) and the moment it was made,
  // in microseconds on the monotonic clock.
  struct LagReport {
    double when = 0;
    double lag = 0;
  };

  struct Loss {
    std::uint64_t at = 0;  // the stream byte it precedes
    // Once settled: the frames lost, and the frames the device was
    // suspended (told first).
    std::uint64_t frames = 0;
    std::uint64_t suspended = 0;
    // Stream bytes from `at` on that are told as lost with it instead of
    // being handed over (see compare_timing).
    std::uint64_t dropped = 0;
    // Measured from the lag: the lag before it, in microseconds, the
    // reports since (those made while the stream kept up apart), and the
    // suspension told meanwhile.
    double steady = 0;
    double steady_when = 0;
    pa_usec_t found = 0;
    std::vector<LagReport> reports;
    std::vector<LagReport> live_reports;
    pa_usec_t suspended_usec = 0;
    std::uint64_t written_at = 0;  // where the write position stood still
    bool done = false;
    bool settled() const { return done; }
  };
  // The steady lag is the least of the last twenty reports made while the
  // stream kept up (a report a second: twenty seconds of them).
  static constexpr std::size_t kLagsKept = 20;
  // A loss is measured on the reports of its first second made once the
  // stream has caught up with the server again, at least twenty of them
  // (while a loss is measured every fragment asks for one), the stream's
  // audio after it held back meanwhile; after five seconds on whatever came.
  static constexpr std::size_t kLossReports = 20;
  static constexpr pa_usec_t kLossSettle = 1'000'000;
  static constexpr pa_usec_t kLossSettleAtMost = 5'000'000;
  // A device's clock runs a little fast or slow against the computer's
  // (tens of parts per million; a null sink that rounds its blocks' times,
  // some 20-40), and its stream's lag drifts by as much: over a 60 s hold
  // that is milliseconds of audio. The drift is measured from a steady lag
  // early in the stream's current run, once the run is kDriftFrom long, and
  // a rate beyond kMostDrift is taken for none (no device is that far off).
  // That early lag is the floor of reports asked for with every read, like
  // those of the run's start, but kDriftAnchorAfter later: a source that
  // tells no latency of its own (a remap of a monitor) shows a lag that
  // steps by a millisecond or so while the streams around it start.
  static constexpr double kDriftFrom = 10e6;
  static constexpr double kMostDrift = 500e-6;
  static constexpr double kDriftAnchorAfter = 2e6;

  // The lag's floor at `when`, the drift taken out: of the reports given,
  // the least lag each would show at that moment.
  template <class Reports>
  static double floor_at(const Reports& reports, double when, double drift) {
    double least = std::numeric_limits<double>::infinity();
    for (const auto& r : reports) least = std::min(least, r.lag + drift * (when - r.when));
    return least;
  }

  // The lag's drift per microsecond, from the lag it is measured from
  // (drift_from_) to the recent reports; the last one measured while the
  // run is still short.
  double drift() const {
    if (!drift_from_ || lags_.size() < kLagsKept) return drift_;
    const double when = lags_.back().when;
    const double span = when - drift_from_->when;
    if (span < kDriftFrom) return drift_;
    double d = 0;
    // The floor of reports spread over twenty seconds depends on the drift
    // itself: a few rounds settle it.
    for (int round = 0; round < 3; ++round) d = (floor_at(lags_, when, d) - drift_from_->lag) / span;
    return std::fabs(d) <= kMostDrift ? d : 0.0;
  }

  // The steady lag at `when`: the floor of the recent reports, drift taken
  // out.
  double steady_at(double when) const { return floor_at(lags_, when, drift()); }

  // The stream byte the device was capturing at `when` (monotonic), by the
  // steady lag: what the server writes at a time was captured the source's
  // latency before. None before the lag is known.
  std::optional<std::uint64_t> captured_by(pa_usec_t when) const {
    if (lags_.empty() || rate_ == 0 || frame_bytes_ == 0) return std::nullopt;
    const double steady = steady_at(static_cast<double>(when));
    const double stream_usec = static_cast<double>(when) - steady + sink_usec_;
    const auto captured = static_cast<std::uint64_t>(std::max(0.0, stream_usec * rate_ / 1e6)) * frame_bytes_;
    return captured > skipped_ ? captured - skipped_ : 0;
  }

  // What the server has sent so far: read, or waiting in the stream.
  std::uint64_t received() const {
    const size_t waiting = pa().pa_stream_readable_size(stream_);
    return consumed_ + (waiting == static_cast<size_t>(-1) ? 0 : waiting);
  }

  // A read that comes long after the one before, or one that took long (the
  // time spent in the caller's callback is time nothing is read either).
  void note_read_start() {
    const pa_usec_t now = pa().pa_rtclock_now();
    const pa_usec_t previous = std::exchange(read_start_, now);
    if (!holding_ && previous != 0 && now - previous >= to_usec(settings_.read_gap)) {
      // Whatever comes now may follow a loss: it waits for the report.
      holding_ = true;
      gap_from_ = consumed_;
      resumed_at_ = now;
      overrun_seen_ = false;
      // A report asked for before the pause shows nothing of what was lost
      // meanwhile, and comes only after all the server sent before it (up
      // to seconds of audio after a hold), by when the server has taken in
      // new audio behind the gap. One is asked for now instead: the server
      // answers it at once, where its write position stood still.
      cancel_reports();
      request_timing(now);
    } else if (now >= next_timing_ || !losses_.empty() || overrun_seen_ || lags_.size() < kLagsKept ||
               measuring_drift_from(static_cast<double>(now))) {
      // A loss not yet reached by the reads is measured again meanwhile, a
      // server about to skip is watched until it has, and a stream that
      // starts (or starts again) has its steady lag measured on its first
      // reads rather than over its first ten seconds (and the lag the
      // drift is measured from on the reads a little later).
      request_timing(now);
    }
  }

  // Their answers, when they come, reach no callback.
  void cancel_reports() {
    for (pa_operation** op : {&timing_op_, &output_op_}) {
      if (!*op) continue;
      pa().pa_operation_cancel(*op);
      pa().pa_operation_unref(*op);
      *op = nullptr;
    }
  }

  void request_timing(pa_usec_t now) {
    next_timing_ = now + to_usec(settings_.timing_interval);
    if (timing_op_) return;
    // Asked for first: the server answers both at one moment, and the
    // entry has come when the report does.
    if (monitor_ && !output_op_) {
      output_op_ = pa().pa_context_get_source_output_info(connection_->context(), pa().pa_stream_get_index(stream_),
                                                          &PulseStream::on_output_info, this);
    }
    timing_op_ = pa().pa_stream_update_timing_info(stream_, &PulseStream::on_timing, this);
    if (!timing_op_) release_held();
  }

  // A monitor hands on what its sink has played: what the sink rendered
  // ahead waits for the stream in the server, and how much of it does
  // changes with how the sink's blocks fall (0 to some 20 ms, for seconds
  // at a time, on a null sink with a player on it). The timing report does
  // not count it; the stream's entry does (its buffer_usec: that and the
  // stream's queue not yet sent).
  static void on_output_info(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (eol == 0 && info) {
      self->queued_usec_ = static_cast<double>(info->buffer_usec);
      return;
    }
    if (self->output_op_) {
      pa().pa_operation_unref(self->output_op_);
      self->output_op_ = nullptr;
    }
  }

  static void on_timing(pa_stream*, int success, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (self->timing_op_) {
      pa().pa_operation_unref(self->timing_op_);
      self->timing_op_ = nullptr;
    }
    if (success && self->running_) {
      self->compare_read_index();
      self->compare_timing();
      self->note_start_report();
    }
    // A server about to skip holds the audio back until it has.
    if (!self->overrun_seen_) self->release_held();
  }

  // A server that at an overrun moves its read position past what it queued
  // (pipewire-pulse skips all but the latest fragment) tells it in its read
  // index, which is then ahead of what the stream received by exactly the
  // bytes skipped. They are lost where the server's read position stood: at
  // what the stream had received by the last report that showed its queue
  // over the limit (nothing is sent between that and the skip), or, when
  // the skip came before any report since the reads paused, just before the
  // latest fragment received.
  void compare_read_index() {
    const pa_timing_info* info = pa().pa_stream_get_timing_info(stream_);
    if (!info || info->read_index_corrupt || info->read_index < 0 || frame_bytes_ == 0) return;
    const std::uint64_t received_now = received();
    // libpulse counts the read index less what waits in the stream, so it
    // is the server's count of what the stream has read.
    const auto read = static_cast<std::uint64_t>(info->read_index);
    const std::uint64_t skipped = read > consumed_ ? (read - consumed_) / frame_bytes_ * frame_bytes_ : 0;
    if (skipped > skipped_) {
      std::uint64_t at =
          overrun_seen_ ? overrun_at_ : std::max(gap_from_, received_now - std::min(received_now, fragment_bytes_));
      Loss loss;
      loss.at = at / frame_bytes_ * frame_bytes_;
      loss.frames = (skipped - skipped_) / frame_bytes_;
      loss.done = true;
      add_loss(std::move(loss));
      skipped_ = skipped;
      overrun_seen_ = false;
      return;
    }
    const bool over = !info->write_index_corrupt && max_queued_ > 0 &&
                      info->write_index > static_cast<std::int64_t>(read + (received_now - consumed_) + max_queued_);
    if (over && !overrun_seen_) overrun_at_ = received_now;
    overrun_seen_ = over;
    // What comes next follows the skip: it waits for the report that shows it.
    if (over) holding_ = true;
  }

  // The stream's lag behind the clock: the time of the report less the time
  // of the audio the server had been written by then (its queue's write
  // position, plus what the device still holds, less how far a monitor's
  // sink renders ahead). The write position moves in whole blocks (a
  // fragment), so a report made just after a block landed shows the least
  // lag and one made later shows up to a block more; a loss adds its length
  // to every report. A loss is therefore the least lag of the reports since
  // it was found less the least of the steady reports before it: the
  // floor of each, not a middle that depends on when in a block the
  // reports fell (with 40 ms blocks a median missed a monitor's loss by up
  // to 15 ms). A server that stops its write position while its queue is
  // full (PulseAudio) loses audio this way, and so does the time a device
  // is suspended, which is silence, not a loss.
  void compare_timing() {
    const pa_timing_info* info = pa().pa_stream_get_timing_info(stream_);
    if (!info || info->write_index_corrupt || info->write_index < 0 || rate_ == 0 || frame_bytes_ == 0) return;
    sink_usec_ = static_cast<double>(info->sink_usec);
    // A report is only as good as its moment: asked for as audio comes in,
    // just after the server wrote a block, it shows the least lag; one made
    // while the stream still works through a backlog (after a hold) lands
    // anywhere in a block. Such a stream has not received what the server
    // had written by the report.
    const std::uint64_t received_now = received();
    const auto written = static_cast<std::uint64_t>(info->write_index);
    const bool live = written <= received_now + std::max<std::uint64_t>(fragment_bytes_, frame_bytes_);
    // A monitor's audio that waits in the server beyond the stream's queue
    // was captured and not yet written (see on_output_info).
    const double unsent_usec = written > received_now ? static_cast<double>(written - received_now) /
                                                            static_cast<double>(frame_bytes_) * 1e6 / rate_
                                                      : 0.0;
    const double lag = lag_of(*info) - std::max(0.0, queued_usec_ - unsent_usec);
    const LagReport report{report_time(*info), lag};
    Loss* pending = nullptr;
    for (auto& loss : losses_) {
      if (!loss.settled()) pending = &loss;
    }
    if (pending) {
      // The lags meanwhile, the loss included, are the steady ones after it.
      pending->reports.push_back(report);
      if (live) pending->live_reports.push_back(report);
      pending->suspended_usec += std::exchange(suspended_usec_, 0);
      const pa_usec_t since = pa().pa_rtclock_now() - pending->found;
      if ((since >= kLossSettle && pending->live_reports.size() >= kLossReports) || since >= kLossSettleAtMost) {
        settle(*pending);  // may add a loss: `pending` is not used after it
      }
    } else if (!lags_.empty()) {
      const double drift_now = drift();
      const double steady = floor_at(lags_, report.when, drift_now);
      if (lag - steady >= static_cast<double>(to_usec(settings_.least_loss))) {
        // The server keeps the oldest audio and drops what comes once its
        // queue is full, so the write position stood still where the gap is;
        // a suspension begins where the server told it.
        const std::uint64_t written_at = written / frame_bytes_ * frame_bytes_ - skipped_;
        Loss loss;
        if (suspended_usec_ > 0) {
          loss.at = std::max(gap_from_, std::min(suspended_at_, written_at));
        } else {
          // What the server took in once its queue was full is not all
          // lost: a block that came later and still fitted the room left
          // (one smaller than the one refused), and what came once the
          // stream read again and before the report was made, sit just
          // before where the write position stood, ahead of the gap they
          // came after. How much of it there is no report tells: the most
          // it can be is dropped with the loss, so that no later audio sits
          // where the silence goes.
          const std::uint64_t room = overflow_room(report.when);
          loss.at = std::max({gap_from_, delivered_, written_at - std::min(written_at, room)});
          loss.dropped = written_at > loss.at ? written_at - loss.at : 0;
        }
        loss.steady = steady;
        loss.steady_when = report.when;
        loss.found = pa().pa_rtclock_now();
        loss.reports = {report};
        loss.suspended_usec = std::exchange(suspended_usec_, 0);
        loss.written_at = written_at;
        resumed_at_ = 0;
        drift_ = drift_now;
        drift_reports_.clear();  // the lag moved: those before it are no floor after it
        add_loss(std::move(loss));
        lags_.clear();
        return;
      }
    }
    // A suspension the lag does not show (one shorter than the blocks, or a
    // server that kept its device running) left no gap; nor did a pause in
    // reading that the first report after it shows no loss for.
    if (!pending && suspended_since_ == 0) {
      suspended_usec_ = 0;
    }
    if (!pending) resumed_at_ = 0;
    if (!live) return;
    lags_.push_back(report);
    if (lags_.size() > kLagsKept) lags_.pop_front();
    // The lag the drift is measured from (not on a loss still measured: a
    // settled loss moves it by its length).
    if (drift_from_ || pending) return;
    if (run_from_ == 0) run_from_ = report.when;
    if (!measuring_drift_from(report.when)) return;
    drift_reports_.push_back(report);
    if (drift_reports_.size() < kLagsKept) return;
    drift_from_ = LagReport{report.when, floor_at(drift_reports_, report.when, drift_)};
    drift_reports_.clear();
  }

  bool measuring_drift_from(double now) const {
    return !drift_from_ && run_from_ != 0 && now - run_from_ >= kDriftAnchorAfter;
  }

  // The most the server can have taken in after its queue first refused a
  // block, by a report made at `when`: less than one block (which the
  // source writes in no more than a fragment) while the stream was not
  // read; and once it is read again, the queue has room again, for what
  // the source wrote since and a block it had under way.
  std::uint64_t overflow_room(double when) const {
    const std::uint64_t block = std::max<std::uint64_t>(fragment_bytes_, frame_bytes_);
    std::uint64_t later = 0;
    if (resumed_at_ != 0) {
      const double since = std::max(0.0, when - static_cast<double>(resumed_at_));
      later = static_cast<std::uint64_t>(since * rate_ / 1e6) * frame_bytes_ + block;
    }
    return (block + later) / frame_bytes_ * frame_bytes_;
  }

  // When the server made the report, in microseconds on the monotonic
  // clock. Its time is the wall clock's; it is moved to the monotonic clock
  // by how long ago it was, so that a clock step does not count.
  static double report_time(const pa_timing_info& info) {
    const auto wall_now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const double reported = static_cast<double>(info.timestamp.tv_sec) * 1e6 + info.timestamp.tv_usec;
    return static_cast<double>(pa().pa_rtclock_now()) - (static_cast<double>(wall_now) - reported);
  }

  // The report's time less the time of the audio the server had been
  // written by then (see compare_timing), in microseconds on the monotonic
  // clock: when the stream's byte 0 was captured, to within a block.
  double lag_of(const pa_timing_info& info) const {
    const double at = report_time(info);
    const double written = static_cast<double>(info.write_index) / static_cast<double>(frame_bytes_) * 1e6 / rate_ +
                           static_cast<double>(info.source_usec) - static_cast<double>(info.sink_usec);
    return at - written;
  }

  // The time a device was suspended is silence up to its length, where the
  // device came back; only what the lag grew beyond that, by more than the
  // server's blocks, was lost, where the write position stood still. (Told
  // only once the program reads again, a suspension while it was held still
  // has no length of its own: the whole gap is then told lost.)
  void settle(Loss& loss) {
    const auto& reports = loss.live_reports.empty() ? loss.reports : loss.live_reports;
    // The lags after it and the steady one before it, at one moment: the
    // device's clock kept its rate meanwhile.
    const double grown = floor_at(reports, loss.steady_when, drift_) - loss.steady;
    // The run goes on past it: what it adds to the lag is no drift.
    if (drift_from_) drift_from_->lag += grown;
    const std::uint64_t frames =
        (grown > 0 ? static_cast<std::uint64_t>(std::llround(grown * rate_ / 1e6)) : 0) + loss.dropped / frame_bytes_;
    const auto suspended =
        static_cast<std::uint64_t>(std::llround(static_cast<double>(loss.suspended_usec) * rate_ / 1e6));
    const auto noise = static_cast<std::uint64_t>(settings_.least_loss.count()) * rate_ / 1000;
    loss.done = true;
    if (loss.suspended_usec == 0) {
      loss.frames = frames;
      return;
    }
    if (frames <= suspended + noise) {
      loss.suspended = frames;
      return;
    }
    loss.suspended = suspended;
    if (loss.written_at <= loss.at + loss.dropped) {
      loss.frames = frames - suspended;
      return;
    }
    Loss lost;
    lost.at = loss.written_at;
    lost.frames = frames - suspended;
    lost.done = true;
    add_loss(std::move(lost));
  }

  void add_loss(Loss loss) {
    auto place = std::find_if(losses_.begin(), losses_.end(), [&](const Loss& l) { return l.at > loss.at; });
    losses_.insert(place, std::move(loss));
  }

  // With `force`, a loss still being measured is told as measured so far.
  void release_held(bool force = false) {
    if (!holding_) return;
    if (force) {
      // At most one is being measured; settling it may add one after it.
      auto pending = std::find_if(losses_.begin(), losses_.end(), [](const Loss& l) { return !l.settled(); });
      if (pending != losses_.end()) settle(*pending);
      overrun_seen_ = false;
    }
    holding_ = false;
    deliver_held();
  }

  // Hands the held audio on, unless a loss or the start still holds it.
  void deliver_held() {
    if (holding_ || starting_) return;
    std::vector<std::byte> held = std::move(held_);
    held_.clear();
    deliver(held);
  }

  // Held audio is let go by the report it waits for, on the loop's thread.
  void forget_timing() {
    lags_.clear();
    resumed_at_ = 0;
    drift_from_.reset();
    drift_reports_.clear();
    run_from_ = 0;
    dropping_ = 0;
    read_start_ = 0;
    next_timing_ = 0;
    suspended_usec_ = 0;
    if (suspended_since_ != 0) suspended_since_ = pa().pa_rtclock_now();
  }

  // As much as the server itself keeps, and at least what comes while a
  // loss is measured.
  std::size_t max_held_bytes() const {
    const double seconds = std::max(static_cast<double>(settings_.capture_buffer.count()) / 1000.0,
                                    static_cast<double>(kLossSettleAtMost) / 1e6 + 1.0);
    return static_cast<std::size_t>(static_cast<double>(rate_) * frame_bytes_ * seconds);
  }

  // Hands `bytes` (the stream's next ones) to the caller, with each loss
  // told before the byte it precedes; what follows a loss still being
  // measured is held back until it is.
  void deliver(std::span<const std::byte> bytes) {
    for (;;) {
      if (dropping_ > 0 && !bytes.empty()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(dropping_, bytes.size()));
        dropping_ -= n;
        delivered_ += n;
        bytes = bytes.subspan(n);
        continue;
      }
      if (!losses_.empty() && losses_.front().at <= delivered_) {
        if (!losses_.front().settled()) {
          holding_ = true;
          held_.insert(held_.begin(), bytes.begin(), bytes.end());
          return;
        }
        const Loss loss = std::move(losses_.front());
        losses_.pop_front();
        if (loss.suspended > 0 && on_data_) on_data_(InputBuffer{{}, format_, channels_, 0, loss.suspended});
        if (loss.frames > 0 && on_data_) on_data_(InputBuffer{{}, format_, channels_, loss.frames});
        dropping_ += loss.dropped;
        continue;
      }
      if (bytes.empty()) return;
      std::size_t n = bytes.size();
      if (!losses_.empty()) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, losses_.front().at - delivered_));
      hand_over(bytes.first(n));
      delivered_ += n;
      bytes = bytes.subspan(n);
    }
  }

  // The server's bytes in the caller's format.
  void hand_over(std::span<const std::byte> bytes) {
    if (!on_data_) return;
    const auto captured = take_first_captured();
    if (!widen_) return on_data_(InputBuffer{bytes, format_, channels_, 0, 0, captured});
    const std::size_t count = bytes.size() / sizeof(std::int16_t);
    widened_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::int16_t sample;
      std::memcpy(&sample, bytes.data() + i * sizeof sample, sizeof sample);
      // As libpulse and the servers turn 16-bit samples into float.
      widened_[i] = static_cast<float>(sample) / 32768.0f;
    }
    on_data_(InputBuffer{std::as_bytes(std::span<const float>(widened_)), format_, channels_, 0, 0, captured});
  }

  // ---- the stream's start ----
  // When the first frame after play() was captured, from the server's
  // timing: the reports made as the first audio comes (each read asks for
  // one) place byte 0 of the stream at the report's time less the time of
  // what the server had been written by then, which the write position's
  // blocks and a busy server make late, by up to milliseconds; the earliest
  // of sixteen is taken (of four it was up to a millisecond late on an
  // instrumented build, of sixteen a tenth of that). The first audio waits
  // for them (at most kStartSettle), so that its buffer carries the
  // instant. On both servers this places a sound that two streams took in
  // at once within a fraction of a millisecond of itself, where the arrival
  // of each stream's first buffer is off by up to its fragment.
  static constexpr std::size_t kStartReports = 16;
  static constexpr pa_usec_t kStartSettle = 500'000;

  void begin_start() {
    starting_ = true;
    played_from_ = consumed_;
    start_found_ = 0;
    start_reports_.clear();
    first_captured_.reset();
  }

  // On each read while starting.
  void measure_start() {
    const pa_usec_t now = pa().pa_rtclock_now();
    if (consumed_ == played_from_) return;
    if (start_found_ == 0) start_found_ = now;
    if (now - start_found_ >= kStartSettle || held_.size() >= max_held_bytes()) return finish_start();
    request_timing(now);
  }

  void note_start_report() {
    if (!starting_ || consumed_ == played_from_) return;
    const pa_timing_info* info = pa().pa_stream_get_timing_info(stream_);
    if (!info || info->write_index_corrupt || info->read_index_corrupt || rate_ == 0 || frame_bytes_ == 0) return;
    // The read position counts every byte read, those since play() too.
    const double first = static_cast<double>(info->read_index) - static_cast<double>(consumed_ - played_from_);
    start_reports_.push_back(lag_of(*info) + first / static_cast<double>(frame_bytes_) * 1e6 / rate_);
    if (start_reports_.size() >= kStartReports) finish_start();
  }

  void finish_start() {
    if (!starting_) return;
    starting_ = false;
    if (!start_reports_.empty()) first_captured_ = *std::min_element(start_reports_.begin(), start_reports_.end());
    deliver_held();
  }

  std::optional<std::chrono::steady_clock::time_point> take_first_captured() {
    if (!first_captured_) return std::nullopt;
    // pa_rtclock_now() and steady_clock both read CLOCK_MONOTONIC.
    const auto at = std::chrono::steady_clock::time_point(std::chrono::microseconds(std::llround(*first_captured_)));
    first_captured_.reset();
    return at;
  }

  PulseSettings settings_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  SampleFormat format_ = SampleFormat::F32;  // the caller's
  std::uint16_t channels_ = 0;
  bool widen_ = false;  // the server sends 16-bit samples for float
  std::vector<float> widened_;
  bool running_ = false;  // callbacks reach the caller only while set
  std::string error_;
  std::vector<std::byte> silence_;
  std::uint32_t rate_ = 0;
  std::size_t frame_bytes_ = 0;       // of what the server sends
  std::uint64_t max_queued_ = 0;      // the queue the server granted
  std::uint64_t fragment_bytes_ = 0;  // and its fragment
  std::uint64_t consumed_ = 0;        // stream bytes read (holes included)
  std::uint64_t delivered_ = 0;       // stream bytes handed to the caller (or dropped with a loss)
  std::uint64_t dropping_ = 0;        // bytes still to drop with the loss told last
  std::uint64_t skipped_ = 0;         // bytes the server's read position skipped
  std::uint64_t gap_from_ = 0;        // the first byte read after the last pause in reading
  pa_usec_t resumed_at_ = 0;          // when the stream was read again after it, until a report shows it
  bool overrun_seen_ = false;         // the last report showed the server's queue over its limit
  std::uint64_t overrun_at_ = 0;      // what had been received by the first such report
  pa_usec_t suspended_since_ = 0;     // the device is suspended since; 0: it is not
  pa_usec_t suspended_usec_ = 0;      // suspended time not yet matched to a lag
  std::uint64_t suspended_at_ = 0;    // what had come by the news of the first of it
  double sink_usec_ = 0;              // how far the monitored sink renders ahead, at the last report
  pa_usec_t read_start_ = 0;    // when the last read began; 0: none since playing
  pa_usec_t next_timing_ = 0;
  pa_operation* timing_op_ = nullptr;
  pa_operation* output_op_ = nullptr;  // the stream's entry, asked for with each report of a monitor
  double queued_usec_ = 0;             // what waits for the stream in the server, by its last entry
  bool monitor_ = false;               // the stream records a sink's monitor
  bool holding_ = false;
  std::vector<std::byte> held_;
  std::deque<LagReport> lags_;            // recent lags (those made while the stream kept up)
  std::optional<LagReport> drift_from_;   // the steady lag early in the stream's current run
  std::vector<LagReport> drift_reports_;  // and the reports it is measured on
  double run_from_ = 0;                   // the current run's first steady report
  double drift_ = 0;                      // the lag's drift per microsecond, as last measured
  std::deque<Loss> losses_;               // found, not yet reached by the delivered bytes, in order
  // The start (begin_start).
  bool starting_ = false;                 // the audio since play() waits for the start's reports
  std::uint64_t played_from_ = 0;         // the stream bytes read before play()
  pa_usec_t start_found_ = 0;             // when the first of them came
  std::vector<double> start_reports_;     // when byte 0 since play() was captured, by each report (µs)
  std::optional<double> first_captured_;  // for the next buffer delivered
};

class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(PulseSettings settings, Endpoint endpoint)
      : settings_(std::move(settings)), endpoint_(std::move(endpoint)) {}

  Result<std::string> name() const override { return endpoint_.description; }

  Result<StreamConfig> default_input_config() const override {
    if (endpoint_.is_sink) return Errf("{} is not an input device", endpoint_.description);
    return default_config();
  }
  Result<StreamConfig> default_output_config() const override {
    if (!endpoint_.is_sink) return Errf("{} is not an output device", endpoint_.description);
    return default_config();
  }
  Result<std::vector<StreamConfigRange>> supported_input_configs() const override {
    if (endpoint_.is_sink) return std::vector<StreamConfigRange>{};
    return ranges();
  }
  Result<std::vector<StreamConfigRange>> supported_output_configs() const override {
    if (!endpoint_.is_sink) return std::vector<StreamConfigRange>{};
    return ranges();
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                          ErrorCallback on_error) const override {
    auto stream = std::make_unique<PulseStream>(settings_, std::move(on_data), std::move(on_error));
    TRY(stream->open(endpoint_, config));
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

 private:
  StreamConfig default_config() const { return {std::nullopt, endpoint_.rate, endpoint_.channels, SampleFormat::F32}; }
  std::vector<StreamConfigRange> ranges() const {
    return {{std::nullopt, endpoint_.rate, endpoint_.rate, endpoint_.channels, SampleFormat::F32},
            {std::nullopt, endpoint_.rate, endpoint_.rate, endpoint_.channels, SampleFormat::I16}};
  }

  PulseSettings settings_;
  Endpoint endpoint_;
};

// One look at the server: its defaults, sinks and (non-monitor) sources.
struct Snapshot {
  std::string default_sink;
  std::string default_source;
  std::vector<Endpoint> sinks;
  std::vector<Endpoint> sources;
};

std::string text_or(const char* text, const char* fallback) {
  return text && *text ? text : (fallback ? fallback : "");
}

class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(PulseSettings settings) : settings_(std::move(settings)) {}

  Result<std::vector<AudioDeviceHandle>> output_devices() override {
    auto snapshot = TRY(fetch());
    return handles(snapshot.sinks);
  }
  Result<std::vector<AudioDeviceHandle>> input_devices() override {
    auto snapshot = TRY(fetch());
    return handles(snapshot.sources);
  }
  Result<std::vector<AudioDeviceHandle>> devices() override {
    auto snapshot = TRY(fetch());
    auto all = handles(snapshot.sinks);
    for (auto& handle : handles(snapshot.sources)) all.push_back(std::move(handle));
    return all;
  }
  std::optional<AudioDeviceHandle> default_input_device() override {
    auto snapshot = fetch();
    if (!snapshot) return std::nullopt;
    // A monitor default (system audio) never counts as the microphone; the
    // snapshot holds no monitors.
    return pick(snapshot->sources, snapshot->default_source);
  }
  std::optional<AudioDeviceHandle> default_output_device() override {
    auto snapshot = fetch();
    if (!snapshot) return std::nullopt;
    return pick(snapshot->sinks, snapshot->default_sink);
  }

 private:
  Result<Connection*> connect() {
    if (connection_) return connection_.get();
    if (!connect_error_.empty()) return Err(connect_error_);
    auto opened = Connection::open(settings_);
    if (!opened) {
      // Remembered, so one host waits for a silent server at most once.
      connect_error_ = connect_error_text(opened.error());
      return Err(connect_error_);
    }
    connection_ = std::move(*opened);
    return connection_.get();
  }

  // The three queries of one snapshot, answered on the loop's thread.
  struct Pending {
    pa_threaded_mainloop* loop;
    Snapshot snapshot;
    int left = 3;
    bool failed = false;

    void finished(int eol) {
      if (eol < 0) failed = true;
      --left;
      pa().pa_threaded_mainloop_signal(loop, 0);
    }
    void add(const pa_sink_info& info) {
      snapshot.sinks.push_back({true, info.name, text_or(info.description, info.name),
                                text_or(info.monitor_source_name, ""), info.sample_spec.rate, info.sample_spec.channels});
    }
    void add(const pa_source_info& info) {
      if (info.monitor_of_sink != PA_INVALID_INDEX) return;
      snapshot.sources.push_back({false, info.name, text_or(info.description, info.name), info.name,
                                  info.sample_spec.rate, info.sample_spec.channels});
    }
  };

  template <class Info>
  static void collect(pa_context*, const Info* info, int eol, void* data) {
    auto* p = static_cast<Pending*>(data);
    if (eol != 0) return p->finished(eol);
    p->add(*info);
  }

  Result<Snapshot> fetch() {
    Connection* c = TRY(connect());
    Pending pending{c->loop(), {}};
    Locked lock(c->loop());
    pa_operation* ops[3] = {
        pa().pa_context_get_server_info(
            c->context(),
            [](pa_context*, const pa_server_info* info, void* data) {
              auto* p = static_cast<Pending*>(data);
              if (info) {
                p->snapshot.default_sink = text_or(info->default_sink_name, "");
                p->snapshot.default_source = text_or(info->default_source_name, "");
              }
              p->finished(info ? 1 : -1);
            },
            &pending),
        pa().pa_context_get_sink_info_list(c->context(), &collect<pa_sink_info>, &pending),
        pa().pa_context_get_source_info_list(c->context(), &collect<pa_source_info>, &pending),
    };
    bool all_started = ops[0] && ops[1] && ops[2];
    bool finished = all_started && c->wait_for([&] { return pending.left == 0 || !c->ready(); }, settings_.request_timeout);
    for (pa_operation* op : ops) {
      if (!op) continue;
      if (pa().pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa().pa_operation_cancel(op);
      pa().pa_operation_unref(op);
    }
    if (!c->ready() || !all_started) return Errf("the sound server failed: {}", c->failure().text);
    if (!finished) return Errf("no answer from the sound server within {} ms", settings_.request_timeout.count());
    if (pending.failed || pending.left != 0) return Errf("the sound server failed: {}", c->failure().text);
    return std::move(pending.snapshot);
  }

  std::vector<AudioDeviceHandle> handles(const std::vector<Endpoint>& endpoints) const {
    std::vector<AudioDeviceHandle> out;
    out.reserve(endpoints.size());
    for (const auto& endpoint : endpoints) out.push_back(std::make_shared<PulseDevice>(settings_, endpoint));
    return out;
  }

  std::optional<AudioDeviceHandle> pick(const std::vector<Endpoint>& endpoints, const std::string& name) const {
    for (const auto& endpoint : endpoints) {
      if (endpoint.server_name == name) return std::make_shared<PulseDevice>(settings_, endpoint);
    }
    return std::nullopt;
  }

  PulseSettings settings_;
  std::unique_ptr<Connection> connection_;
  std::string connect_error_;
};

class PulseHosts final : public AudioHosts {
 public:
  explicit PulseHosts(PulseSettings settings) : settings_(std::move(settings)) {}
  std::unique_ptr<AudioHost> windows_host() override { return pulse_audio_host(settings_); }
  std::unique_ptr<AudioHost> default_host() override { return pulse_audio_host(settings_); }

 private:
  PulseSettings settings_;
};

}  // namespace

std::unique_ptr<AudioHost> pulse_audio_host(const PulseSettings& settings) {
  return std::make_unique<PulseHost>(settings);
}

std::shared_ptr<AudioHosts> pulse_audio_hosts(const PulseSettings& settings) {
  return std::make_shared<PulseHosts>(settings);
}

}  // namespace quorvel::platform
