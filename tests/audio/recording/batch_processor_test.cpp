/*
 * Checks how chunks are measured, how a batch is summed up, and how batches form in the
 * background. Metrics go through a channel to a loop that closes a batch when it is full, when the
 * interval passes or when the channel closes, and adds a record to shared results. The tests poll
 * or join before reading those results, because the loop runs beside them.
 */
#include "audio/recording/batch_processor.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace quorvel::audio {
namespace {

using namespace std::chrono_literals;

ChunkMetrics metric(std::uint64_t id, runtime::Clock::time_point at, std::uint64_t samples = 480,
                    float level = 0.5f) {
  ChunkMetrics m;
  m.measured_at = at;
  m.chunk_id = id;
  m.sample_count = samples;
  // 48 samples are one millisecond at 48 kHz, so the default 480 last 10 ms.
  m.duration_ms = samples / 48.0;
  m.average_level = level;
  return m;
}

// Polls the results for at most two seconds.
std::vector<BatchStatistics> wait_for_records(const BatchResults& results, std::size_t count) {
  // On a timeout the records found so far are returned, so the caller must check their number
  // itself.
  auto deadline = runtime::Clock::now() + 2s;
  auto records = results.snapshot();
  while (records.size() < count && runtime::Clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    records = results.snapshot();
  }
  return records;
}

TEST(ChunkMetricsTest, MeasuresAChunk) {
  AudioChunk chunk{{0.5f, -0.25f, 0.0f, 0.75f}, 1.5, 9, 48000, DeviceType::System};
  auto now = runtime::Clock::now();
  ChunkMetrics m = ChunkMetrics::of(chunk, now);
  EXPECT_EQ(m.measured_at, now);
  EXPECT_EQ(m.chunk_id, 9u);
  EXPECT_EQ(m.sample_count, 4u);
  EXPECT_DOUBLE_EQ(m.duration_ms, 4.0 / 48.0);
  // The mean of the absolute values: (0.5 + 0.25 + 0 + 0.75) / 4. A signed mean would be 0.25.
  EXPECT_FLOAT_EQ(m.average_level, 0.375f);
  // A chunk without samples has no mean and gives NaN, unlike an empty batch, whose level is 0.
  EXPECT_TRUE(std::isnan(ChunkMetrics::of(AudioChunk{{}, 0, 0, 48000, DeviceType::System}, now).average_level));
}

TEST(BatchStatisticsTest, SummarisesABatch) {
  auto t0 = runtime::Clock::now();
  BatchStatistics s = summarize_batch({metric(0, t0, 480, 0.2f), metric(1, t0 + 250ms, 960, 0.4f),
                                       metric(2, t0 + 500ms, 480, 0.6f)});
  EXPECT_EQ(s.chunk_count, 3u);
  EXPECT_EQ(s.total_samples, 1920u);
  EXPECT_DOUBLE_EQ(s.total_duration_ms, 40.0);
  EXPECT_EQ(s.time_span, runtime::Clock::duration(500ms));
  // Three chunks over the half second between the first and the last.
  EXPECT_DOUBLE_EQ(s.chunks_per_second, 6.0);
  EXPECT_FLOAT_EQ(s.average_level, 0.4f);

  // With no time between first and last, the rate is set to 0 and not divided by a zero span.
  BatchStatistics same_instant = summarize_batch({metric(0, t0), metric(1, t0)});
  EXPECT_EQ(same_instant.time_span, runtime::Clock::duration::zero());
  EXPECT_EQ(same_instant.chunks_per_second, 0.0);

  // The last metric is a second older than the first; the span is held at zero and not negative.
  BatchStatistics backwards = summarize_batch({metric(0, t0 + 1s), metric(1, t0)});
  EXPECT_EQ(backwards.time_span, runtime::Clock::duration::zero());

  BatchStatistics empty = summarize_batch({});
  EXPECT_EQ(empty.chunk_count, 0u);
  EXPECT_EQ(empty.total_samples, 0u);
  EXPECT_EQ(empty.average_level, 0.0f);
}

TEST(AudioMetricsBatcherTest, FullBatchesThenTheRestWhenTheChannelCloses) {
  // Declared outside the block because the last record is added when the batcher is destroyed at
  // its end.
  std::shared_ptr<const BatchResults> results;
  {
    AudioMetricsBatcher batcher;
    results = batcher.results();
    auto t0 = runtime::Clock::now();
    // Sent 1 ms apart, so the second batch, 50 to 99, spans 49 ms. The last 20 stay pending.
    for (std::uint64_t i = 0; i < 120; ++i) batcher.send(metric(i, t0 + i * 1ms));
    auto records = wait_for_records(*results, 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].chunk_count, 50u);
    EXPECT_EQ(records[1].chunk_count, 50u);
    EXPECT_EQ(records[1].time_span, runtime::Clock::duration(49ms));
  }
  auto records = wait_for_records(*results, 3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].chunk_count, 20u);
}

TEST(AudioMetricsBatcherTest, IdleIntervalSummarisesAPartialBatch) {
  // Seven metrics can't fill a batch of 50, so only the 50 ms interval can bring this record.
  AudioMetricsBatcher batcher({50, 50ms});
  for (std::uint64_t i = 0; i < 7; ++i) batcher.send(metric(i, runtime::Clock::now()));
  auto records = wait_for_records(*batcher.results(), 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].chunk_count, 7u);
}

// A long meeting makes a few hundred records a minute: only the latest stay.
TEST(AudioMetricsBatcherTest, OnlyTheLatestRecordsAreKept) {
  AudioMetricsBatcher batcher({.batch_size = 1, .max_records = 3});
  // Every metric becomes a record of its own, and its sample count marks which one it is.
  for (std::uint64_t i = 0; i < 5; ++i) batcher.send(metric(i, runtime::Clock::now(), i));
  ASSERT_TRUE(quorvel::testing::wait_until([&] {
    // Waits for the last mark, 4, because a count of three is already reached by marks 0 to 2.
    auto records = batcher.results()->snapshot();
    return !records.empty() && records.back().total_samples == 4;
  }));
  auto records = batcher.results()->snapshot();
  ASSERT_EQ(records.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(records[i].total_samples, i + 2);
}

TEST(AudioMetricsBatcherTest, ClosingWithAnEmptyBatchAddsNothing) {
  auto [tx, rx] = runtime::channel<ChunkMetrics>();
  auto results = std::make_shared<BatchResults>();
  auto processor = std::make_shared<const BatchProcessor>(summarize_batch);
  auto loop = runtime::spawn([&, rx = std::move(rx)](std::stop_token stop) mutable {
    // The 10 s interval is longer than the 2 s join below, so only full batches and the close can
    // act here.
    batch_processor_loop(std::move(rx), 2, 10s, processor, results, stop);
  });
  for (std::uint64_t i = 0; i < 4; ++i) tx.send(metric(i, runtime::Clock::now()));
  tx.close();
  ASSERT_TRUE(loop.join_for(2s));
  // Four metrics fill two batches of two, so nothing is left for a third record at the close.
  EXPECT_EQ(results->snapshot().size(), 2u);
}

}  // namespace
}  // namespace quorvel::audio
