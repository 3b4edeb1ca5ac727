/*
 * Feeds microphone and system chunks to the audio pipeline and reads the mixed windows from its
 * transcription and saver channels. A full window is 28800 samples, 600 ms at 48 kHz. Some fixture
 * tests call handle_chunk directly and drain the outputs at once. Others queue the input, move the
 * pipeline into a spawned task and read the outputs after joining it. The manager tests cover the
 * same task started through AudioPipelineManager, and a start that fails.
 */
#include "audio/pipeline.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/wait.h"

namespace quorvel::audio {
namespace {

// The default id of 1 lies far below the flush signals, so these chunks are treated as audio.
AudioChunk audio(DeviceType type, std::vector<float> data, double timestamp = 0.0, std::uint64_t id = 1) {
  return AudioChunk{std::move(data), timestamp, id, 48000, type};
}

// Takes what is queued and never waits. It stops on an empty channel as well as on a closed one,
// so a test with a running task must join it first.
std::vector<AudioChunk> drain(runtime::Receiver<AudioChunk>& rx) {
  std::vector<AudioChunk> out;
  while (auto chunk = rx.try_recv()) out.push_back(std::move(*chunk));
  return out;
}

// A pipeline fed synchronously; both output channels kept for inspection.
struct PipelineFixture : ::testing::Test {
  // The test keeps the input's sending end and the outputs' receiving ends; the pipeline owns the
  // opposite ends. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto [in_tx, in_rx] = runtime::channel<AudioChunk>();
    input = std::move(in_tx);
    auto [t_tx, t_rx] = runtime::channel<AudioChunk>();
    transcription = std::move(t_rx);
    auto [s_tx, s_rx] = runtime::channel<AudioChunk>();
    saver = std::move(s_rx);
    auto created = AudioPipeline::create(std::move(in_rx), std::move(t_tx), RecordingState::create(), 48000, "Mic",
                                         AudioDeviceKind::Wired, "Speakers", AudioDeviceKind::Unknown);
    ASSERT_TRUE(created) << created.error();
    pipeline.emplace(std::move(*created));
    pipeline->set_recording_sender(std::move(s_tx));
  }

  // Constructed before SetUp runs, so it also holds what creating the pipeline logs.
  log::ScopedCapture logs;
  // Optional so that a test can destroy the sender, which closes the input channel and lets the
  // task end.
  std::optional<AudioChunkSender> input;
  runtime::Receiver<AudioChunk> transcription;
  runtime::Receiver<AudioChunk> saver;
  std::optional<AudioPipeline> pipeline;
};

TEST(FlushSignalTest, TheElevenLargestIdsAreSignalsNumberedByComplement) {
  const std::uint64_t max = ~std::uint64_t{0};
  struct Case {
    std::uint64_t id;
    // The number is the complement of the id: max - 10 gives 10, the last signal, and max - 11 is
    // an ordinary id again.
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
  // The sums are 1.5, -1.5 and 0.5. The first two are cut to exactly 1 and -1, and the third
  // passes unchanged.
  buffer.push(DeviceType::Microphone, std::vector<float>{0.8f, -0.9f, 0.3f});
  buffer.push(DeviceType::System, std::vector<float>{0.7f, -0.6f, 0.2f});
  auto mixed = buffer.take_all();
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[0], 1.0f);
  EXPECT_EQ(mixed[1], -1.0f);
  EXPECT_FLOAT_EQ(mixed[2], 0.5f);
}

TEST_F(PipelineFixture, MicrophoneOnlyWindowsAreNumberedInOrder) {
  // Each chunk is exactly one window long, so each call yields a window without waiting for system
  // audio. All three chunks carry id 1, so the ids 0, 1 and 2 below are the pipeline's own
  // numbering.
  for (int i = 0; i < 3; ++i) pipeline->handle_chunk(audio(DeviceType::Microphone, std::vector<float>(28800, 0.25f), i));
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

TEST_F(PipelineFixture, AlternatingSourcesPadTheLaggingOne) {
  // After 59 rounds both sources hold 59 × 480 = 28320 samples, short of a window. The 60th
  // microphone chunk brings that side to 28800, and the loop ends before the system's 60th, which
  // leaves the system 480 samples behind.
  for (int i = 1; i <= 60; ++i) {
    pipeline->handle_chunk(audio(DeviceType::Microphone, std::vector<float>(480, 0.1f), i));
    if (i == 60) break;
    pipeline->handle_chunk(audio(DeviceType::System, std::vector<float>(480, 0.2f), i));
    ASSERT_TRUE(drain(transcription).empty()) << i;
  }
  auto windows = drain(transcription);
  ASSERT_EQ(windows.size(), 1u);
  // The window carries the time of the chunk that completed it, not of the first chunk in it.
  EXPECT_EQ(windows[0].timestamp, 60.0);
  ASSERT_EQ(windows[0].data.size(), 28800u);
  // The last sample with both sources in it: 0.1 + 0.2.
  EXPECT_FLOAT_EQ(windows[0].data[28319], 0.3f);
  EXPECT_FLOAT_EQ(windows[0].data[28320], 0.1f);  // the system share ends in zeros
}

TEST_F(PipelineFixture, AnOverlongChunkDropsItsOldestSamples) {
  std::vector<float> data(300000, 0.0f);
  // 300000 - 230400 = 69600 samples are dropped from the front, so this marker must become the
  // first sample of the first window.
  data[69600] = 0.5f;  // the first sample kept
  pipeline->handle_chunk(audio(DeviceType::Microphone, data));
  EXPECT_TRUE(logs->contains("⚠️ Microphone buffer overflow: 300000 > 230400 samples, dropping oldest 69600 samples"));
  auto windows = drain(transcription);
  // The 230400 samples kept are exactly eight windows of 28800, with no remainder.
  ASSERT_EQ(windows.size(), 8u);
  EXPECT_EQ(windows[0].data[0], 0.5f);
}

TEST_F(PipelineFixture, AnEmptyChunkCountsWithoutAWindow) {
  pipeline->handle_chunk(audio(DeviceType::System, {}));
  EXPECT_EQ(pipeline->chunks_received(), 1u);
  EXPECT_TRUE(drain(transcription).empty());
}

// The braces move the receiver into a local that is destroyed at once. This closes the
// transcription channel while the saver's stays open.
TEST_F(PipelineFixture, TheSaverGetsEveryWindowAfterTheTranscriptionReceiverIsGone) {
  { auto gone = std::move(transcription); }
  for (int i = 0; i < 2; ++i) pipeline->handle_chunk(audio(DeviceType::Microphone, std::vector<float>(28800, 0.1f)));
  auto copies = drain(saver);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1].chunk_id, 0u);  // not advanced without the transcription consumer
  EXPECT_EQ(pipeline->windows_sent(), 0u);
  EXPECT_TRUE(logs->contains("Failed to send transcription audio: channel closed"));
}

TEST_F(PipelineFixture, StopPassesOnTheRemainderOnceAndEnds) {
  // Neither source fills a window, so both wait in the buffer until a flush. The remainder is as
  // long as the longer source: 4000 mixed samples of 0.75, then 6000 of the microphone's 0.5.
  input->send(audio(DeviceType::Microphone, std::vector<float>(10000, 0.5f), 1.5));
  input->send(audio(DeviceType::System, std::vector<float>(4000, 0.25f), 2.0));
  // Signal 0 is sent twice. Only the first signal flushes the buffer; the later ones are just
  // logged, and none counts as a processed chunk.
  for (std::uint64_t n : {0, 0, 1, 2}) input->send(make_flush_signal(n));
  // Closes the channel before the task starts. What is already queued is still received before the
  // task sees the close.
  input.reset();
  // Drops what the setup logged, so the search below sees only later lines.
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
  // The time of the last chunk received, here the system's.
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
  // Each search starts after the previous match. This enforces the order and makes a repeated line
  // appear as often as it is listed, while other lines may stand between.
  std::size_t at = 0;
  for (const auto& line : expected) {
    auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found + line.size();
  }
}

// Measurements are handed over a batch at a time; none is lost at the end.
TEST_F(PipelineFixture, EveryChunkIsMeasuredInBatchesOfFifty) {
  // The 120 chunks make two batches of 50 and a rest of 20, counted across both sources.
  for (int i = 0; i < 120; ++i) input->send(audio(i % 2 ? DeviceType::System : DeviceType::Microphone,
                                                  std::vector<float>(480, 0.5f), i * 0.01));
  input.reset();
  // Fetched before the pipeline is moved into the task, since it can't be asked afterwards.
  auto results = pipeline->metrics_results();
  auto handle = runtime::spawn([p = std::move(*pipeline)]() mutable {
    return run_audio_pipeline(std::move(p), PipelineOptions{std::chrono::milliseconds(5)});
  });
  pipeline.reset();
  ASSERT_TRUE(handle.join_for(std::chrono::seconds(10)));
  std::vector<std::uint64_t> counts;
  // The records may arrive after the task has been joined, so they are polled. The counts are
  // cleared on each try because a snapshot holds all the records again.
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
  // The input is still open, and 50 ms is many times the 2 ms option, so waiting without audio
  // must not end the task. Closing the input below does.
  EXPECT_FALSE(handle.join_for(std::chrono::milliseconds(50)));
  input.reset();
  ASSERT_TRUE(handle.join_for(std::chrono::seconds(10)));
  EXPECT_TRUE(drain(transcription).empty());
}

TEST(PipelineManagerTest, StartRunsTheTaskFedThroughTheRecordingState) {
  auto state = RecordingState::create();
  state->start();
  auto [t_tx, t_rx] = runtime::channel<AudioChunk>();
  AudioPipelineManager manager(PipelineOptions{std::chrono::milliseconds(5)});
  ASSERT_TRUE(manager.start(state, std::move(t_tx), 48000, std::nullopt, "No Microphone", AudioDeviceKind::Unknown,
                            "No System Audio", AudioDeviceKind::Unknown));
  // Sent through the recording state and not the manager's sender, which shows that the start
  // connected the two.
  ASSERT_TRUE(state->send_audio_chunk(audio(DeviceType::Microphone, std::vector<float>(28800, 0.1f))));
  auto window = t_rx.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->data.size(), 28800u);
  state->stop();
  ASSERT_TRUE(manager.input_sender()->send(make_flush_signal(0)));
  // The returned sender is discarded and so destroyed. No other sender may be left after the stop,
  // or the task would keep waiting and the join below would time out.
  manager.take_input_sender();
  auto handle = manager.take_pipeline_handle();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->join_for(std::chrono::seconds(10)));
  EXPECT_EQ(t_rx.recv_for(std::chrono::seconds(1)).error(), runtime::RecvError::Closed);
}

// Runs in a test process of its own: once loaded, the runtime stays loaded.
TEST(PipelineManagerTest, AMissingSpeechEngineFailsTheStartWithoutATask) {
  // Set before anything asks for the speech engine. The last argument replaces a value the
  // environment may already have.
  ASSERT_EQ(setenv(kOrtDylibPathVariable, "/nonexistent/libonnxruntime.so.1", 1), 0);
  log::ScopedCapture logs;
  auto state = RecordingState::create();
  auto [t_tx, t_rx] = runtime::channel<AudioChunk>();
  AudioPipelineManager manager;
  auto started = manager.start(state, std::move(t_tx), 48000, std::nullopt, "Mic", AudioDeviceKind::Wired, "Sys",
                               AudioDeviceKind::Bluetooth);
  ASSERT_FALSE(started);
  // Asks the same factory for its reason, so the expected text follows whatever the loader says on
  // this machine.
  auto vad_error = VadProcessor::create(48000, 400).error();
  EXPECT_EQ(started.error(),
            "SPEECH_ENGINE_INIT_FAILED: the speech-detection engine (onnxruntime) could not start: " + vad_error);
  EXPECT_TRUE(logs->contains("Failed to create VAD processor: " + vad_error));
  // A failed start leaves no sender and no handle, so a later stop has nothing to close or wait
  // for.
  EXPECT_FALSE(manager.input_sender());
  EXPECT_FALSE(manager.take_pipeline_handle());
  EXPECT_TRUE(logs->contains("   System: 'Sys' (Bluetooth) - Buffer: (80ms, 200ms)"));
}

}  // namespace
}  // namespace quorvel::audio
