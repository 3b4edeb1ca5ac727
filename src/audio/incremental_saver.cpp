/*
 * Collects recorded samples in memory, encodes them into numbered checkpoint files and finally
 * joins those into one audio file. add_audio_chunk gathers windows until the threshold and then
 * calls save_checkpoint; finalize calls it once more for the rest and lets FFmpeg copy the streams
 * together. checkpoint_count_ is both the number of files written and the next index, so it moves
 * only after a successful encode. The checkpoints folder must exist before the saver is created,
 * and a successful finalize removes it, which makes finalize the last call.
 */
#include "audio/incremental_saver.h"

#include <bit>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "audio/ffmpeg.h"
#include "audio/meeting_folder.h"
#include "base/log.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {
constexpr const char* kIncrementalSaverTarget = "app_lib::audio::incremental_saver";
}  // namespace

// The recovery compares the names on disk with this function's result, so another pattern would
// make checkpoints already written look incomplete.
std::string checkpoint_file_name(std::uint32_t index) { return fmt::format("audio_chunk_{:03}.mp4", index); }

std::string concat_list_line(const std::string& path) {
  std::string line = "file '";
  for (char c : path) {
    // Inside single quotes nothing can be escaped, so the quote is closed, an escaped one added
    // and a new quote opened: it's.mp4 becomes 'it'\''s.mp4'.
    if (c == '\'') line += "'\\''";
    else line.push_back(c);
  }
  line += "'\n";
  return line;
}

// Members are initialized in the order of their declaration, and checkpoints_dir_ is declared
// before meeting_folder_: it reads the parameter before the move empties it. Swapping the two
// declarations would break the path. At 48000 Hz and 30 s the threshold is 1,440,000 samples.
IncrementalAudioSaver::IncrementalAudioSaver(fs::path meeting_folder, std::uint32_t sample_rate,
                                             IncrementalSaverSettings settings)
    : checkpoints_dir_(meeting_folder / kCheckpointsFolderName),
      meeting_folder_(std::move(meeting_folder)),
      checkpoint_threshold_(static_cast<std::uint64_t>(sample_rate) * settings.checkpoint_seconds),
      sample_rate_(sample_rate),
      settings_(settings) {}

Result<IncrementalAudioSaver> create_incremental_saver(const fs::path& meeting_folder, std::uint32_t sample_rate,
                                                       IncrementalSaverSettings settings) {
  fs::path dir = meeting_folder / kCheckpointsFolderName;
  std::error_code ec;
  // The status of the entry itself, not of a link's target; an entry whose status cannot be read
  // counts as absent.
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    return Errf("Checkpoints directory does not exist: {}", dir.native());
  }
  return IncrementalAudioSaver(meeting_folder, sample_rate, settings);
}

Status IncrementalAudioSaver::add_audio_chunk(std::vector<float> samples) {
  // Counted before the move, which leaves the vector without its samples.
  pending_samples_ += samples.size();
  pending_chunks_.push_back(std::move(samples));
  if (pending_samples_ < checkpoint_threshold_) return Ok();
  // Re-encoding the growing block on every window after a failure would run
  // FFmpeg several times a second; wait for another threshold's worth.
  if (retry_at_ != 0 && pending_samples_ < retry_at_) return Ok();
  if (auto saved = save_checkpoint(); !saved) {
    // With a threshold of 1,440,000, a failure at exactly that total puts the next attempt at
    // 2,880,000; if that one succeeds, a single checkpoint holds all 60 s.
    retry_at_ = pending_samples_ + checkpoint_threshold_;
    return saved;
  }
  // Reached only after a successful save, so a failed encode keeps its samples for the next
  // attempt.
  retry_at_ = 0;
  pending_chunks_.clear();
  pending_samples_ = 0;
  return Ok();
}

Status IncrementalAudioSaver::save_checkpoint() {
  // One copy, straight into the byte form FFmpeg reads (f32le; this
  // machine is little-endian).
  static_assert(std::endian::native == std::endian::little);
  std::string bytes;
  // Sized from the running total, while the loop copies by the chunks' own sizes: pending_samples_
  // must equal the sum of those sizes or the copy would run past the end. 1,440,000 samples take
  // 5,760,000 bytes.
  bytes.resize(pending_samples_ * sizeof(float));
  std::size_t at = 0;
  for (const auto& chunk : pending_chunks_) {
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (chunk.empty()) continue;
    std::memcpy(bytes.data() + at, chunk.data(), chunk.size() * sizeof(float));
    at += chunk.size() * sizeof(float);
  }
  // Chunks without a single sample use up no index, so the numbering stays free of gaps.
  if (bytes.empty()) {
    log::warn(kIncrementalSaverTarget, "Attempted to save empty checkpoint, skipping");
    return Ok();
  }
  fs::path file = checkpoints_dir_ / checkpoint_file_name(checkpoint_count_);
  TRY(encode_samples_to_mp4(bytes, sample_rate_, 1, file, settings_.ffmpeg_limit));
  // Only after the encode succeeded: a failed attempt leaves the index to the next one, which
  // writes to the same file name.
  ++checkpoint_count_;
  log::info(kIncrementalSaverTarget, "Saved checkpoint {}: {:.2}s of audio ({} samples)", checkpoint_count_,
            static_cast<float>(pending_samples_) / static_cast<float>(sample_rate_), pending_samples_);
  return Ok();
}

// An error before the final rename leaves the checkpoints on disk, where the audio recovery can
// still join them.
Result<fs::path> IncrementalAudioSaver::finalize() {
  log::info(kIncrementalSaverTarget, "Finalizing incremental recording...");
  if (!pending_chunks_.empty()) {
    log::info(kIncrementalSaverTarget, "Saving final checkpoint with remaining {} chunks", pending_chunks_.size());
    // On failure this returns before the pending list is cleared, so the samples stay in memory.
    TRY(save_checkpoint());
    pending_chunks_.clear();
    pending_samples_ = 0;
  }
  if (checkpoint_count_ == 0) return Err("No audio checkpoints to merge - recording may have failed");

  fs::path output = meeting_folder_ / "audio.mp4";
  log::info(kIncrementalSaverTarget, "Merging {} checkpoints into final audio file...", checkpoint_count_);
  std::string list;
  // Indexes run from 0 to checkpoint_count_ - 1, which is recording order. A missing file stops
  // the merge, as skipping it would shorten the audio unnoticed.
  for (std::uint32_t i = 0; i < checkpoint_count_; ++i) {
    fs::path checkpoint = checkpoints_dir_ / checkpoint_file_name(i);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(checkpoint, ec))) {
      return Errf("Checkpoint file missing: {}", checkpoint.native());
    }
    // FFmpeg resolves relative list entries against the list's own folder, so the entries are made
    // absolute.
    fs::path canonical = fs::canonical(checkpoint, ec);
    if (ec) return Err(platform::os_error_text(ec));
    // A line break would end the list entry and start a directive of its own.
    if (canonical.native().find_first_of("\r\n") != std::string::npos) {
      return Err("path contains a line break");
    }
    list += concat_list_line(canonical.native());
  }
  fs::path list_path = checkpoints_dir_ / "concat_list.txt";
  TRY(write_text_file(list_path, list));

  auto ffmpeg = cached_ffmpeg_path();
  if (!ffmpeg) return Err("FFmpeg not found. Please install FFmpeg to finalize recordings.");
  log::info(kIncrementalSaverTarget, "Using FFmpeg at: {}", ffmpeg->native());

  // The merge writes "audio.mp4.part" (hence the explicit format) so that a
  // failed run never leaves a truncated "audio.mp4" behind.
  fs::path partial = partial_output_path(output);
  auto remove_partial = [&] {
    std::error_code ec;
    fs::remove(partial, ec);
  };
  // "-safe 0" lets the concat reader accept absolute paths, the whitelist limits it to local
  // files, and "-c copy" joins the streams without encoding them again.
  auto run = run_ffmpeg(*ffmpeg,
                        {"-protocol_whitelist", "file", "-f", "concat", "-safe", "0", "-i", list_path.native(), "-c",
                         "copy", "-f", "mp4", "-y", partial.native()},
                        "", settings_.ffmpeg_limit);
  // No result at all means FFmpeg could not be run; a run that ended badly is handled below.
  if (!run) {
    remove_partial();
    return Err(run.error());
  }
  if (run->timed_out || !run->status.success()) {
    remove_partial();
    std::string err_text = ffmpeg_error_text(*run);
    if (run->timed_out) err_text = fmt::format("timed out after {} ms", settings_.ffmpeg_limit.count());
    log::error(kIncrementalSaverTarget, "FFmpeg merge failed: {}", err_text);
    return Errf("FFmpeg concat failed: {}", err_text);
  }
  std::error_code ec;
  // A successful exit status alone does not prove that the file was written.
  if (!fs::exists(fs::symlink_status(partial, ec))) {
    return Errf("Merged audio file was not created: {}", output.native());
  }
  if (auto renamed = rename_file(partial, output); !renamed) {
    remove_partial();
    return Err(renamed.error());
  }
  log::info(kIncrementalSaverTarget, "Successfully merged {} checkpoints → {}", checkpoint_count_, output.native());
  log::info(kIncrementalSaverTarget, "Cleaning up {} checkpoint files", checkpoint_count_);
  // Only after the rename, since until then the checkpoints are the lasting copy of the recording.
  // A failed cleanup is just logged: the merged file is already complete.
  fs::remove_all(checkpoints_dir_, ec);
  if (ec)
    log::warn(kIncrementalSaverTarget, "Failed to clean up checkpoints directory: {}", platform::os_error_text(ec));
  log::info(kIncrementalSaverTarget, "Finalized recording: {}", output.native());
  return output;
}

}  // namespace quorvel::audio
