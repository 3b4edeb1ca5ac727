#include "audio/recording/recording_state.h"

#include <algorithm>
#include <array>
#include <cmath>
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
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
  MonotonicClock clock() const {
    return [ns = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load())); };
  }
  void advance(std::chrono::nanoseconds d) const { *ns += d.count(); }
};

// A started recording on a manual clock, and the channel its forwarded
// chunks come out of.
struct ClockedRecording {
  ClockedRecording() { start(); }
  // Starts (again) now, with a fresh sender.
  void start() {
    auto [tx, rx] = runtime::channel<AudioChunk>();
    started = clock.clock()();
    state->start();
    state->set_audio_sender(std::move(tx));
    output = std::move(rx);
  }
  ManualClock clock;
  std::shared_ptr<RecordingState> state = RecordingState::create(clock.clock());
  std::chrono::steady_clock::time_point started;
  runtime::Receiver<AudioChunk> output;
};

// The messages of the state's log and of the test's callback, in order.
std::vector<std::string> lines(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.target == kRecordingStateTarget || r.target == "test") out.push_back(r.message);
  return out;
}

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

struct LimitCase {
  const char* name;
  std::vector<AudioError> reports;
  // What the last report logs, the test callbacks' lines included.
  std::vector<std::string> last_report;
  int stops;
  bool recording_after;
  // Why the recording stopped itself, told once by the first limit.
  std::optional<std::string> self_stop;
};

TEST(RecordingState, ErrorLimitsStopInTheirOrderAroundTheCallback) {
  const std::string stopped = "Recording stopped, device references cleared";
  const std::string ten_lost = "Recording stopped after too many audio errors (10); the last: Audio device was disconnected";
  const std::string ten_overflows = "Recording stopped after too many audio errors (10); the last: Audio buffer overflow";
  const std::string denied = "Recording stopped after an audio error: Microphone permission denied";
  const std::string closed = "Recording stopped after an audio error: Audio channel was closed unexpectedly";
  const std::vector<LimitCase> cases = {
      {"nine recoverable", std::vector<E>(9, E::StreamFailed),
       {"Recoverable audio error (9): StreamFailed", "callback StreamFailed recording=1"}, 0, true, std::nullopt},
      {"ten recoverable", std::vector<E>(10, E::DeviceDisconnected),
       {"Recoverable audio error (10): DeviceDisconnected", "Too many recoverable errors (10), stopping recording",
        stopped, "callback DeviceDisconnected recording=0", "self-stop " + ten_lost},
       1, false, ten_lost},
      {"fifteen overflows", std::vector<E>(15, E::BufferOverflow),
       {"Recoverable audio error (15): BufferOverflow", "Too many recoverable errors (15), stopping recording", stopped,
        "callback BufferOverflow recording=0", "Too many total audio errors (15), stopping recording", stopped},
       7, false, ten_overflows},
      {"permission denied", {E::PermissionDenied},
       {"Non-recoverable audio error: PermissionDenied", stopped, "callback PermissionDenied recording=0",
        "self-stop " + denied},
       1, false, denied},
      {"mixed kinds count apart", {E::TranscriptionFailed, E::ProcessingFailed, E::ChannelClosed},
       {"Non-recoverable audio error: ChannelClosed", stopped, "callback ChannelClosed recording=0",
        "self-stop " + closed},
       1, false, closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = RecordingState::create();
    state->start();
    state->set_error_callback([raw = state.get()](AudioError e) {
      log::info("test", "callback {} recording={}", audio_error_name(e), raw->is_recording() ? 1 : 0);
    });
    state->set_self_stop_callback([](const SelfStop& s) { log::info("test", "self-stop {}", s.reason); });
    log::ScopedCapture capture;
    for (std::size_t i = 0; i + 1 < c.reports.size(); ++i) state->report_error(c.reports[i]);
    const std::size_t before = lines(capture.sink()).size();
    state->report_error(c.reports.back());
    auto all = lines(capture.sink());
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.last_report);
    EXPECT_EQ(std::count(all.begin(), all.end(), stopped), c.stops);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("self-stop "); }),
              c.self_stop ? 1 : 0);
    EXPECT_EQ(state->self_stop() ? std::optional(state->self_stop()->reason) : std::nullopt, c.self_stop);
    EXPECT_EQ(state->is_recording(), c.recording_after);
    EXPECT_EQ(state->last_error(), c.reports.back());
    EXPECT_EQ(state->error_count(), c.reports.size());
  }
}

// What a recording that stopped itself holds is its active time up to the
// stop, a pause running then left out; a callback installed after the stop
// is told at once, and a new start forgets it.
TEST(RecordingState, AStopAtALimitKeepsItsActiveTimeAndIsToldOnce) {
  ManualClock clock;
  auto state = RecordingState::create(clock.clock());
  state->start();
  clock.advance(2s);
  ASSERT_TRUE(state->pause());
  clock.advance(1s);
  state->report_error(E::PermissionDenied);
  clock.advance(10s);
  ASSERT_TRUE(state->self_stop());
  EXPECT_NEAR(state->self_stop()->active_duration, 2.0, 1e-9);
  EXPECT_FALSE(state->is_paused());

  std::vector<std::string> told;
  state->set_self_stop_callback([&](const SelfStop& s) { told.push_back(s.reason); });
  EXPECT_EQ(told, std::vector<std::string>{"Recording stopped after an audio error: Microphone permission denied"});
  for (int i = 0; i < 12; ++i) state->report_error(E::BufferOverflow);
  state->set_self_stop_callback([&](const SelfStop& s) { told.push_back("again " + s.reason); });
  EXPECT_EQ(told.size(), 1u) << "the first end is the one told";

  state->start();
  EXPECT_FALSE(state->self_stop());
  state->report_error(E::ConfigurationError);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told.back(), "again Recording stopped after an audio error: Audio configuration error");
  state->cleanup();
  EXPECT_FALSE(state->self_stop());
  state->start();
  state->report_error(E::ConfigurationError);
  EXPECT_EQ(told.size(), 2u) << "cleanup drops the callback";
}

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

struct SendCase {
  const char* name;
  std::function<void(RecordingState&, AudioChunkSender&, runtime::Receiver<AudioChunk>&)> arrange;
  const char* error;  // null: success
};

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
    ManualClock clock;
    auto state = RecordingState::create(clock.clock());
    auto [tx, rx] = runtime::channel<AudioChunk>();
    state->start();
    state->set_stream_missing(DeviceType::System, true);
    state->set_audio_sender(tx);
    tx = {};  // the state's sender is the only one left
    c.arrange(*state, tx, rx);
    clock.advance(1s);
    AudioChunk chunk;
    chunk.data = {0.5f};
    auto sent = state->send_audio_chunk(chunk);
    if (c.error) {
      EXPECT_TRUE(has_error(sent, c.error));
    } else {
      EXPECT_TRUE(sent) << sent.error();
    }
    const bool forwarded = std::string(c.name) == "recording";
    if (std::string(c.name) == "pipeline closed") continue;
    auto got = rx.try_recv();
    EXPECT_EQ(got.has_value(), forwarded);
    if (forwarded) {
      EXPECT_EQ(got->data, std::vector<float>{0.5f});
    }
  }
}

// Audio captured before the pipeline's sender is set waits for it, in order;
// a replaced sender is released.
TEST(RecordingState, ChunksWaitForTheFirstSenderAndAReplacedSenderIsReleased) {
  ManualClock clock;
  auto state = RecordingState::create(clock.clock());
  state->start();
  clock.advance(10ms);
  for (float id : {1.0f, 2.0f}) {
    AudioChunk chunk;
    chunk.data = {id};
    chunk.device_type = id == 1 ? DeviceType::Microphone : DeviceType::System;
    ASSERT_TRUE(state->send_audio_chunk(chunk));
  }
  auto [first, first_rx] = runtime::channel<AudioChunk>();
  auto [second, second_rx] = runtime::channel<AudioChunk>();
  state->set_audio_sender(std::move(first));
  EXPECT_EQ(first_rx.try_recv()->data, std::vector<float>{1.0f});
  EXPECT_EQ(first_rx.try_recv()->data, std::vector<float>{2.0f});
  state->set_audio_sender(std::move(second));
  EXPECT_EQ(first_rx.try_recv().error(), runtime::RecvError::Closed);
  clock.advance(10ms);
  AudioChunk more;
  more.data = {3.0f};
  ASSERT_TRUE(state->send_audio_chunk(more));
  EXPECT_TRUE(second_rx.try_recv());
  state->stop();
  EXPECT_EQ(second_rx.try_recv().error(), runtime::RecvError::Closed);
  EXPECT_TRUE(has_error(state->send_audio_chunk({}), "Audio pipeline not ready - no sender available"));
}

// A source's capture for the timeline tests: chunks of `chunk` samples, each
// sample holding its index, and when each is handed over (ms) by the end of
// the audio it holds (ms).
struct Capture {
  DeviceType type;
  std::size_t chunk;
  std::function<double(double)> arrival;
};

struct Handed {
  double at_ms;
  const Capture* capture;
  std::size_t first;
};

// Feeds both captures' chunks for `seconds` through the state in the order
// they arrive, with pauses (start, end in ms) taken on the state's clock, and
// answers each source's forwarded samples in order (silence as -1).
std::array<std::vector<double>, 2> through_the_state(const std::vector<Capture>& captures, double seconds,
                                                     const std::vector<std::pair<double, double>>& pauses) {
  ClockedRecording rec;
  auto& [clock, state, started, rx] = rec;
  std::vector<Handed> all;
  for (const auto& c : captures)
    for (std::size_t first = 0; first + c.chunk <= static_cast<std::size_t>(seconds * 48000); first += c.chunk)
      all.push_back({c.arrival(static_cast<double>(first + c.chunk) / 48.0), &c, first});
  std::stable_sort(all.begin(), all.end(), [](const Handed& a, const Handed& b) { return a.at_ms < b.at_ms; });
  double now = 0.0;
  auto advance_to = [&](double ms) {
    if (ms > now) clock.advance(std::chrono::nanoseconds(static_cast<std::int64_t>((ms - now) * 1e6)));
    now = std::max(now, ms);
  };
  std::size_t next_pause = 0;
  bool paused = false;
  for (const auto& h : all) {
    while (next_pause < pauses.size() && (paused ? pauses[next_pause].second : pauses[next_pause].first) <= h.at_ms) {
      advance_to(paused ? pauses[next_pause].second : pauses[next_pause].first);
      EXPECT_TRUE(paused ? state->resume() : state->pause());
      if (paused) ++next_pause;
      paused = !paused;
    }
    advance_to(h.at_ms);
    AudioChunk chunk;
    chunk.data.resize(h.capture->chunk);
    for (std::size_t i = 0; i < chunk.data.size(); ++i) chunk.data[i] = static_cast<float>(h.first + i);
    chunk.sample_rate = 48000;
    chunk.device_type = h.capture->type;
    chunk.starts_stream = h.first == 0;
    // Both sources are captured from the start.
    if (chunk.starts_stream) chunk.captured_at = started;
    EXPECT_TRUE(state->send_audio_chunk(std::move(chunk)));
  }
  std::array<std::vector<double>, 2> out;
  while (auto chunk = rx.try_recv()) {
    auto& source = out[chunk->device_type == DeviceType::Microphone ? 0 : 1];
    source.insert(source.end(), chunk->silence_before, -1.0);
    source.insert(source.end(), chunk->data.begin(), chunk->data.end());
  }
  return out;
}

// Every pause takes exactly its span out of each source, whatever the
// sources' chunk sizes, latencies and bursts around it: afterwards both are
// shifted by the same number of samples.
TEST(RecordingState, PausesTakeTheSameLengthOutOfEachSource) {
  auto after = [](double latency) { return [=](double t) { return t + latency; }; };
  struct Case {
    const char* name;
    std::vector<Capture> captures;
    std::vector<std::pair<double, double>> pauses;
  };
  const std::vector<Case> cases = {
      {"40 ms and 10 ms chunks, different latencies, three pauses",
       {{DeviceType::Microphone, 1920, after(3)}, {DeviceType::System, 480, after(37)}},
       {{1000.3, 2234.71}, {3000, 3100.05}, {4000.5, 4000.9}}},
      {"the system's backlog straddles the resume",
       {{DeviceType::Microphone, 1920, after(5)},
        {DeviceType::System, 2048, [](double t) { return t >= 2100 && t < 2400 ? 2450.0 : t + 20; }}},
       {{1000.3, 2234.7}}},
      {"a burst of audio from before the pause arrives during it",
       {{DeviceType::Microphone, 1920, after(5)},
        {DeviceType::System, 1920, [](double t) { return t >= 800 && t < 1000 ? 1100.0 : t + 10; }}},
       {{1000.3, 2234.7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t paused = 0;
    for (const auto& [from, to] : c.pauses)
      paused += static_cast<std::uint64_t>(std::llround(to * 48) - std::llround(from * 48));
    const auto out = through_the_state(c.captures, 6.0, c.pauses);
    for (std::size_t s = 0; s < 2; ++s) {
      SCOPED_TRACE(s == 0 ? "microphone" : "system");
      ASSERT_GT(out[s].size(), 48000u);
      // Silence only before a source's first audio, for its later start.
      const auto lead = static_cast<std::size_t>(std::find_if(out[s].begin(), out[s].end(), [](double v) { return v >= 0; }) -
                                                 out[s].begin());
      EXPECT_EQ(std::count(out[s].begin() + static_cast<std::ptrdiff_t>(lead), out[s].end(), -1.0), 0);
      // What each source's last second holds: the sample `paused` places later.
      for (std::size_t i = out[s].size() - 48000; i < out[s].size(); ++i)
        ASSERT_EQ(out[s][i] + static_cast<double>(lead), static_cast<double>(i + paused)) << i;
    }
  }
}

// The recording begins where the earlier of the streams' first audio was
// captured: the first audio of one stream waits for the other's, which goes
// where it was captured, after silence for its gap. A stream that opens later than
// kOriginWait, or again after a gap, is placed where its first frame was
// captured, with silence for the time the source had none; a pause inside
// the gap takes its span out of that silence.
TEST(RecordingState, AStreamThatOpensLateIsPrecededBySilenceForItsGap) {
  ClockedRecording rec;
  auto& [clock, state, started, rx] = rec;
  double now = 0;
  auto advance_to = [&](double ms) {
    clock.advance(std::chrono::nanoseconds(static_cast<std::int64_t>((ms - now) * 1e6)));
    now = ms;
  };
  // A chunk of 40 ms handed over at `at_ms`, the first of a stream captured
  // from `captured_ms`; the silence before the data forwarded then.
  auto silence_before = [&](DeviceType type, double at_ms, std::optional<double> captured_ms) -> long {
    advance_to(at_ms);
    AudioChunk chunk;
    chunk.data.assign(1920, 0.5f);
    chunk.sample_rate = 48000;
    chunk.device_type = type;
    chunk.starts_stream = captured_ms.has_value();
    if (captured_ms) chunk.captured_at = started + std::chrono::microseconds(std::llround(*captured_ms * 1000));
    EXPECT_TRUE(state->send_audio_chunk(std::move(chunk)));
    long silence = -1;
    while (auto got = rx.try_recv()) {
      if (got->device_type != type) continue;
      EXPECT_EQ(got->data.size() % 1920, 0u);
      silence = static_cast<long>(got->silence_before);
    }
    return silence;
  };
  EXPECT_EQ(silence_before(DeviceType::Microphone, 60, 10.0), -1);             // waits for the system's first audio
  EXPECT_EQ(silence_before(DeviceType::System, 340, 300.0), (300 - 10) * 48);  // which goes where it was captured
  EXPECT_EQ(silence_before(DeviceType::Microphone, 380, std::nullopt), 0);     // the microphone's follows on
  // The microphone's stream opened again 2090 ms after the start.
  EXPECT_EQ(silence_before(DeviceType::Microphone, 2140, 2090.0), (2090 - 90) * 48);
  // And again 2 s after its last audio ended, with a pause of 1 s in between.
  advance_to(2920);
  ASSERT_TRUE(state->pause());
  advance_to(3920);
  ASSERT_TRUE(state->resume());
  EXPECT_EQ(silence_before(DeviceType::Microphone, 4180, 4130.0), 1000 * 48);

  // A stream later than kOriginWait: the recording has begun without it.
  state->stop();
  rec.start();
  now = 0;
  EXPECT_EQ(silence_before(DeviceType::Microphone, 60, 10.0), -1);
  EXPECT_EQ(silence_before(DeviceType::Microphone, 1100, std::nullopt), 0);
  EXPECT_EQ(silence_before(DeviceType::System, 1500, 1450.0), 1440 * 48);
}

// A stop ends both sources at its instant: the streams' audio of that
// instant, which a server sends up to a fragment later, is waited for, and
// what one source has past the other's end was captured after the stop.
TEST(RecordingState, AStopEndsBothSourcesAtOneInstant) {
  struct Case {
    const char* name;
    std::size_t microphone_late;  // 40 ms chunks still to come at the stop
    std::size_t system_chunks;    // 10 ms chunks by then
    std::size_t system_late;
    std::size_t microphone, system;
  };
  // The stop comes 1000 ms in, when the microphone has 960 ms.
  // Audio placed at a position sits the limiter's look-ahead later.
  constexpr std::size_t kStop = 48000 + LoudnessNormalizer::look_ahead(48000);
  const Case cases[] = {
      {"the microphone's last fragments come during the wait", 2, 102, 0, 48960, 48960},
      {"a stalled microphone: the system ends at the stop's instant", 0, 102, 0, 46080, kStop},
      {"both come during the wait", 3, 98, 8, 50880, 50880},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedRecording rec;
    auto& [clock, state, started, rx] = rec;
    std::array<std::size_t, 2> sent{};
    auto send = [&](DeviceType type, std::size_t samples) {
      auto& at = sent[type == DeviceType::Microphone ? 0 : 1];
      AudioChunk chunk;
      chunk.data.assign(samples, 0.5f);
      chunk.sample_rate = 48000;
      chunk.device_type = type;
      chunk.starts_stream = at == 0;
      if (chunk.starts_stream) chunk.captured_at = started;
      at += samples;
      EXPECT_TRUE(state->send_audio_chunk(std::move(chunk)));
    };
    for (int i = 0; i < 24; ++i) send(DeviceType::Microphone, 1920);
    for (std::size_t i = 0; i < c.system_chunks; ++i) send(DeviceType::System, 480);
    clock.advance(1000ms);
    std::thread stop([&] {
      state->end_here(300ms);
      state->stop();
    });
    std::this_thread::sleep_for(30ms);
    for (std::size_t i = 0; i < c.microphone_late; ++i) send(DeviceType::Microphone, 1920);
    // In one chunk: the wait ends with the last send, so each one comes
    // before the stop.
    if (c.system_late > 0) send(DeviceType::System, 480 * c.system_late);
    stop.join();
    std::array<std::size_t, 2> out{};
    while (auto chunk = rx.try_recv())
      out[chunk->device_type == DeviceType::Microphone ? 0 : 1] += chunk->silence_before + chunk->data.size();
    EXPECT_EQ(out[0], c.microphone);
    EXPECT_EQ(out[1], c.system);
  }

  // Paused, the stop does not wait for audio the pause takes out anyway.
  ManualClock clock;
  auto state = RecordingState::create(clock.clock());
  state->start();
  state->set_stream_missing(DeviceType::System, true);
  AudioChunk chunk;
  chunk.data.assign(1920, 0.5f);
  chunk.device_type = DeviceType::Microphone;
  ASSERT_TRUE(state->send_audio_chunk(std::move(chunk)));
  clock.advance(2s);
  ASSERT_TRUE(state->pause());
  const auto before = std::chrono::steady_clock::now();
  state->end_here(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  state->stop();
}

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

  state->cleanup();
  EXPECT_FALSE(state->get_recording_duration());
  EXPECT_FALSE(state->get_active_recording_duration());
  EXPECT_EQ(state->get_total_pause_duration(), 0.0);
}

struct FirstAudioCase {
  const char* name;
  // Runs after start(); the clock stands at 2 s past the start. The
  // recording has a microphone only.
  std::function<void(RecordingState&, const ManualClock&)> arrange;
  double recording;  // then, after one more second
  double active;
};

// A chunk of the microphone whose first sample was captured `ago` before now.
void captured(RecordingState& state, const ManualClock& clock, std::chrono::nanoseconds ago) {
  AudioChunk chunk;
  chunk.data.assign(480, 0.1f);
  chunk.sample_rate = 48000;
  chunk.starts_stream = true;
  chunk.captured_at = clock.clock()() - ago;
  EXPECT_TRUE(state.send_audio_chunk(std::move(chunk)));
}

TEST(RecordingState, TheClockCountsFromTheFirstCapturedAudio) {
  const std::vector<FirstAudioCase> cases = {
      {"first audio captured 100 ms ago", [](RecordingState& s, auto& c) { captured(s, c, 100ms); }, 1.1, 1.1},
      {"later audio changes nothing",
       [](RecordingState& s, const ManualClock& c) {
         captured(s, c, 0ms);
         c.advance(500ms);
         captured(s, c, 0ms);
       },
       1.5, 1.5},
      {"never before the start", [](RecordingState& s, auto& c) { captured(s, c, 5s); }, 3.0, 3.0},
      {"never after its arrival", [](RecordingState& s, auto& c) { captured(s, c, -5s); }, 1.0, 1.0},
      {"no audio: from the start", [](auto&, auto&) {}, 3.0, 3.0},
      {"a pause before the first audio falls before the start",
       [](RecordingState& s, const ManualClock& c) {
         ASSERT_TRUE(s.pause());
         c.advance(1s);
         captured(s, c, 0ms);  // the pause's
         ASSERT_TRUE(s.resume());
         captured(s, c, 0ms);
       },
       1.0, 1.0},
      {"a pause after it is taken off",
       [](RecordingState& s, const ManualClock& c) {
         captured(s, c, 0ms);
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
    state->set_stream_missing(DeviceType::System, true);
    clock.advance(2s);
    c.arrange(*state, clock);
    clock.advance(1s);
    EXPECT_NEAR(*state->get_recording_duration(), c.recording, 1e-9);
    EXPECT_NEAR(*state->get_active_recording_duration(), c.active, 1e-9);
  }

  // Through capture: the chunk's time and the state's count from its start,
  // and a new start waits for audio again.
  ManualClock clock;
  auto state = RecordingState::create(clock.clock());
  auto [tx, rx] = runtime::channel<AudioChunk>();
  state->start();
  state->set_stream_missing(DeviceType::Microphone, true);
  state->set_audio_sender(std::move(tx));
  clock.advance(3s);
  auto speakers = std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{"Speakers", DeviceDirection::Output});
  auto processor = build_capture_processor(speakers, state, 48000, 1, DeviceType::System);
  EXPECT_FALSE(state->has_captured_audio());
  on_f32_data(processor, std::vector<float>(4800, 0.1f));
  EXPECT_TRUE(state->has_captured_audio());
  auto chunk = rx.try_recv();
  ASSERT_TRUE(chunk);
  EXPECT_NEAR(chunk->timestamp, 0.1, 1e-9);
  EXPECT_NEAR(*state->get_recording_duration(), 0.1, 1e-9);
  state->stop();
  EXPECT_FALSE(state->has_captured_audio());
  state->start();
  state->set_stream_missing(DeviceType::Microphone, false);
  state->set_stream_missing(DeviceType::System, true);
  EXPECT_FALSE(state->has_captured_audio());
  clock.advance(2s);
  captured(*state, clock, 0ms);
  EXPECT_NEAR(*state->get_recording_duration(), 0.0, 1e-9);
}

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
  EXPECT_EQ(mic.use_count(), 1);
  EXPECT_FALSE(state->last_error());
  EXPECT_EQ(state->error_count(), 0u);
  state->report_error(E::StreamFailed);
  EXPECT_EQ(calls.size(), 1u);
}

TEST(RecordingState, RecordingErrorIsEmittedFromACaptureThread) {
  shell::testing::DispatchHarness harness;
  std::mutex mutex;
  std::vector<std::string> events;
  harness.handle().add_event_sink([&](const std::string& event, const std::string& payload) {
    std::lock_guard lock(mutex);
    events.push_back(event + " " + payload);
  });
  auto state = RecordingState::create();
  state->start();
  state->set_error_callback([app = harness.handle()](AudioError e) { emit_recording_error(app, e); });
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
