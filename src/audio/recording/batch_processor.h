// Per-chunk measurements of the mixing pipeline, condensed in batches on a
// task of their own. The latest records are kept in memory for the
// pipeline's life: kept all, they would grow with every batch of a long
// meeting (a few hundred a minute) though nothing reads them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "base/runtime.h"
#include "base/runtime_channel.h"
#include "records/audio_types.h"

namespace quorvel::audio {

struct ChunkMetrics {
  runtime::Clock::time_point measured_at;
  std::uint64_t chunk_id = 0;
  std::uint64_t sample_count = 0;
  double duration_ms = 0.0;
  float average_level = 0.0f;  // mean |x|; not a number for an empty chunk

  static ChunkMetrics of(const AudioChunk& chunk, runtime::Clock::time_point measured_at);
};

struct BatchStatistics {
  runtime::Clock::duration time_span{};
  std::uint64_t chunk_count = 0;
  std::uint64_t total_samples = 0;
  double total_duration_ms = 0.0;
  double chunks_per_second = 0.0;
  float average_level = 0.0f;
};

// One pass over the batch; an empty batch gives zeros.
BatchStatistics summarize_batch(const std::vector<ChunkMetrics>& batch);

using BatchProcessor = std::function<BatchStatistics(const std::vector<ChunkMetrics>&)>;

struct BatchResults {
  static constexpr std::size_t kDefaultMaxRecords = 1000;

  mutable std::shared_mutex lock;
  std::vector<BatchStatistics> records;
  // The oldest record goes when a new one would pass this.
  std::size_t max_records = kDefaultMaxRecords;

  void append(const BatchStatistics& stats);
  std::vector<BatchStatistics> snapshot() const;
};

// The batcher's task body; ends once the channel is closed and drained (or
// the runtime asks it to stop), summarising a partial batch first.
void batch_processor_loop(runtime::Receiver<ChunkMetrics> receiver, std::size_t batch_size,
                          runtime::Clock::duration flush_interval,
                          std::shared_ptr<const BatchProcessor> processor,
                          std::shared_ptr<BatchResults> results, std::stop_token stop);

class AudioMetricsBatcher {
 public:
  struct Options {
    std::size_t batch_size = 50;
    runtime::Clock::duration flush_interval = std::chrono::seconds(5);
    std::size_t max_records = BatchResults::kDefaultMaxRecords;
  };

  // Starts the loop as a detached task.
  AudioMetricsBatcher();
  explicit AudioMetricsBatcher(Options options);

  // Never waits; a measurement sent after the loop ended is dropped.
  void send(ChunkMetrics metrics) const { metrics_sender_.send(std::move(metrics)); }
  // The same for several measurements, in order, waking the task once.
  void send_all(std::span<const ChunkMetrics> metrics) const { metrics_sender_.send_all(metrics); }

  std::shared_ptr<const BatchResults> results() const { return results_; }

 private:
  std::shared_ptr<const BatchProcessor> processor_;
  std::size_t batch_size_;
  runtime::Clock::duration flush_interval_;
  runtime::Sender<ChunkMetrics> metrics_sender_;
  std::shared_ptr<BatchResults> results_;
};

}  // namespace quorvel::audio
