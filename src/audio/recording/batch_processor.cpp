/*
 * Chunk measurements go through a channel to one task, which gathers them into a batch and appends
 * one summary per batch to a bounded list. A batch is closed when it is full, when the channel has
 * been quiet for the flush interval, or when receiving ends. The task and the batcher share only
 * the channel, the processor and the results; the results are guarded by their own lock.
 */
#include "audio/recording/batch_processor.h"

#include <cmath>
#include <mutex>

namespace quorvel::audio {

ChunkMetrics ChunkMetrics::of(const AudioChunk& chunk, runtime::Clock::time_point measured_at) {
  ChunkMetrics m;
  m.measured_at = measured_at;
  m.chunk_id = chunk.chunk_id;
  m.sample_count = chunk.data.size();
  // The count becomes a double before the division, so fractions survive: 480 samples at 48000 Hz
  // give 10 ms.
  m.duration_ms = static_cast<double>(m.sample_count) / chunk.sample_rate * 1000.0;
  float sum = 0.0f;
  for (float x : chunk.data) sum += std::abs(x);
  m.average_level = sum / static_cast<float>(m.sample_count);
  return m;
}

BatchStatistics summarize_batch(const std::vector<ChunkMetrics>& batch) {
  BatchStatistics stats;
  if (batch.empty()) return stats;
  double level_sum = 0.0;
  for (const ChunkMetrics& m : batch) {
    stats.total_samples += m.sample_count;
    stats.total_duration_ms += m.duration_ms;
    level_sum += m.average_level;
  }
  stats.chunk_count = batch.size();
  // The span runs from the first measurement to the last, so it covers one gap fewer than there
  // are chunks: 50 chunks 10 ms apart span 490 ms, about 102 chunks per second. A single chunk
  // spans nothing and gets rate 0.
  auto span = batch.back().measured_at - batch.front().measured_at;
  stats.time_span = span > runtime::Clock::duration::zero() ? span : runtime::Clock::duration::zero();
  double seconds = std::chrono::duration<double>(stats.time_span).count();
  stats.chunks_per_second = seconds > 0.0 ? static_cast<double>(stats.chunk_count) / seconds : 0.0;
  // Each chunk counts equally, whatever its length, and one empty chunk's not-a-number level
  // carries over to the whole average.
  stats.average_level = static_cast<float>(level_sum / static_cast<double>(batch.size()));
  return stats;
}

void BatchResults::append(const BatchStatistics& stats) {
  std::unique_lock guard(lock);
  // With a limit of 0 the trimming below would erase one record from an empty list.
  if (max_records == 0) return;
  // Trims to one below the limit, so the new record brings the list exactly to it.
  if (records.size() >= max_records)
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - max_records + 1));
  records.push_back(stats);
}

std::vector<BatchStatistics> BatchResults::snapshot() const {
  std::shared_lock guard(lock);
  return records;
}

void batch_processor_loop(runtime::Receiver<ChunkMetrics> receiver, std::size_t batch_size,
                          runtime::Clock::duration flush_interval,
                          std::shared_ptr<const BatchProcessor> processor,
                          std::shared_ptr<BatchResults> results, std::stop_token stop) {
  std::vector<ChunkMetrics> batch;
  batch.reserve(batch_size);
  auto last_summary = runtime::Clock::now();
  auto summarize = [&] {
    std::vector<ChunkMetrics> taken;
    taken.reserve(batch_size);
    // The swap leaves `batch` empty but with room for a full batch, so filling it again does not
    // regrow it.
    taken.swap(batch);
    results->append((*processor)(taken));
    last_summary = runtime::Clock::now();
  };

  for (;;) {
    runtime::Received<ChunkMetrics> next = receiver.recv_for(flush_interval, stop);
    if (next) {
      batch.push_back(std::move(*next));
      if (batch.size() >= batch_size) summarize();
    } else if (next.error() == runtime::RecvError::Timeout) {
      // Each arrival starts a new wait, so measurements that keep coming faster than the interval
      // are summarised only when the batch is full.
      if (!batch.empty() && runtime::Clock::now() - last_summary >= flush_interval) summarize();
    } else {
      if (!batch.empty()) summarize();
      return;
    }
  }
}

AudioMetricsBatcher::AudioMetricsBatcher() : AudioMetricsBatcher(Options{}) {}

AudioMetricsBatcher::AudioMetricsBatcher(Options options)
    : processor_(std::make_shared<const BatchProcessor>(summarize_batch)),
      batch_size_(options.batch_size == 0 ? 1 : options.batch_size),
      flush_interval_(options.flush_interval),
      results_(std::make_shared<BatchResults>()) {
  // Set before the task starts, because this write takes no lock while append() reads the limit
  // from the task.
  results_->max_records = options.max_records;
  auto [sender, receiver] = runtime::channel<ChunkMetrics>();
  metrics_sender_ = std::move(sender);
  // The task captures its own handles and never `this`, so the batcher may be moved or destroyed
  // while the loop still drains the channel.
  runtime::spawn([receiver = std::move(receiver), batch_size = batch_size_, interval = flush_interval_,
                  processor = processor_, results = results_](std::stop_token stop) mutable {
    batch_processor_loop(std::move(receiver), batch_size, interval, std::move(processor),
                         std::move(results), std::move(stop));
  });
}

}  // namespace quorvel::audio
