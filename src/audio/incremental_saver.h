// The checkpoint writer of a recording with auto-save: every 30 s of samples
// (a setting) become one ".checkpoints/audio_chunk_NNN.mp4", so a crash
// loses at most the samples not yet in a checkpoint; finalize() writes the
// rest and merges every checkpoint into "audio.mp4" without re-encoding.
//
//   auto saver = TRY(create_incremental_saver(folder, 48000));
//   TRY(saver.add_audio_chunk(std::move(chunk.data)));   // per mixed window
//   auto audio = TRY(saver.finalize());                    // at the stop
//
// Not thread-safe: its owner keeps it behind a mutex (IncrementalSaverSlot).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "audio/encode.h"
#include "base/result.h"

namespace quorvel::audio {

struct IncrementalSaverSettings {
  // Seconds of audio per checkpoint.
  std::uint64_t checkpoint_seconds = 30;
  // Limit of one FFmpeg run (encoding or merge).
  std::chrono::milliseconds ffmpeg_limit = kDefaultFfmpegRunLimit;
};

// "audio_chunk_000.mp4" ... "audio_chunk_999.mp4", "audio_chunk_1000.mp4".
std::string checkpoint_file_name(std::uint32_t index);

// One line of FFmpeg's concat list for `path`: "file '<path>'" with each
// single quote written as '\'' and a line feed.
std::string concat_list_line(const std::string& path);

class IncrementalAudioSaver {
 public:
  IncrementalAudioSaver(std::filesystem::path meeting_folder, std::uint32_t sample_rate,
                        IncrementalSaverSettings settings);

  // Takes the samples over. A checkpoint is written once the pending total
  // reaches the threshold; after a failed one the next attempt waits for
  // another threshold's worth, and nothing pending is dropped.
  Status add_audio_chunk(std::vector<float> samples);
  // Encodes everything pending under the next index; leaves the pending
  // list as it is (callers empty it).
  Status save_checkpoint();
  // Writes the remaining samples as a last checkpoint, merges all
  // checkpoints into "audio.mp4" and removes ".checkpoints". Answers the
  // merged file's path.
  Result<std::filesystem::path> finalize();

  std::uint32_t checkpoint_count() const { return checkpoint_count_; }
  std::uint64_t checkpoint_threshold() const { return checkpoint_threshold_; }
  std::uint64_t pending_samples() const { return pending_samples_; }
  const std::filesystem::path& checkpoints_dir() const { return checkpoints_dir_; }
  const std::filesystem::path& meeting_folder() const { return meeting_folder_; }

 private:
  std::vector<std::vector<float>> pending_chunks_;
  std::uint64_t pending_samples_ = 0;
  std::filesystem::path checkpoints_dir_;
  std::filesystem::path meeting_folder_;
  std::uint64_t checkpoint_threshold_;
  std::uint32_t checkpoint_count_ = 0;
  std::uint32_t sample_rate_;
  // After a failed checkpoint: the pending total at which to try again.
  std::uint64_t retry_at_ = 0;
  IncrementalSaverSettings settings_;
};

// Fails with "Checkpoints directory does not exist: <folder>/.checkpoints"
// when nothing is there.
Result<IncrementalAudioSaver> create_incremental_saver(const std::filesystem::path& meeting_folder,
                                                       std::uint32_t sample_rate,
                                                       IncrementalSaverSettings settings = {});

// The checkpoint writer as the recording saver and its accumulation task
// share it: whoever holds `mutex` may use `saver`. A whole FFmpeg run can
// happen under the lock.
struct IncrementalSaverSlot {
  explicit IncrementalSaverSlot(IncrementalAudioSaver s) : saver(std::move(s)) {}
  std::mutex mutex;
  IncrementalAudioSaver saver;
};

}  // namespace quorvel::audio
