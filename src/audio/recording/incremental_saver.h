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
#include <string_view>
#include <vector>

#include "audio/encode.h"
#include "base/result.h"

namespace quorvel::audio {

struct IncrementalSaverSettings {
  // Seconds of audio per checkpoint.
  std::uint64_t checkpoint_seconds = 30;
  // Limit of one FFmpeg run (encoding or merge).
  std::chrono::milliseconds ffmpeg_limit = kDefaultFfmpegRunLimit;
  // While checkpoints fail: seconds of pending audio held in memory before
  // they are appended to `spill_file`.
  std::uint64_t pending_memory_seconds = 120;
  // Raw f32le samples beyond that bound; empty: everything stays in memory.
  std::filesystem::path spill_file{};
};

// The name of the raw samples kept when even a fallback folder's encoding
// fails: 32-bit float little-endian, mono, at the recording's rate.
inline constexpr const char* kUnsavedRawAudioName = "audio.f32le";

// "audio_chunk_000.mp4" ... "audio_chunk_999.mp4", "audio_chunk_1000.mp4".
std::string checkpoint_file_name(std::uint32_t index);

// One line of FFmpeg's concat list for `path`: "file '<path>'" with each
// single quote written as '\'' and a line feed.
std::string concat_list_line(const std::string& path);

// Where finalize_in kept a recording's audio.
struct KeptAudio {
  // One checked file holding all of it, "<folder>/audio.mp4"; empty when
  // only the pieces below could be kept.
  std::filesystem::path file;
  // Seconds in the checkpoints of the meeting folder's ".checkpoints".
  double checkpoint_seconds = 0;
  // The audio after those checkpoints: `tail_seconds` of it in the checked
  // MP4 `tail_file`, or else as raw samples in `raw_file` (not playable),
  // or else nowhere.
  double tail_seconds = 0;
  std::filesystem::path tail_file;
  std::filesystem::path raw_file;
  // Why it is not in one file.
  std::string error;
};

class IncrementalAudioSaver {
 public:
  IncrementalAudioSaver(std::filesystem::path meeting_folder, std::uint32_t sample_rate,
                        IncrementalSaverSettings settings);

  // Takes the samples over. A checkpoint is written once the pending total
  // reaches the threshold; after a failed one the next attempt waits for
  // another threshold's worth, and nothing pending is dropped: beyond the
  // memory bound it goes to the spill file (kept in memory when that
  // cannot be written).
  Status add_audio_chunk(std::vector<float> samples);
  // Encodes the pending audio (spilled samples first) under the next index
  // and takes it out of the pending audio; a failure keeps it all. Unless
  // `last`, the final kLeadSamples or more stay pending: they are encoded
  // with this checkpoint only as its lead-out, and are the next one's own
  // (see KeptFrames).
  Status save_checkpoint(bool last = false);
  // Writes the remaining samples as a last checkpoint, merges all
  // checkpoints into "audio.mp4" and removes ".checkpoints". Answers the
  // merged file's path. A failure keeps checkpoints and pending audio.
  Result<std::filesystem::path> finalize();
  // After a failed finalize: the same into the existing folder `folder`
  // (outside the meeting folder): the pending audio becomes a checkpoint
  // there, and the meeting folder's checkpoints and it are merged into
  // "<folder>/audio.mp4". Says where the audio is: that one file, or the
  // pieces (the meeting folder's checkpoints and the pending audio as its
  // own checkpoint in `folder`, or as kUnsavedRawAudioName there when it
  // cannot be encoded).
  KeptAudio finalize_in(const std::filesystem::path& folder);
  // What the checkpoints written so far hold, as checked when written.
  std::uint64_t checkpoint_frames() const;

  std::uint32_t checkpoint_count() const { return checkpoint_count_; }
  std::uint64_t checkpoint_threshold() const { return checkpoint_threshold_; }
  // In memory and in the spill file.
  std::uint64_t pending_samples() const { return memory_samples() + spilled_samples_; }
  std::uint64_t spilled_samples() const { return spilled_samples_; }
  const std::filesystem::path& checkpoints_dir() const { return checkpoints_dir_; }
  const std::filesystem::path& meeting_folder() const { return meeting_folder_; }

 private:
  // Encodes the pending audio into `file` and empties it; answers the
  // frames the checked file holds, 0 (nothing written) when there is none.
  Result<std::uint64_t> encode_pending(const std::filesystem::path& file, bool last);
  // Appends the samples in memory to the spill file and empties the memory;
  // a failed append leaves the file as it was.
  Status spill_memory();
  void spill_over_bound();
  // The pending audio as the raw file `target`, then emptied.
  Status move_pending_raw(const std::filesystem::path& target);

  // The pending samples in memory (after the lead-in), in the byte form
  // FFmpeg reads.
  std::string_view pending_bytes() const;
  std::uint64_t memory_samples() const { return pending_.size() - lead_in_; }
  // Empties the samples in memory; a block grown past its first size by
  // failed checkpoints is given back.
  void clear_memory();

  // The samples held in memory, in order, in one block reused from
  // checkpoint to checkpoint: kept as the windows that arrived, each
  // checkpoint's worth would be freed into the allocator's heaps in pieces,
  // where the pages stay resident and a long recording's memory creeps up.
  std::vector<float> pending_;
  // The chunks taken into `pending_` since it was last emptied.
  std::size_t pending_chunks_ = 0;
  std::size_t first_capacity_ = 0;
  // Samples of an encoder's lead-in and lead-out, around a checkpoint's own.
  static constexpr std::uint64_t kLeadSamples = 2 * kAacFrameSamples;
  // At the front of `pending_`: the last kLeadSamples of the previous
  // checkpoint when it ended on a frame boundary with a lead-out, the next
  // one's lead-in; otherwise 0.
  std::size_t lead_in_ = 0;
  std::uint64_t spilled_samples_ = 0;
  bool spill_failed_ = false;
  std::filesystem::path checkpoints_dir_;
  std::filesystem::path meeting_folder_;
  std::uint64_t checkpoint_threshold_;
  std::uint64_t memory_bound_;
  std::uint32_t checkpoint_count_ = 0;
  // The frames each checkpoint holds, by index.
  std::vector<std::uint64_t> checkpoint_frames_;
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
