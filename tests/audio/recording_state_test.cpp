/*
 * Exercises RecordingState, which ties together the recording and pause flags, the clock, the
 * error counts, the devices and the sender that carries chunks to the pipeline. Most tests create
 * a state, start it, put it through a sequence of calls and then read back its getters, its log
 * lines or the receiving end of the channel. Timing tests pass in a clock moved by hand, so the
 * expected durations follow from the steps alone. The order of calls matters throughout: start,
 * stop and cleanup each clear a different part of the state.
 */
#include "audio/recording/recording_state.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture/processor.h"
#include "base/log.h"
#include "shell/dispatch_harness.h"
#include "support/record_expect.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {
using namespace std::chrono_literals;
using E = AudioError;
using quorvel::testing::has_error;

// A monotonic clock that moves only when told to.
struct ManualClock {
  // Shared, so that the functions handed out by clock() see later calls to advance(), even though
  // they hold their own copy of the pointer.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
  // Captures the pointer and not this object, so the returned clock stays valid after the
  // ManualClock is gone.
  MonotonicClock clock() const {
    return [ns = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load())); };
  }
  void advance(std::chrono::nanoseconds d) const { *ns += d.count(); }
};

// The messages of the state's log and of the test's callback, in order.
std::vector<std::string> lines(const log::CaptureSink& sink) {
  // Other targets are left out, so log lines from elsewhere cannot disturb the exact comparisons
  // made with this list.
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.target == kRecordingStateTarget || r.target == "test") out.push_back(r.message);
  return out;
}

// Before a start the durations have no value, whereas the pause total is a plain 0. Pause and
// resume each have two refusals: one for no recording, one for a recording already in the wanted
// condition.
TEST(RecordingState, NewStateIsIdleAndRefusesPauseAndResume) {
  auto state = RecordingState::create();
  EXPECT_FALSE(state->get_recording_duration());
  EXPECT_FALSE(state->get_current_pause_duration());
  EXPECT_FALSE(state->get_active_recording_duration());
  EXPECT_EQ(state->get_total_pause_duration(), 0.0);
  EXPECT_TRUE(has_error(state->pause(), "Cannot pause when not recording"));
  EXPECT_TRUE(has_error(state->resume(), "Cannot resume when not recording"));
  EXPECT_FALSE(state->get_reconnecting_device());
  EXPECT_EQ(state->buffer_pool().max_buffers(), 16u);
  EXPECT_EQ(state->buffer_pool().buffer_size(), 48000u);

  state->start();
  ASSERT_TRUE(state->pause());
  EXPECT_TRUE(has_error(state->pause(), "Recording is already paused"));
  ASSERT_TRUE(state->resume());
  EXPECT_TRUE(has_error(state->resume(), "Recording is not paused"));
}

// A run of error reports on one fresh recording, with the outcome checked after the last of them.
struct LimitCase {
  const char* name;
  std::vector<AudioError> reports;
  // What the last report logs, the test callback's line included.
  std::vector<std::string> last_report;
  // How often the stop line is logged over the whole run, not just in the last report.
  int stops;
  bool recording_after;
};

// A report is counted and logged first, then the stop for a non-recoverable error or for ten
// recoverable ones comes before the callback, and the stop for fifteen errors in total comes after
// it. Stopping is not held back when the recording has already ended. With fifteen overflows,
// reports 10 to 15 each stop once for the recoverable limit, and the fifteenth stops again for the
// total, which makes 7.
TEST(RecordingState, ErrorLimitsStopInTheirOrderAroundTheCallback) {
  const std::string stopped = "Recording stopped, device references cleared";
  const std::vector<LimitCase> cases = {
      {"nine recoverable", std::vector<E>(9, E::StreamFailed),
       {"Recoverable audio error (9): StreamFailed", "callback StreamFailed recording=1"}, 0, true},
      {"ten recoverable", std::vector<E>(10, E::DeviceDisconnected),
       {"Recoverable audio error (10): DeviceDisconnected", "Too many recoverable errors (10), stopping recording",
        stopped, "callback DeviceDisconnected recording=0"},
       1, false},
      {"fifteen overflows", std::vector<E>(15, E::BufferOverflow),
       {"Recoverable audio error (15): BufferOverflow", "Too many recoverable errors (15), stopping recording", stopped,
        "callback BufferOverflow recording=0", "Too many total audio errors (15), stopping recording", stopped},
       7, false},
      {"permission denied", {E::PermissionDenied},
       {"Non-recoverable audio error: PermissionDenied", stopped, "callback PermissionDenied recording=0"}, 1, false},
      {"mixed kinds count apart", {E::TranscriptionFailed, E::ProcessingFailed, E::ChannelClosed},
       {"Non-recoverable audio error: ChannelClosed", stopped, "callback ChannelClosed recording=0"}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = RecordingState::create();
    state->start();
    // The callback is kept by the state, so it holds a raw pointer; a shared one would make the
    // state own itself and never be freed.
    state->set_error_callback([raw = state.get()](AudioError e) {
      log::info("test", "callback {} recording={}", audio_error_name(e), raw->is_recording() ? 1 : 0);
    });
    log::ScopedCapture capture;
    for (std::size_t i = 0; i + 1 < c.reports.size(); ++i) state->report_error(c.reports[i]);
    // Marks where the last report begins, so that its lines can be compared on their own while the
    // count of stops still covers the earlier ones.
    const std::size_t before = lines(capture.sink()).size();
    state->report_error(c.reports.back());
    auto all = lines(capture.sink());
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.last_report);
    EXPECT_EQ(std::count(all.begin(), all.end(), stopped), c.stops);
    EXPECT_EQ(state->is_recording(), c.recording_after);
    EXPECT_EQ(state->last_error(), c.reports.back());
    EXPECT_EQ(state->error_count(), c.reports.size());
  }
}

// Four threads with 50 reports each must give 200 in both counters and 200 callbacks. The
// recording stops long before that, so reports made after the stop still count and still reach the
// callback.
TEST(RecordingState, ConcurrentReportsAreAllCounted) {
  auto state = RecordingState::create();
  state->start();
  std::atomic<int> calls{0};
  state->set_error_callback([&](AudioError) { ++calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) state->report_error(E::BufferOverflow);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(state->error_count(), 200u);
  EXPECT_EQ(state->recoverable_error_count(), 200u);
  EXPECT_EQ(calls, 200);
  EXPECT_FALSE(state->is_recording());
}

// The arrange step gets the state, the sender and the receiver by reference, so that a case can
// stop the state or close either end.
struct SendCase {
  const char* name;
  std::function<void(RecordingState&, AudioChunkSender&, runtime::Receiver<AudioChunk>&)> arrange;
  const char* error;  // null: success
};

// Sending while paused succeeds, yet the chunk is dropped. Stop and cleanup both release the
// sender, so sending then fails as if the pipeline had not been set up. A closed receiver gives an
// error of its own.
TEST(RecordingState, SendAudioChunkAnswersByState) {
  const char* not_ready = "Audio pipeline not ready - no sender available";
  const std::vector<SendCase> cases = {
      {"recording", [](auto&, auto&, auto&) {}, nullptr},
      {"paused", [](RecordingState& s, auto&, auto&) { ASSERT_TRUE(s.pause()); }, nullptr},
      {"after stop", [](RecordingState& s, auto&, auto&) { s.stop(); }, not_ready},
      {"after cleanup", [](RecordingState& s, auto&, auto&) { s.cleanup(); }, not_ready},
      {"pipeline closed", [](auto&, auto&, runtime::Receiver<AudioChunk>& rx) { rx = {}; },
       "Failed to send audio chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = RecordingState::create();
    auto [tx, rx] = runtime::channel<AudioChunk>();
    state->start();
    state->set_audio_sender(tx);
    tx = {};  // the state's sender is the only one left
    c.arrange(*state, tx, rx);
    AudioChunk chunk;
    chunk.data = {0.5f};
    chunk.chunk_id = 7;
    auto sent = state->send_audio_chunk(chunk);
    if (c.error) {
      EXPECT_TRUE(has_error(sent, c.error));
    } else {
      EXPECT_TRUE(sent) << sent.error();
    }
    const bool forwarded = std::string(c.name) == "recording";
    // This case has replaced its receiver with an empty one, so there is nothing left to read
    // from.
    if (std::string(c.name) == "pipeline closed") continue;
    auto got = rx.try_recv();
    EXPECT_EQ(got.has_value(), forwarded);
    if (forwarded) {
      EXPECT_EQ(got->chunk_id, 7u);
    }
  }
}

// The state holds one sender at a time. Closed on the receiving side is the proof that the old
// sender was really let go, first when it is replaced and later at the stop.
TEST(RecordingState, NoSenderYetAndReplacedSenderIsReleased) {
  auto state = RecordingState::create();
  state->start();
  EXPECT_TRUE(has_error(state->send_audio_chunk({}), "Audio pipeline not ready - no sender available"));
  auto [first, first_rx] = runtime::channel<AudioChunk>();
  auto [second, second_rx] = runtime::channel<AudioChunk>();
  state->set_audio_sender(std::move(first));
  state->set_audio_sender(std::move(second));
  EXPECT_EQ(first_rx.try_recv().error(), runtime::RecvError::Closed);
  ASSERT_TRUE(state->send_audio_chunk({}));
  EXPECT_TRUE(second_rx.try_recv());
  state->stop();
  // The one chunk was taken out above, so the channel is empty as well as closed.
  EXPECT_EQ(second_rx.try_recv().error(), runtime::RecvError::Closed);
}

// Walks one state through two finished pauses, a pause cut off by a stop, a second start and a
// cleanup. Recording time runs from the start instant, and active time is that minus the pauses,
// so the steps below build on each other and cannot be reordered without new numbers.
TEST(RecordingState, PausesAreTimedOnTheMonotonicClock) {
  ManualClock clock;
  auto state = RecordingState::create(clock.clock());
  state->start();
  clock.advance(1s);
  ASSERT_TRUE(state->pause());
  clock.advance(1500ms);
  EXPECT_DOUBLE_EQ(*state->get_current_pause_duration(), 1.5);
  // During a pause the running pause is taken off as well.
  EXPECT_DOUBLE_EQ(*state->get_active_recording_duration(), 1.0);
  log::ScopedCapture capture;
  ASSERT_TRUE(state->resume());
  EXPECT_TRUE(logged(capture, "Recording resumed after pause of 1.50s"));
  EXPECT_DOUBLE_EQ(state->get_total_pause_duration(), 1.5);
  EXPECT_FALSE(state->get_current_pause_duration());

  clock.advance(500ms);
  ASSERT_TRUE(state->pause());
  clock.advance(250ms);
  ASSERT_TRUE(state->resume());
  EXPECT_DOUBLE_EQ(state->get_total_pause_duration(), 1.75);
  // The steps so far add up to 1 + 1.5 + 0.5 + 0.25 = 3.25 s. Taking off the pauses, 1.5 + 0.25 =
  // 1.75 s, leaves 1.5 s active.
  EXPECT_DOUBLE_EQ(*state->get_recording_duration(), 3.25);
  EXPECT_DOUBLE_EQ(*state->get_active_recording_duration(), 1.5);

  // A pause running at the stop is discarded, and the clock keeps counting.
  ASSERT_TRUE(state->pause());
  clock.advance(2s);
  state->stop();
  EXPECT_FALSE(state->is_paused());
  EXPECT_FALSE(state->get_current_pause_duration());
  EXPECT_DOUBLE_EQ(state->get_total_pause_duration(), 1.75);
  clock.advance(1s);
  // The 2 s of the discarded pause and the second after the stop are both counted: 3.25 + 2 + 1 =
  // 6.25.
  EXPECT_DOUBLE_EQ(*state->get_recording_duration(), 6.25);

  // A new start keeps the pauses, takes a new instant and zeroes the counts.
  state->report_error(E::PermissionDenied);
  state->start();
  EXPECT_TRUE(state->is_recording());
  EXPECT_EQ(state->error_count(), 0u);
  EXPECT_FALSE(state->last_error());
  EXPECT_DOUBLE_EQ(*state->get_recording_duration(), 0.0);
  EXPECT_DOUBLE_EQ(state->get_total_pause_duration(), 1.75);
  // Active time is not clamped at zero.
  EXPECT_DOUBLE_EQ(*state->get_active_recording_duration(), -1.75);

  // Cleanup goes further than a new start: it also forgets the start instant and the pause total.
  state->cleanup();
  EXPECT_FALSE(state->get_recording_duration());
  EXPECT_FALSE(state->get_active_recording_duration());
  EXPECT_EQ(state->get_total_pause_duration(), 0.0);
}

// One way for the first audio to arrive, with the durations expected one second later.
struct FirstAudioCase {
  const char* name;
  // Runs after start(); the clock stands at 2 s past the start.
  std::function<void(RecordingState&, const ManualClock&)> arrange;
  double recording;  // then, after one more second
  double active;
};

// The first captured buffer moves the start instant back to where that buffer began, though not to
// before start() was called. A 100 ms buffer noted at 2 s puts the start at 1.9 s, so at 3 s the
// recording is 1.1 s long. A length of 5 s would reach back too far and leaves the start where it
// was, giving 3.0. A pause that ended before the first audio is not taken off the active time.
TEST(RecordingState, TheClockCountsFromTheFirstCapturedAudio) {
  const std::vector<FirstAudioCase> cases = {
      {"first buffer of 100 ms", [](RecordingState& s, auto&) { s.note_audio_captured(100ms); }, 1.1, 1.1},
      {"later buffers change nothing",
       [](RecordingState& s, const ManualClock& c) {
         s.note_audio_captured(0ms);
         c.advance(500ms);
         s.note_audio_captured(0ms);
       },
       1.5, 1.5},
      {"never before the start", [](RecordingState& s, auto&) { s.note_audio_captured(5s); }, 3.0, 3.0},
      {"no audio: from the start", [](auto&, auto&) {}, 3.0, 3.0},
      {"a pause before the first audio falls before the start",
       [](RecordingState& s, const ManualClock& c) {
         ASSERT_TRUE(s.pause());
         c.advance(1s);
         s.note_audio_captured(0ms);  // paused: capture drops it
         ASSERT_TRUE(s.resume());
         s.note_audio_captured(0ms);
       },
       1.0, 1.0},
      {"a pause after it is taken off",
       [](RecordingState& s, const ManualClock& c) {
         s.note_audio_captured(0ms);
         ASSERT_TRUE(s.pause());
         c.advance(400ms);
         ASSERT_TRUE(s.resume());
       },
       1.4, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto state = RecordingState::create(clock.clock());
    state->start();
    clock.advance(2s);
    c.arrange(*state, clock);
    clock.advance(1s);
    // Compared with a small tolerance, since the durations are doubles made from whole
    // nanoseconds.
    EXPECT_NEAR(*state->get_recording_duration(), c.recording, 1e-9);
    EXPECT_NEAR(*state->get_active_recording_duration(), c.active, 1e-9);
  }

  // Through capture: the chunk's time and the state's count from its start,
  // and a new start waits for audio again.
  ManualClock clock;
  auto state = RecordingState::create(clock.clock());
  auto [tx, rx] = runtime::channel<AudioChunk>();
  state->start();
  state->set_audio_sender(std::move(tx));
  clock.advance(3s);
  auto speakers = std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{"Speakers", DeviceDirection::Output});
  auto processor = build_capture_processor(speakers, state, 48000, 1, DeviceType::System);
  EXPECT_FALSE(state->has_captured_audio());
  // 4800 mono samples at 48000 per second last 0.1 s, so the start moves to 2.9 s on a clock that
  // stands 3 s past start(). The chunk's timestamp and the recording duration must then both be
  // 0.1.
  on_f32_data(processor, std::vector<float>(4800, 0.1f));
  EXPECT_TRUE(state->has_captured_audio());
  auto chunk = rx.try_recv();
  ASSERT_TRUE(chunk);
  EXPECT_NEAR(chunk->timestamp, 0.1, 1e-9);
  EXPECT_NEAR(*state->get_recording_duration(), 0.1, 1e-9);
  // A stop already clears the mark for captured audio, so the next recording cannot inherit the
  // old start instant.
  state->stop();
  EXPECT_FALSE(state->has_captured_audio());
  state->start();
  EXPECT_FALSE(state->has_captured_audio());
  clock.advance(2s);
  // With a length of zero the start moves to this moment, and the 2 s of waiting do not count.
  state->note_audio_captured(0ms);
  EXPECT_NEAR(*state->get_recording_duration(), 0.0, 1e-9);
}

// Setting a callback replaces the one before it, and cleanup releases the callback, the devices
// and the error record together.
TEST(RecordingState, CallbacksAreReplacedAndCleanupDropsEverything) {
  auto state = RecordingState::create();
  state->start();
  std::vector<std::string> calls;
  state->set_error_callback([&](AudioError e) { calls.push_back("first " + std::string(audio_error_name(e))); });
  state->set_error_callback([&](AudioError e) { calls.push_back("second " + std::string(audio_error_name(e))); });
  state->report_error(E::StreamFailed);
  EXPECT_EQ(calls, std::vector<std::string>{"second StreamFailed"});

  auto mic = std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{"Mic", DeviceDirection::Input});
  auto speakers = std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{"Speakers", DeviceDirection::Output});
  state->set_microphone_device(mic);
  state->set_system_device(speakers);
  EXPECT_EQ(state->get_microphone_device(), mic);
  EXPECT_EQ(state->get_system_device(), speakers);
  log::ScopedCapture capture;
  state->cleanup();
  EXPECT_EQ(lines(capture.sink()), (std::vector<std::string>{"Recording stopped, device references cleared",
                                                              "Stopped reconnection attempt"}));
  EXPECT_FALSE(state->get_microphone_device());
  EXPECT_FALSE(state->get_system_device());
  // A count of 1 leaves the local pointer as the sole owner, so the state has dropped its
  // reference and not merely hidden it from the getter.
  EXPECT_EQ(mic.use_count(), 1);
  EXPECT_FALSE(state->last_error());
  EXPECT_EQ(state->error_count(), 0u);
  // Reporting after cleanup must be harmless, and the list of calls stays at one because the
  // callback is gone.
  state->report_error(E::StreamFailed);
  EXPECT_EQ(calls.size(), 1u);
}

// Follows an error from a thread other than the test's, through the callback, to the application's
// event sink. A recoverable error is emitted as well as one that ends the recording, and the
// payload is a JSON string, hence the quotes in the expected text.
TEST(RecordingState, RecordingErrorIsEmittedFromACaptureThread) {
  shell::testing::DispatchHarness harness;
  std::mutex mutex;
  std::vector<std::string> events;
  // The sink may be called on the reporting thread, so the list is guarded by a mutex.
  harness.handle().add_event_sink([&](const std::string& event, const std::string& payload) {
    std::lock_guard lock(mutex);
    events.push_back(event + " " + payload);
  });
  auto state = RecordingState::create();
  state->start();
  state->set_error_callback([app = harness.handle()](AudioError e) { emit_recording_error(app, e); });
  // Joined at once, and the check follows without further waiting, so both events must have been
  // delivered by then.
  std::thread([&] {
    state->report_error(E::BufferOverflow);
    state->report_error(E::PermissionDenied);
  }).join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(events, (std::vector<std::string>{"recording-error \"Audio buffer overflow\"",
                                              "recording-error \"Microphone permission denied\""}));
}

}  // namespace
}  // namespace quorvel::audio
