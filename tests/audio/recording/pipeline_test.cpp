#include "audio/recording/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/wait.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {

AudioChunk audio(DeviceType type, std::vector<float> data, double timestamp = 0.0, std::uint64_t id = 1) {
  return AudioChunk{std::move(data), timestamp, id, 48000, type};
}

std::vector<AudioChunk> drain(runtime::Receiver<AudioChunk>& rx) {
  std::vector<AudioChunk> out;
  while (auto chunk = rx.try_recv()) out.push_back(std::move(*chunk));
  return out;
}

// A pipeline fed synchronously; both output channels kept for inspection.
struct PipelineFixture : ::testing::Test {
  void SetUp() override {
    auto [in_tx, in_rx] = runtime::channel<AudioChunk>();
    input = std::move(in_tx);
    auto [t_tx, t_rx] = runtime::channel<AudioChunk>();
    transcription = std::move(t_rx);
    auto [s_tx, s_rx] = runtime::channel<AudioChunk>();
    saver = std::move(s_rx);
    state = RecordingState::create();
    auto created = AudioPipeline::create(std::move(in_rx), std::move(t_tx), state, 48000, "Mic",
                                         AudioDeviceKind::Wired, "Speakers", AudioDeviceKind::Unknown);
    ASSERT_TRUE(created) << created.error();
    pipeline.emplace(std::move(*created));
    pipeline->set_recording_sender(std::move(s_tx));
  }

  log::ScopedCapture logs;
  std::shared_ptr<RecordingState> state;
  std::optional<AudioChunkSender> input;
  runtime::Receiver<AudioChunk> transcription;
  runtime::Receiver<AudioChunk> saver;
  std::optional<AudioPipeline> pipeline;
};

TEST(FlushSignalTest, TheElevenLargestIdsAreSignalsNumberedByComplement) {
  const std::uint64_t max = ~std::uint64_t{0};
  struct Case {
    std::uint64_t id;
    bool signal;
    std::uint64_t number;
  } cases[] = {{max, true, 0}, {max - 1, true, 1}, {max - 10, true, 10}, {max - 11, false, 0}, {0, false, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_flush_signal(c.id), c.signal) << c.id;
    if (c.signal) {
      EXPECT_EQ(flush_number(c.id), c.number);
    }
  }
  auto signal = make_flush_signal(2);
  EXPECT_EQ(signal.chunk_id, max - 2);
  EXPECT_TRUE(signal.data.empty());
  EXPECT_EQ(signal.timestamp, 0.0);
  EXPECT_EQ(signal.sample_rate, 16000u);
  EXPECT_EQ(signal.device_type, DeviceType::Microphone);
}

TEST(MixTest, SumsAreLimitedToExactlyOne) {
  AudioRingBuffer buffer(48000);
  buffer.push(DeviceType::Microphone, std::vector<float>{0.8f, -0.9f, 0.3f});
  buffer.push(DeviceType::System, std::vector<float>{0.7f, -0.6f, 0.2f});
  auto mixed = buffer.take_all();
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[0], 1.0f);
  EXPECT_EQ(mixed[1], -1.0f);
  EXPECT_FLOAT_EQ(mixed[2], 0.5f);
}

// A recording with one stream: its windows go out as they fill, numbered in
// order, without waiting for the source that has no stream.
TEST_F(PipelineFixture, OneSourceWindowsAreNumberedInOrder) {
  for (DeviceType only : {DeviceType::Microphone, DeviceType::System}) {
    SCOPED_TRACE(debug_name(only));
    SetUp();
    state->set_stream_missing(only == DeviceType::Microphone ? DeviceType::System : DeviceType::Microphone, true);
    for (int i = 0; i < 3; ++i) pipeline->handle_chunk(audio(only, std::vector<float>(28800, 0.25f), i * 0.01));
    auto windows = drain(transcription);
    ASSERT_EQ(windows.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(windows[i].chunk_id, i);
      EXPECT_EQ(windows[i].data, std::vector<float>(28800, 0.25f));
      EXPECT_EQ(windows[i].sample_rate, 48000u);
    }
    EXPECT_EQ(drain(saver).size(), 3u);
    EXPECT_EQ(pipeline->windows_sent(), 3u);
  }
}

// Each source's sample i carries i: the microphone in steps of 2^-10, the
// system below one such step in steps of 2^-19, so every mixed sample is an
// exact float that tells which sample of each source it holds.
constexpr std::size_t kRampPeriod = 512;
float mic_ramp(std::size_t i) { return static_cast<float>(i % kRampPeriod) / 1024.0f; }
float system_ramp(std::size_t i) { return static_cast<float>(i % kRampPeriod) / (1024.0f * 512.0f); }

std::vector<float> ramp_chunk(DeviceType type, std::size_t first, std::size_t size) {
  std::vector<float> out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = type == DeviceType::Microphone ? mic_ramp(first + i) : system_ramp(first + i);
  return out;
}

// Every sample of `mixed` is the sum of both ramps' samples of its index.
void expect_ramps_mixed(const std::vector<float>& mixed) {
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    if (mixed[i] == mic_ramp(i) + system_ramp(i)) continue;
    if (wrong++ == 0) ADD_FAILURE() << "sample " << i << " holds " << mixed[i];
  }
  EXPECT_EQ(wrong, 0u);
}

struct Delivery {
  double at_ms;
  DeviceType type;
  std::size_t chunk;
};

// Both sources deliver 10 ms chunks for `seconds`, each chunk late by its own
// random delay below `jitter_ms` (a stream still delivers in order).
std::vector<Delivery> jittered_deliveries(int seconds, double jitter_ms, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> late(0.0, jitter_ms);
  std::vector<Delivery> all;
  for (DeviceType type : {DeviceType::Microphone, DeviceType::System}) {
    double previous = 0.0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(seconds) * 100; ++k) {
      previous = std::max(previous, 10.0 * static_cast<double>(k) + late(random));
      all.push_back({previous, type, k});
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const Delivery& a, const Delivery& b) { return a.at_ms < b.at_ms; });
  return all;
}

TEST_F(PipelineFixture, JitteredSourcesAreMixedSampleForSampleWithoutPadding) {
  constexpr int kSeconds = 60;
  constexpr std::size_t kChunk = 480;
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    SetUp();
    for (const Delivery& d : jittered_deliveries(kSeconds, 150.0, seed))
      pipeline->handle_chunk(audio(d.type, ramp_chunk(d.type, d.chunk * kChunk, kChunk), d.at_ms / 1000.0));
    const std::size_t windows_before_flush = drain(transcription).size();
    pipeline->handle_chunk(make_flush_signal(0));
    auto rest = drain(transcription);
    ASSERT_LE(rest.size(), 1u);

    // What the saver got is the whole mix; the transcription had the same windows.
    std::vector<float> mixed;
    for (const auto& window : drain(saver)) mixed.insert(mixed.end(), window.data.begin(), window.data.end());
    const std::size_t delivered = kSeconds * 48000;
    EXPECT_EQ(windows_before_flush + rest.size(), delivered / 28800 + (rest.empty() ? 0 : 1));
    ASSERT_EQ(mixed.size(), delivered);
    expect_ramps_mixed(mixed);
  }
}

// The running task takes whatever chunks wait at once: fed as the capture
// streams feed it, it still mixes every sample in order, and each window goes
// out once it is complete, not at the (here 30 s) receive timeout.
TEST_F(PipelineFixture, TheTaskTakesWaitingChunksTogetherAndMixesEverySampleInOrder) {
  constexpr int kSeconds = 7;
  constexpr std::size_t kChunk = 480;
  AudioChunkSender in = std::move(*input);
  input.reset();
  auto handle = runtime::spawn([p = std::move(*pipeline)]() mutable {
    return run_audio_pipeline(std::move(p), PipelineOptions{std::chrono::seconds(30)});
  });
  pipeline.reset();
  std::size_t sent = 0;
  for (const Delivery& d : jittered_deliveries(kSeconds, 150.0, 3)) {
    ASSERT_TRUE(in.send(audio(d.type, ramp_chunk(d.type, d.chunk * kChunk, kChunk), d.at_ms / 1000.0)));
    // Pauses now and then, so that the task takes batches of every size.
    if (++sent % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::size_t delivered = kSeconds * 48000;
  std::vector<float> mixed;
  for (std::uint64_t w = 0; w < delivered / 28800; ++w) {
    auto window = transcription.recv_for(std::chrono::seconds(20));
    ASSERT_TRUE(window) << "window " << w;
    EXPECT_EQ(window->chunk_id, w);
    mixed.insert(mixed.end(), window->data.begin(), window->data.end());
  }
  { auto gone = std::move(in); }  // the end of the input passes on the remainder
  ASSERT_TRUE(handle.join_for(std::chrono::seconds(20)));
  for (const auto& rest : drain(transcription)) mixed.insert(mixed.end(), rest.data.begin(), rest.data.end());
  ASSERT_EQ(mixed.size(), delivered);
  expect_ramps_mixed(mixed);
}

// A source whose stream delivers nothing holds the other back for the stall
// bound of time, counted on the chunks' arrival; then its share is silence.
TEST_F(PipelineFixture, AStalledSourceIsSilentOnceItHasDeliveredNothingForTheBound) {
  struct Case {
    std::optional<std::chrono::milliseconds> stall;  // none: the default
    std::size_t padded_after_chunk;                  // microphone chunks of 10 ms delivered
  } cases[] = {{std::nullopt, 300}, {std::chrono::milliseconds(300), 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded_after_chunk);
    SetUp();
    if (c.stall) pipeline->set_source_stall(*c.stall);
    std::optional<std::size_t> second_window_at;
    for (std::size_t k = 0; k < 400; ++k) {
      const double at = (static_cast<double>(k) + 1) * 0.01;
      pipeline->handle_chunk(audio(DeviceType::Microphone, ramp_chunk(DeviceType::Microphone, k * 480, 480), at));
      // The system stream delivers its first second only.
      if (k < 100)
        pipeline->handle_chunk(audio(DeviceType::System, ramp_chunk(DeviceType::System, k * 480, 480), at));
      if (!second_window_at && pipeline->windows_sent() >= 2) second_window_at = k + 1;
    }
    EXPECT_EQ(second_window_at, c.padded_after_chunk);
    auto windows = drain(transcription);
    ASSERT_GE(windows.size(), 2u);
    const auto& padded = windows[1].data;
    ASSERT_EQ(padded.size(), 28800u);
    // 0.4 s of the system's second second, then silence.
    EXPECT_EQ(padded[19199], mic_ramp(28800 + 19199) + system_ramp(28800 + 19199));
    EXPECT_EQ(padded[19200], mic_ramp(28800 + 19200));
    EXPECT_EQ(padded[28799], mic_ramp(28800 + 28799));
  }
}

// What a source hands over: its samples [first, first + count) at `at_ms`,
// after `silence` samples the sound system dropped just before them.
struct Handover {
  double at_ms;
  DeviceType type;
  std::size_t first;
  std::size_t count;
  std::size_t silence = 0;
};

// One source's capture: 40 ms chunks of a timeline `length` samples long,
// where `lost` spans never arrive (the chunk after one tells its length, as
// the capture does) and `arrival` maps a chunk's end (ms of audio) to when
// it is handed over, later by up to `jitter_ms`.
struct SourceScript {
  DeviceType type;
  std::size_t length;
  std::vector<std::pair<std::size_t, std::size_t>> lost;
  std::function<double(double)> arrival = [](double t) { return t; };
  double jitter_ms = 15.0;
};

std::vector<Handover> handovers(const SourceScript& script, unsigned seed) {
  constexpr std::size_t kChunk = 1920;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> late(0.0, script.jitter_ms);
  std::vector<Handover> out;
  double previous = 0.0;
  std::size_t silence = 0;
  for (std::size_t at = 0; at < script.length;) {
    auto lost = std::find_if(script.lost.begin(), script.lost.end(), [&](const auto& span) { return span.first == at; });
    if (lost != script.lost.end()) {
      silence += lost->second - lost->first;
      at = lost->second;
      continue;
    }
    std::size_t end = std::min(at + kChunk, script.length);
    for (const auto& span : script.lost)
      if (span.first > at) end = std::min(end, span.first);
    previous = std::max(previous, script.arrival(static_cast<double>(end) / 48.0) + late(random));
    out.push_back({previous, script.type, at, end - at, std::exchange(silence, 0)});
    at = end;
  }
  return out;
}

// Hands the chunks over as the task takes them: those that arrived together
// as one batch, windows taken after the batch. Answers the whole mix, the
// flush's remainder included.
std::vector<float> mix_of(AudioPipeline& pipeline, runtime::Receiver<AudioChunk>& saver, std::vector<Handover> all) {
  std::stable_sort(all.begin(), all.end(), [](const Handover& a, const Handover& b) { return a.at_ms < b.at_ms; });
  for (std::size_t i = 0; i < all.size();) {
    const double batch = all[i].at_ms;
    for (; i < all.size() && all[i].at_ms == batch; ++i) {
      AudioChunk chunk = audio(all[i].type, ramp_chunk(all[i].type, all[i].first, all[i].count), batch / 1000.0);
      chunk.silence_before = all[i].silence;
      pipeline.queue_chunk(std::move(chunk));
    }
    pipeline.take_windows();
  }
  pipeline.handle_chunk(make_flush_signal(0));
  std::vector<float> mixed;
  for (const auto& window : drain(saver)) mixed.insert(mixed.end(), window.data.begin(), window.data.end());
  return mixed;
}

bool has_sample(const SourceScript& s, std::size_t i) {
  return i < s.length &&
         std::none_of(s.lost.begin(), s.lost.end(), [&](const auto& span) { return i >= span.first && i < span.second; });
}

// Sample i of each source at place i of the mix, silence where it had none.
void expect_mixed_in_place(const std::vector<float>& mixed, const SourceScript& mic, const SourceScript& system) {
  ASSERT_EQ(mixed.size(), std::max(mic.length, system.length));
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    const float want = (has_sample(mic, i) ? mic_ramp(i) : 0.0f) + (has_sample(system, i) ? system_ramp(i) : 0.0f);
    if (mixed[i] == want) continue;
    if (wrong++ == 0) ADD_FAILURE() << "place " << i << " (" << i / 48 << " ms) holds " << mixed[i] << ", not " << want;
  }
  EXPECT_EQ(wrong, 0u);
}

constexpr std::size_t ms(double t) { return static_cast<std::size_t>(t * 48); }

// A program held still from `from` to `to` (ms) reads nothing meanwhile,
// then hands a source's backlog over `delay` later, in `pieces` bursts 30 ms
// apart.
std::function<double(double)> held(double from, double to, double delay, int pieces = 1) {
  return [=](double t) {
    if (t < from) return t;
    const double piece = (to + delay - from) / pieces;
    const double burst = to + delay + 30.0 * std::floor(std::min<double>(pieces - 1, (t - from) / piece));
    return std::max(t, burst);
  };
}

// Late audio is mixed where it belongs, whatever order the sources' backlogs
// come in; a loss is silence of its length in its own source's place, and
// the mix is exactly as long as the sources' time.
TEST_F(PipelineFixture, BacklogsAndLossesAreMixedInTheirPlace) {
  struct Case {
    const char* name;
    SourceScript mic, system;
  };
  const std::vector<Case> cases = {
      {"held 3 s, the microphone's backlog in one burst before the system's",
       {DeviceType::Microphone, ms(9000), {}, held(3000, 6000, 0)},
       {DeviceType::System, ms(9000), {}, held(3000, 6000, 300)}},
      {"held 4 s, both backlogs in bursts, the system's first",
       {DeviceType::Microphone, ms(10000), {}, held(2000, 6000, 250, 5)},
       {DeviceType::System, ms(10000), {}, held(2000, 6000, 0, 4)}},
      {"held 12 s, the server kept 10 s of each and dropped the rest",
       {DeviceType::Microphone, ms(18000), {{ms(12000), ms(14000)}}, held(2000, 14000, 0)},
       {DeviceType::System, ms(18000), {{ms(12040), ms(14000)}}, held(2000, 14000, 120)}},
      {"a system device that gave nothing for 3 s, told as a loss when it came back",
       {DeviceType::Microphone, ms(10000), {}},
       {DeviceType::System, ms(10000), {{ms(4000), ms(7000)}}}},
      {"sources of different lengths, jittered by 150 ms",
       {DeviceType::Microphone, ms(6000) + 17, {}, [](double t) { return t; }, 150.0},
       {DeviceType::System, ms(5400) + 3, {}, [](double t) { return t; }, 150.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto all = handovers(c.mic, 1);
    for (auto& h : handovers(c.system, 2)) all.push_back(h);
    expect_mixed_in_place(mix_of(*pipeline, saver, all), c.mic, c.system);
    EXPECT_EQ(pipeline->ring_buffer().dropped_late(DeviceType::Microphone), 0u);
    EXPECT_EQ(pipeline->ring_buffer().dropped_late(DeviceType::System), 0u);
  }
}

// A backlog that comes after the stall bound, told as no loss, finds part of
// its place mixed as silence already: that stretch alone is dropped, and what
// follows it is in its place again.
TEST_F(PipelineFixture, ABacklogLaterThanTheStallBoundLosesOnlyThePartMixedAsSilence) {
  SourceScript mic{DeviceType::Microphone, ms(12000), {}};
  SourceScript system{DeviceType::System, ms(12000), {}, [](double t) { return t < 3000 ? t : std::max(t, 7000.0); }};
  auto all = handovers(mic, 1);
  for (auto& h : handovers(system, 2)) all.push_back(h);
  const auto mixed = mix_of(*pipeline, saver, all);
  ASSERT_EQ(mixed.size(), mic.length);
  const std::size_t dropped = pipeline->ring_buffer().dropped_late(DeviceType::System);
  EXPECT_GT(dropped, ms(1000));
  // Places with the microphone alone: one stretch, everything else both.
  std::vector<std::size_t> alone;
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    if (mixed[i] == mic_ramp(i) + system_ramp(i)) continue;
    if (mixed[i] == mic_ramp(i))
      alone.push_back(i);
    else
      ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  ASSERT_FALSE(alone.empty());
  for (std::size_t i = alone.front(); i <= alone.back(); ++i) wrong += mixed[i] != mic_ramp(i);
  EXPECT_EQ(wrong, 0u);
  EXPECT_NEAR(static_cast<double>(alone.front()), static_cast<double>(ms(3000)), static_cast<double>(ms(40)));
  EXPECT_NEAR(static_cast<double>(alone.back() - alone.front() + 1), static_cast<double>(dropped), 1.0);
}

// A source far ahead of one that delivers nothing waits for it no longer than
// the queue's bound, and loses none of its samples.
TEST_F(PipelineFixture, ASourceBeyondTheQueueBoundGoesOnWithoutTheOther) {
  const std::size_t bound = pipeline->ring_buffer().max_samples();
  std::vector<float> data(bound + 28800, 0.25f);
  data.front() = 0.5f;
  pipeline->handle_chunk(audio(DeviceType::Microphone, data));
  auto windows = drain(transcription);
  ASSERT_GE(windows.size(), 2u);
  EXPECT_EQ(windows[0].data[0], 0.5f);
  EXPECT_EQ(windows[0].data[1], 0.25f);
}

TEST_F(PipelineFixture, AnEmptyChunkCountsWithoutAWindow) {
  pipeline->handle_chunk(audio(DeviceType::System, {}));
  EXPECT_EQ(pipeline->chunks_received(), 1u);
  EXPECT_TRUE(drain(transcription).empty());
}

TEST_F(PipelineFixture, TheSaverGetsEveryWindowAfterTheTranscriptionReceiverIsGone) {
  { auto gone = std::move(transcription); }
  state->set_stream_missing(DeviceType::System, true);
  for (int i = 0; i < 2; ++i) pipeline->handle_chunk(audio(DeviceType::Microphone, std::vector<float>(28800, 0.1f)));
  auto copies = drain(saver);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1].chunk_id, 0u);  // not advanced without the transcription consumer
  EXPECT_EQ(pipeline->windows_sent(), 0u);
  EXPECT_TRUE(logged(logs, "Failed to send transcription audio: channel closed"));
}

TEST_F(PipelineFixture, StopPassesOnTheRemainderOnceAndEnds) {
  input->send(audio(DeviceType::Microphone, std::vector<float>(10000, 0.5f), 1.5));
  input->send(audio(DeviceType::System, std::vector<float>(4000, 0.25f), 2.0));
  for (std::uint64_t n : {0, 0, 1, 2}) input->send(make_flush_signal(n));
  input.reset();
  logs->clear();
  auto handle = runtime::spawn([p = std::move(*pipeline)]() mutable {
    return run_audio_pipeline(std::move(p), PipelineOptions{std::chrono::milliseconds(5)});
  });
  pipeline.reset();
  ASSERT_TRUE(handle.join_for(std::chrono::seconds(10)));
  auto out = drain(transcription);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].data.size(), 10000u);
  EXPECT_FLOAT_EQ(out[0].data[3999], 0.75f);
  EXPECT_FLOAT_EQ(out[0].data[4000], 0.5f);
  EXPECT_EQ(out[0].timestamp, 2.0);
  EXPECT_EQ(drain(saver).size(), 1u);
  // Both output channels are closed once the task has ended.
  EXPECT_EQ(transcription.try_recv().error(), runtime::RecvError::Closed);
  EXPECT_EQ(saver.try_recv().error(), runtime::RecvError::Closed);
  std::string text = logs->text();
  std::vector<std::string> expected = {
      "📥 Received FLUSH signal #0 - flushing VAD processor",
      "Flushing remaining audio from pipeline (processed 2 chunks)",
      "📥 Received FLUSH signal #0 - flushing VAD processor",
      "📥 Received FLUSH signal #1 - flushing VAD processor",
      "📥 Received FLUSH signal #2 - flushing VAD processor",
      "Audio pipeline: sender closed after processing 2 chunks",
      "Flushing remaining audio from pipeline (processed 2 chunks)",
      "VAD-driven audio pipeline ended"};
  std::size_t at = 0;
  for (const auto& line : expected) {
    auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found + line.size();
  }
}

// Measurements are handed over a batch at a time; none is lost at the end.
TEST_F(PipelineFixture, EveryChunkIsMeasuredInBatchesOfFifty) {
  for (int i = 0; i < 120; ++i) input->send(audio(i % 2 ? DeviceType::System : DeviceType::Microphone,
                                                  std::vector<float>(480, 0.5f), i * 0.01));
  input.reset();
  auto results = pipeline->metrics_results();
  auto handle = runtime::spawn([p = std::move(*pipeline)]() mutable {
    return run_audio_pipeline(std::move(p), PipelineOptions{std::chrono::milliseconds(5)});
  });
  pipeline.reset();
  ASSERT_TRUE(handle.join_for(std::chrono::seconds(10)));
  std::vector<std::uint64_t> counts;
  ASSERT_TRUE(quorvel::testing::wait_until([&] {
    counts.clear();
    for (const auto& record : results->snapshot()) counts.push_back(record.chunk_count);
    return counts.size() >= 3;
  }));
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{50, 50, 20}));
  EXPECT_FLOAT_EQ(results->snapshot()[0].average_level, 0.5f);
}

TEST_F(PipelineFixture, AnIdleChannelKeepsTheTaskWaiting) {
  auto handle = runtime::spawn([p = std::move(*pipeline)]() mutable {
    return run_audio_pipeline(std::move(p), PipelineOptions{std::chrono::milliseconds(2)});
  });
  pipeline.reset();
  EXPECT_FALSE(handle.join_for(std::chrono::milliseconds(50)));
  input.reset();
  ASSERT_TRUE(handle.join_for(std::chrono::seconds(10)));
  EXPECT_TRUE(drain(transcription).empty());
}

TEST(PipelineManagerTest, StartRunsTheTaskFedThroughTheRecordingState) {
  auto state = RecordingState::create();
  state->start();
  state->set_stream_missing(DeviceType::System, true);
  auto [t_tx, t_rx] = runtime::channel<AudioChunk>();
  AudioPipelineManager manager(PipelineOptions{std::chrono::milliseconds(5)});
  ASSERT_TRUE(manager.start(state, std::move(t_tx), 48000, std::nullopt, "No Microphone", AudioDeviceKind::Unknown,
                            "No System Audio", AudioDeviceKind::Unknown));
  ASSERT_TRUE(state->send_audio_chunk(audio(DeviceType::Microphone, std::vector<float>(28800, 0.1f))));
  auto window = t_rx.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->data.size(), 28800u);
  state->stop();
  ASSERT_TRUE(manager.input_sender()->send(make_flush_signal(0)));
  manager.take_input_sender();
  auto handle = manager.take_pipeline_handle();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->join_for(std::chrono::seconds(10)));
  EXPECT_EQ(t_rx.recv_for(std::chrono::seconds(1)).error(), runtime::RecvError::Closed);
}

// The runtime is loaded once per path, so a missing one fails even after
// another test loaded it from the default name.
TEST(PipelineManagerTest, AMissingSpeechEngineFailsTheStartWithoutATask) {
  ASSERT_EQ(setenv(kOrtDylibPathVariable, "/nonexistent/libonnxruntime.so.1", 1), 0);
  log::ScopedCapture logs;
  auto state = RecordingState::create();
  auto [t_tx, t_rx] = runtime::channel<AudioChunk>();
  AudioPipelineManager manager;
  auto started = manager.start(state, std::move(t_tx), 48000, std::nullopt, "Mic", AudioDeviceKind::Wired, "Sys",
                               AudioDeviceKind::Bluetooth);
  ASSERT_FALSE(started);
  auto vad_error = VadProcessor::create(48000, 400).error();
  EXPECT_EQ(started.error(),
            "SPEECH_ENGINE_INIT_FAILED: the speech-detection engine (onnxruntime) could not start: " + vad_error);
  EXPECT_TRUE(logged(logs, "Failed to create VAD processor: " + vad_error));
  EXPECT_FALSE(manager.input_sender());
  EXPECT_FALSE(manager.take_pipeline_handle());
  EXPECT_TRUE(logged(logs, "   System: 'Sys' (Bluetooth) - Buffer: (80ms, 200ms)"));
}

}  // namespace
}  // namespace quorvel::audio
