#include "audio/recording/incremental_saver.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <system_error>

#include "audio/ffmpeg.h"
#include "audio/recording/meeting_folder.h"
#include "base/format.h"
#include "base/log.h"
#include "platform/file_writer.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {
constexpr const char* kIncrementalSaverTarget = "app_lib::audio::incremental_saver";
}  // namespace

std::string checkpoint_file_name(std::uint32_t index) { return quorvel::format("audio_chunk_{:03}.mp4", index); }

std::string concat_list_line(const std::string& path) {
  std::string line = "file '";
  for (char c : path) {
    if (c == '\'') line += "'\\''";
    else line.push_back(c);
  }
  line += "'\n";
  return line;
}

IncrementalAudioSaver::IncrementalAudioSaver(fs::path meeting_folder, std::uint32_t sample_rate,
                                             IncrementalSaverSettings settings)
    : checkpoints_dir_(meeting_folder / kCheckpointsFolderName),
      meeting_folder_(std::move(meeting_folder)),
      checkpoint_threshold_(static_cast<std::uint64_t>(sample_rate) * settings.checkpoint_seconds),
      memory_bound_(static_cast<std::uint64_t>(sample_rate) * settings.pending_memory_seconds),
      sample_rate_(sample_rate),
      settings_(std::move(settings)) {}

Result<IncrementalAudioSaver> create_incremental_saver(const fs::path& meeting_folder, std::uint32_t sample_rate,
                                                       IncrementalSaverSettings settings) {
  fs::path dir = meeting_folder / kCheckpointsFolderName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    return Errf("Checkpoints directory does not exist: {}", dir.native());
  }
  return IncrementalAudioSaver(meeting_folder, sample_rate, settings);
}

Status IncrementalAudioSaver::add_audio_chunk(std::vector<float> samples) {
  if (pending_.capacity() == 0) {
    // Room for a checkpoint's worth (at most the memory bound) and the lead
    // samples around it from the start, so the block is not regrown on the
    // way there.
    pending_.reserve(std::min(checkpoint_threshold_, memory_bound_) + samples.size() + 2 * kLeadSamples +
                     kAacFrameSamples);
    first_capacity_ = pending_.capacity();
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  ++pending_chunks_;
  const std::uint64_t pending = pending_samples();
  // Re-encoding the growing block on every window after a failure would run
  // FFmpeg several times a second; wait for another threshold's worth.
  if (pending < checkpoint_threshold_ || (retry_at_ != 0 && pending < retry_at_)) {
    spill_over_bound();
    return Ok();
  }
  if (auto saved = save_checkpoint(); !saved) {
    retry_at_ = pending_samples() + checkpoint_threshold_;
    spill_over_bound();
    return saved;
  }
  retry_at_ = 0;
  return Ok();
}

std::string_view IncrementalAudioSaver::pending_bytes() const {
  // The byte form FFmpeg reads and the raw file keeps: f32le, and this
  // machine is little-endian.
  static_assert(std::endian::native == std::endian::little);
  return {reinterpret_cast<const char*>(pending_.data() + lead_in_), memory_samples() * sizeof(float)};
}

void IncrementalAudioSaver::clear_memory() {
  pending_.clear();
  pending_chunks_ = 0;
  lead_in_ = 0;
  if (pending_.capacity() > first_capacity_) std::vector<float>().swap(pending_);
}

Status IncrementalAudioSaver::spill_memory() {
  if (memory_samples() == 0) return Ok();
  std::error_code ec;
  fs::create_directories(settings_.spill_file.parent_path(), ec);
  // Appended after the samples already kept; a partial append would shift
  // every later sample, so a failed one is cut off again.
  TRY(platform::write_file_synced_after(settings_.spill_file, spilled_samples_ * sizeof(float), pending_bytes(), 0600));
  spilled_samples_ += memory_samples();
  clear_memory();
  return Ok();
}

void IncrementalAudioSaver::spill_over_bound() {
  if (settings_.spill_file.empty() || memory_samples() <= memory_bound_) return;
  if (auto spilled = spill_memory(); !spilled) {
    if (!spill_failed_)
      log::error(kIncrementalSaverTarget, "Failed to keep pending audio in {}: {}; keeping it in memory",
                 settings_.spill_file.native(), spilled.error());
    spill_failed_ = true;
    return;
  }
  spill_failed_ = false;
  log::info(kIncrementalSaverTarget, "Kept {} pending samples in {}", spilled_samples_, settings_.spill_file.native());
}

Result<std::uint64_t> IncrementalAudioSaver::encode_pending(const fs::path& file, bool last) {
  if (pending_samples() == 0) {
    log::warn(kIncrementalSaverTarget, "Attempted to save empty checkpoint, skipping");
    return 0;
  }
  if (spilled_samples_ > 0) {
    // Audio kept on disk after failed checkpoints is encoded whole, from its
    // file; only its priming frame is dropped, so the joints beside it keep
    // the encoder's padding.
    TRY(spill_memory());
    const std::uint64_t frames =
        TRY(encode_raw_file_to_mp4(settings_.spill_file, sample_rate_, 1, file, KeptFrames{}, settings_.ffmpeg_limit));
    std::error_code ec;
    fs::remove(settings_.spill_file, ec);
    spilled_samples_ = 0;
    return frames;
  }
  // A checkpoint's own samples end on a frame boundary, with a lead-out of
  // the samples after them, so that its last kept frame is complete and the
  // next checkpoint, led in by its end, joins it without a gap. Too little
  // audio for that (or the last checkpoint): everything, padded.
  std::uint64_t own = memory_samples();
  std::uint64_t lead_out = 0;
  if (!last && own >= kLeadSamples + kAacFrameSamples) {
    own = (own - kLeadSamples) / kAacFrameSamples * kAacFrameSamples;
    lead_out = kLeadSamples;
  }
  KeptFrames keep{.skip = 1 + lead_in_ / kAacFrameSamples, .count = std::nullopt};
  if (lead_out > 0) keep.count = own / kAacFrameSamples;
  const std::string_view bytes{reinterpret_cast<const char*>(pending_.data()),
                               (lead_in_ + own + lead_out) * sizeof(float)};
  const std::uint64_t frames = TRY(encode_samples_to_mp4(bytes, sample_rate_, 1, file, keep, settings_.ffmpeg_limit));
  if (lead_out == 0) {
    clear_memory();
    return frames;
  }
  // The end of this checkpoint's own samples stays in front as the next
  // one's lead-in.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(lead_in_ + own - kLeadSamples));
  lead_in_ = kLeadSamples;
  pending_chunks_ = 1;
  return frames;
}

Status IncrementalAudioSaver::save_checkpoint(bool last) {
  const std::uint64_t before = pending_samples();
  const std::uint64_t frames = TRY(encode_pending(checkpoints_dir_ / checkpoint_file_name(checkpoint_count_), last));
  if (frames == 0) return Ok();
  const std::uint64_t samples = before - pending_samples();
  checkpoint_frames_.push_back(frames);
  ++checkpoint_count_;
  log::info(kIncrementalSaverTarget, "Saved checkpoint {}: {:.2f}s of audio ({} samples)", checkpoint_count_,
            static_cast<float>(samples) / static_cast<float>(sample_rate_), samples);
  return Ok();
}

Status IncrementalAudioSaver::move_pending_raw(const fs::path& target) {
  if (spilled_samples_ > 0) {
    TRY(spill_memory());
    if (!rename_file(settings_.spill_file, target)) {
      std::error_code ec;
      fs::copy_file(settings_.spill_file, target, ec);
      if (ec) return Err(platform::os_error_text(ec));
      fs::remove(settings_.spill_file, ec);
    }
    spilled_samples_ = 0;
    return Ok();
  }
  TRY(platform::write_file_synced(target, pending_bytes()));
  clear_memory();
  return Ok();
}

std::uint64_t IncrementalAudioSaver::checkpoint_frames() const {
  std::uint64_t frames = 0;
  for (std::uint64_t f : checkpoint_frames_) frames += f;
  return frames;
}

namespace {

// Joins `files` in order into `output` through the concat list `list_path`,
// without re-encoding; it succeeds only when the result holds the `frames`
// the files hold, and never leaves a truncated output.
Status merge_checkpoints(const std::vector<fs::path>& files, std::uint64_t frames, std::uint32_t sample_rate,
                         const fs::path& list_path, const fs::path& output, std::chrono::milliseconds limit) {
  std::string list;
  for (const auto& file : files) {
    std::error_code ec;
    fs::path canonical = fs::canonical(file, ec);
    if (ec) return Err(platform::os_error_text(ec));
    // A line break would end the list entry and start a directive of its own.
    if (canonical.native().find_first_of("\r\n") != std::string::npos) {
      return Err("path contains a line break");
    }
    list += concat_list_line(canonical.native());
  }
  TRY(platform::write_file_synced(list_path, list));

  auto ffmpeg = cached_ffmpeg_path();
  if (!ffmpeg) return Err("FFmpeg not found. Please install FFmpeg to finalize recordings.");
  log::info(kIncrementalSaverTarget, "Using FFmpeg at: {}", ffmpeg->native());

  // The merge writes "<output>.part" (hence the explicit format).
  fs::path partial = partial_output_path(output);
  auto remove_partial = [&] {
    std::error_code ec;
    fs::remove(partial, ec);
  };
  auto run = run_ffmpeg(*ffmpeg,
                        {"-protocol_whitelist", "file", "-f", "concat", "-safe", "0", "-i", list_path.native(), "-c",
                         "copy", "-f", "mp4", "-y", partial.native()},
                        "", limit);
  if (!run) {
    remove_partial();
    return Err(run.error());
  }
  const std::string err_text = ffmpeg_error_text(*run);
  const std::string cause = ffmpeg_failure_cause(err_text);
  auto fail = [&](const std::string& what) {
    remove_partial();
    log::error(kIncrementalSaverTarget, "FFmpeg merge failed: {}{}", what, cause);
    if (!err_text.empty()) log::error(kIncrementalSaverTarget, "FFmpeg stderr: {}", ffmpeg_error_excerpt(err_text));
    return Errf("FFmpeg concat failed: {}{}", what, cause);
  };
  if (run->timed_out) return fail(quorvel::format("timed out after {} ms", limit.count()));
  if (!run->status.success()) return fail(run->status.to_string());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(partial, ec))) {
    return Errf("Merged audio file was not created: {}{}", output.native(), cause);
  }
  // Exit status 0 is no proof that the file was written whole.
  if (auto held = check_holds_audio(partial, frames, sample_rate); !held) return fail(held.error());
  if (auto renamed = rename_file(partial, output); !renamed) {
    remove_partial();
    return Err(renamed.error());
  }
  return Ok();
}

}  // namespace

Result<fs::path> IncrementalAudioSaver::finalize() {
  log::info(kIncrementalSaverTarget, "Finalizing incremental recording...");
  if (pending_samples() > 0) {
    log::info(kIncrementalSaverTarget, "Saving final checkpoint with remaining {} chunks", pending_chunks_);
    TRY(save_checkpoint(/*last=*/true));
    clear_memory();
  }
  if (checkpoint_count_ == 0) return Err("No audio checkpoints to merge - recording may have failed");

  fs::path output = meeting_folder_ / "audio.mp4";
  log::info(kIncrementalSaverTarget, "Merging {} checkpoints into final audio file...", checkpoint_count_);
  std::vector<fs::path> files;
  for (std::uint32_t i = 0; i < checkpoint_count_; ++i) {
    fs::path checkpoint = checkpoints_dir_ / checkpoint_file_name(i);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(checkpoint, ec))) {
      return Errf("Checkpoint file missing: {}", checkpoint.native());
    }
    files.push_back(std::move(checkpoint));
  }
  TRY(merge_checkpoints(files, checkpoint_frames(), sample_rate_, checkpoints_dir_ / "concat_list.txt", output,
                        settings_.ffmpeg_limit));
  log::info(kIncrementalSaverTarget, "Successfully merged {} checkpoints → {}", checkpoint_count_, output.native());
  log::info(kIncrementalSaverTarget, "Cleaning up {} checkpoint files", checkpoint_count_);
  std::error_code ec;
  fs::remove_all(checkpoints_dir_, ec);
  if (ec)
    log::warn(kIncrementalSaverTarget, "Failed to clean up checkpoints directory: {}", platform::os_error_text(ec));
  log::info(kIncrementalSaverTarget, "Finalized recording: {}", output.native());
  return output;
}

KeptAudio IncrementalAudioSaver::finalize_in(const fs::path& folder) {
  log::info(kIncrementalSaverTarget, "Keeping the recording's audio in {}", folder.native());
  KeptAudio kept;
  kept.checkpoint_seconds = static_cast<double>(checkpoint_frames()) / sample_rate_;
  // The pending audio first: unlike the checkpoints, it exists nowhere else.
  std::uint64_t tail_frames = 0;
  if (pending_samples() > 0) {
    kept.tail_seconds = static_cast<double>(pending_samples()) / sample_rate_;
    const fs::path tail = folder / checkpoint_file_name(checkpoint_count_);
    auto encoded = encode_pending(tail, /*last=*/true);
    if (!encoded) {
      log::error(kIncrementalSaverTarget, "Failed to encode the pending audio: {}; keeping the raw samples",
                 encoded.error());
      kept.error = encoded.error();
      const fs::path raw = folder / kUnsavedRawAudioName;
      if (auto moved = move_pending_raw(raw); !moved) {
        log::error(kIncrementalSaverTarget, "Failed to keep the raw samples in {}: {}", raw.native(), moved.error());
        kept.error += quorvel::format("; the raw samples could not be kept either: {}", moved.error());
        std::error_code ec;
        fs::remove(raw, ec);
      } else {
        kept.raw_file = raw;
      }
      return kept;
    }
    tail_frames = *encoded;
    kept.tail_file = tail;
  }
  if (checkpoint_count_ == 0 && kept.tail_file.empty()) {
    kept.error = "No audio checkpoints to merge - recording may have failed";
    return kept;
  }
  // The checkpoints are joined where they are: copies beside the tail
  // would only take room on a disk that may be short of it.
  std::vector<fs::path> files;
  for (std::uint32_t i = 0; i < checkpoint_count_; ++i) files.push_back(checkpoints_dir_ / checkpoint_file_name(i));
  if (!kept.tail_file.empty()) files.push_back(kept.tail_file);
  const fs::path output = folder / "audio.mp4";
  const fs::path list = folder / "concat_list.txt";
  auto merged =
      merge_checkpoints(files, checkpoint_frames() + tail_frames, sample_rate_, list, output, settings_.ffmpeg_limit);
  std::error_code ec;
  fs::remove(list, ec);
  if (!merged) {
    log::error(kIncrementalSaverTarget, "Failed to merge the kept checkpoints: {}", merged.error());
    kept.error = merged.error();
    return kept;
  }
  if (!kept.tail_file.empty()) fs::remove(kept.tail_file, ec);
  kept.file = output;
  return kept;
}

}  // namespace quorvel::audio
