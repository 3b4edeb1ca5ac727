/*
 * Keeps one meeting's audio, transcript and metadata on disk while it is recorded. The start
 * creates the folder and hands back a channel sender; a spawned task takes chunks from that
 * channel into the incremental saver, while transcript segments arrive separately and rewrite
 * their JSON file. The stop waits for the task, merges the audio, writes the final transcripts and
 * metadata, then announces the result. state_mutex_ guards the name, folder, metadata, saver slot
 * and task handle, segments_mutex_ guards the transcript list, and the slot has its own mutex
 * because the task and the stop both use the saver.
 */
#include "audio/recording/recording_saver.h"

#include <system_error>
#include <utility>
#include <thread>

#include "audio/ffmpeg.h"
#include "audio/recording/meeting_folder.h"
#include "base/debug_quote.h"
#include "base/format.h"
#include "base/log.h"
#include "config/recording_preferences.h"
#include "database/models.h"
#include "json/json.h"
#include "platform/allocator.h"
#include "platform/file_writer.h"
#include "platform/paths.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {
constexpr const char* kRecordingSaverTarget = "app_lib::audio::recording_saver";
}  // namespace

// Without a meeting folder both meeting_folder and transcript_file are null. The transcript path
// is only composed here, so the caller must have written the file before sending the payload.
json::Value recording_saved_payload(const fs::path& audio_file, const std::optional<fs::path>& meeting_folder,
                                    const std::optional<std::string>& meeting_name) {
  json::Object payload{
      {"audio_file", platform::path_text_lossy(audio_file)},
      {"meeting_folder", meeting_folder ? json::Value(platform::path_text_lossy(*meeting_folder)) : json::Value()},
      {"meeting_name", meeting_name ? json::Value(*meeting_name) : json::Value()},
      {"transcript_file",
       meeting_folder ? json::Value(platform::path_text_lossy(*meeting_folder / kTranscriptsFileName))
                      : json::Value()},
  };
  return json::Value(std::move(payload));
}

RecordingSaver::RecordingSaver(RecordingSaverSettings settings) : settings_(std::move(settings)) {}

std::unique_ptr<RecordingSaver> create_recording_saver(RecordingSaverSettings settings) {
  return std::make_unique<RecordingSaver>(std::move(settings));
}

// Has to be set before initialize_meeting_folder, which reads it once: without a name no folder,
// saver or metadata is created.
void RecordingSaver::set_meeting_name(std::string name) {
  std::lock_guard lock(state_mutex_);
  meeting_name_ = std::move(name);
}

// Read only near the end of stop_and_save, so it can change at any time before that. It is not
// used when the audio had to be kept elsewhere; the status is then "failed".
void RecordingSaver::set_saved_status(std::string status) {
  std::lock_guard lock(state_mutex_);
  saved_status_ = std::move(status);
}

// initialize_meeting_folder copies the reporter into the task, so one set later does not reach a
// recording that is already running.
void RecordingSaver::set_error_reporter(SaverErrorReporter reporter) {
  std::lock_guard lock(state_mutex_);
  report_error_ = std::move(reporter);
}

// A configured callback takes precedence over the application data folder. An empty path means
// there is no such place, and callers must test for it before appending a name.
fs::path RecordingSaver::unsaved_audio_folder() const {
  if (settings_.unsaved_audio_folder) return settings_.unsaved_audio_folder();
  auto data = platform::system_paths().app_data_dir();
  return data ? *data / kUnsavedRecordingsFolderName : fs::path();
}

// A failure to set up the folder returns before the channel and task exist, so there is nothing to
// stop. The channel is made with auto_save off as well: the caller gets a working sender either
// way, and the task discards what arrives.
Result<runtime::Sender<AudioChunk>> RecordingSaver::initialize_meeting_folder(bool auto_save) {
  if (auto_save) {
    log::info(kRecordingSaverTarget, "Initializing incremental audio saver for recording (auto-save ENABLED)");
  } else {
    log::info(kRecordingSaverTarget, "Starting recording without audio saving (auto-save DISABLED - transcripts only)");
  }
  std::optional<std::string> name = meeting_name();
  if (name) {
    if (auto started = start_saver(*name, auto_save); !started) {
      log::error(kRecordingSaverTarget, "Failed to initialize meeting folder: {}", started.error());
      return tl::make_unexpected(started.error());
    }
    log::info(kRecordingSaverTarget, "{}",
              auto_save ? "Successfully initialized meeting folder with checkpoints"
                        : "Successfully initialized meeting folder (transcripts only)");
  }
  auto [tx, rx] = runtime::channel<AudioChunk>();
  SaverErrorReporter reporter;
  {
    std::lock_guard lock(state_mutex_);
    reporter = report_error_;
  }
  // The task captures shared pointers and values, never this, so it does not depend on the saver's
  // lifetime. The slot is read at this moment, which is why start_saver has to run first.
  auto task = runtime::spawn([rx = std::move(rx), flag = is_saving_, slot = incremental_saver(), auto_save,
                              reporter = std::move(reporter)]() mutable {
    run_saver_accumulation(std::move(rx), std::move(flag), std::move(slot), auto_save, std::move(reporter));
  });
  {
    std::lock_guard lock(state_mutex_);
    accumulation_task_ = std::move(task);
  }
  // Setting the flag after the spawn is early enough: the task looks at it only once it has
  // received a chunk, and nobody can send one before the sender is returned below.
  is_saving_->store(true);
  return std::move(tx);
}

// Taking the folder out under the lock makes a second call do nothing. The deletions run outside
// the lock and ignore their errors, and the folder itself comes last because fs::remove refuses a
// directory that still has content.
void RecordingSaver::discard_meeting_folder() {
  std::optional<fs::path> folder;
  {
    std::lock_guard lock(state_mutex_);
    folder = std::exchange(meeting_folder_, std::nullopt);
    metadata_.reset();
  }
  if (!folder) return;
  // Only what the start wrote, and folders only when empty: anything else
  // someone put there stays.
  std::error_code ec;
  fs::remove(*folder / kCheckpointsFolderName, ec);
  fs::remove(*folder / kMetadataFileName, ec);
  fs::remove(*folder / kMetadataTempName, ec);
  fs::remove(*folder, ec);
  log::info(kRecordingSaverTarget, "Removed the meeting folder of the failed start: {}", folder->native());
}

// Runs until the channel ends or the flag is found cleared. The flag is tested after each receive,
// so a chunk taken after clearing is dropped, and a task waiting on an empty channel does not
// notice the change until something arrives or the channel closes.
void run_saver_accumulation(runtime::Receiver<AudioChunk> receiver, std::shared_ptr<std::atomic<bool>> is_accumulating,
                            std::shared_ptr<IncrementalSaverSlot> incremental_saver, bool save_audio,
                            SaverErrorReporter report_error) {
  log::info(kRecordingSaverTarget, "Recording saver accumulation task started (save_audio: {})", save_audio);
  bool failing = false;
  while (auto chunk = receiver.recv()) {
    if (!is_accumulating->load()) break;
    // Skips the chunk instead of leaving the loop, so the channel keeps being emptied when audio
    // is not to be saved.
    if (!save_audio) continue;
    if (!incremental_saver) {
      log::error(kRecordingSaverTarget, "Incremental saver not available while accumulating");
      continue;
    }
    // Held over both counter reads and the add, so a changed count can only come from this chunk:
    // 3 before and 4 after means it completed a checkpoint. The reporter below is also called
    // under this lock and must not lock the slot itself.
    std::unique_lock lock(incremental_saver->mutex);
    const std::uint32_t checkpoints = incremental_saver->saver.checkpoint_count();
    auto added = incremental_saver->saver.add_audio_chunk(std::move(chunk->data));
    const bool checkpoint_written = incremental_saver->saver.checkpoint_count() != checkpoints;
    if (!added) {
      // Every failure is logged, but the reporter is called only for the first of a streak;
      // failing stays set until the saver has caught up.
      log::error(kRecordingSaverTarget, "Failed to add chunk to incremental saver: {}", added.error());
      if (!failing && report_error)
        report_error(quorvel::format("Failed to save audio checkpoint: {}. The audio is kept and saving is retried.",
                                     added.error()));
      failing = true;
    } else if (failing && incremental_saver->saver.pending_samples() == 0) {
      // One accepted chunk is not enough to get here, since it may merely have been buffered. Only
      // when no samples are pending has the retained audio been written, and the next failure is
      // then reported as a new one.
      log::info(kRecordingSaverTarget, "Audio checkpoints are saved again");
      failing = false;
    }
    // Released before the heap is trimmed, so the stop does not have to wait for that work to get
    // at the saver.
    lock.unlock();
    // Every checkpoint's worth of windows has passed through the heaps of
    // the capture, mix and relay threads by now.
    if (checkpoint_written) platform::release_free_heap_memory();
  }
  log::info(kRecordingSaverTarget, "Recording saver accumulation task ended");
}

// Creates the folder, then the audio saver if wanted, then the metadata file. The folder and
// metadata members are set only after all of it succeeded, so other methods see no half-prepared
// meeting.
Status RecordingSaver::start_saver(const std::string& meeting_name, bool save_audio) {
  fs::path base = settings_.recordings_folder ? settings_.recordings_folder() : config::default_recordings_folder();
  auto created = create_meeting_folder(base, meeting_name, save_audio);
  if (!created) return Errf("Cannot create the meeting folder in {}: {}", base.native(), created.error());
  const fs::path folder = *created;
  // Undoes a start that failed after the folder was made. The folder is stored first because
  // discard_meeting_folder takes it from the member, and the inner scope ends the lock because
  // that method locks state_mutex_ again.
  auto fail = [&](const std::string& error) {
    {
      std::lock_guard lock(state_mutex_);
      meeting_folder_ = folder;
      incremental_saver_.reset();
    }
    discard_meeting_folder();
    return Err(error);
  };
  if (save_audio) {
    // Works on a copy, so the spill path chosen here belongs to this recording and does not stay
    // in the settings. A configured path is kept; otherwise a meeting folder called "Sync" gives
    // "Sync.pending.f32le" in the folder for unsaved audio.
    IncrementalSaverSettings checkpoints = settings_.checkpoints;
    if (fs::path unsaved = unsaved_audio_folder(); checkpoints.spill_file.empty() && !unsaved.empty())
      checkpoints.spill_file = unsaved / (folder.filename().native() + ".pending.f32le");
    auto saver = create_incremental_saver(folder, kRecordingSampleRate, std::move(checkpoints));
    if (!saver) return fail(saver.error());
    {
      std::lock_guard lock(state_mutex_);
      incremental_saver_ = std::make_shared<IncrementalSaverSlot>(std::move(*saver));
    }
    log::info(kRecordingSaverTarget, "✅ Incremental audio saver initialized for meeting: {}", meeting_name);
    // Said now rather than at the first checkpoint, 30 s in, or only at the
    // stop: without FFmpeg none of this recording's audio can be kept.
    if (!cached_ffmpeg_path())
      log::error(kRecordingSaverTarget, "FFmpeg not found. Please install FFmpeg to save recordings.");
  } else {
    log::info(kRecordingSaverTarget, "⚠️  Skipped incremental audio saver (auto-save disabled)");
  }
  RecordingMetadata metadata;
  metadata.meeting_name = meeting_name;
  metadata.created_at = database::DateTimeUtc::now().to_rfc3339();
  metadata.audio_file = save_audio ? "audio.mp4" : "";
  metadata.sample_rate = kRecordingSampleRate;
  metadata.status = "recording";
  if (auto written = write_metadata_json(folder, metadata); !written) {
    return fail(quorvel::format("Cannot write {}: {}", (folder / kMetadataFileName).native(), written.error()));
  }
  std::lock_guard lock(state_mutex_);
  meeting_folder_ = folder;
  metadata_ = std::move(metadata);
  return Ok();
}

// Does nothing until start_saver has stored the metadata. When the write fails the devices still
// stay in memory, so the final metadata write includes them.
void RecordingSaver::update_metadata_devices(std::optional<std::string> microphone,
                                             std::optional<std::string> system_audio) {
  std::lock_guard lock(state_mutex_);
  if (!metadata_) return;
  metadata_->devices = RecordingDevices{std::move(microphone), std::move(system_audio)};
  if (!meeting_folder_) return;
  if (auto written = write_metadata_json(*meeting_folder_, *metadata_); !written) {
    log::warn(kRecordingSaverTarget, "Failed to update metadata with device info: {}", written.error());
  }
}

// Segments are identified by sequence_id: a repeated number replaces the earlier entry in its
// place, a new one goes to the end. For example 1, 2, then 1 again leaves two entries, with the
// new text first.
void RecordingSaver::add_or_update_segment(StoredTranscriptSegment segment) {
  {
    std::lock_guard lock(segments_mutex_);
    auto same = std::find_if(transcript_segments_.begin(), transcript_segments_.end(),
                             [&](const auto& s) { return s.sequence_id == segment.sequence_id; });
    if (same != transcript_segments_.end()) {
      *same = segment;
      log::info(kRecordingSaverTarget, "Updated transcript segment {} (seq: {}) - total segments: {}", segment.id,
                segment.sequence_id, transcript_segments_.size());
    } else {
      transcript_segments_.push_back(segment);
      log::info(kRecordingSaverTarget, "Added new transcript segment {} (seq: {}) - total segments: {}", segment.id,
                segment.sequence_id, transcript_segments_.size());
    }
  }
  // Runs after segments_mutex_ is released, because save_transcripts_json locks it again to copy
  // the list. A failed write is only a warning: the next segment writes the whole list anew.
  if (auto folder = meeting_folder()) {
    if (auto saved = save_transcripts_json(*folder); !saved) {
      log::warn(kRecordingSaverTarget, "Failed to write incremental transcript update: {}", saved.error());
    }
  }
}

// Writes a snapshot of the list under a temporary name and then renames it onto the target, so a
// failed write leaves the previous transcripts.json as it was.
Status RecordingSaver::save_transcripts_json(const fs::path& folder) {
  std::vector<StoredTranscriptSegment> segments = get_transcript_segments();
  log::info(kRecordingSaverTarget, "Writing {} transcript segments to JSON", segments.size());
  json::Array entries;
  entries.reserve(segments.size());
  for (const auto& s : segments) entries.push_back(stored_transcript_segment_to_value(s));
  // Every text in the list is valid UTF-8 (it came in as JSON), so the
  // writer cannot fail here.
  std::string text = transcripts_file_text(std::move(entries));
  fs::path temp = folder / kTranscriptsTempName;
  fs::path target = folder / kTranscriptsFileName;
  if (auto written = platform::write_file_synced(temp, text); !written) {
    remove_failed_temp_file(temp);
    log::error(kRecordingSaverTarget, "Failed to write transcript temp file to {}: {}", temp.native(), written.error());
    return Errf("Failed to write temp file: {}", written.error());
  }
  std::error_code ec;
  // With an error code, fs::exists answers false when the check itself fails, so that case is
  // treated as a missing file too.
  if (!fs::exists(temp, ec)) {
    log::error(kRecordingSaverTarget, "Temp transcript file does not exist after write: {}", temp.native());
    return Err("Temp file verification failed");
  }
  if (auto renamed = rename_file(temp, target); !renamed) {
    remove_failed_temp_file(temp);
    log::error(kRecordingSaverTarget, "Failed to rename transcript file from {} to {}: {}", temp.native(),
               target.native(), renamed.error());
    return Errf("Failed to rename transcript file: {}", renamed.error());
  }
  log::info(kRecordingSaverTarget, "✅ Successfully wrote transcripts.json with {} segments", segments.size());
  return Ok();
}

std::vector<StoredTranscriptSegment> RecordingSaver::get_transcript_segments() const {
  std::lock_guard lock(segments_mutex_);
  return transcript_segments_;
}

// The returned pointer keeps the slot alive, but state_mutex_ protects only the pointer. Lock the
// slot's own mutex before touching the saver in it.
std::shared_ptr<IncrementalSaverSlot> RecordingSaver::incremental_saver() const {
  std::lock_guard lock(state_mutex_);
  return incremental_saver_;
}

std::optional<fs::path> RecordingSaver::meeting_folder() const {
  std::lock_guard lock(state_mutex_);
  return meeting_folder_;
}

// The fallback wins once keep_audio_elsewhere has put the complete audio there; meeting_folder()
// goes on naming the original folder, where the transcripts are.
std::optional<fs::path> RecordingSaver::audio_folder() const {
  std::lock_guard lock(state_mutex_);
  return fallback_folder_ ? fallback_folder_ : meeting_folder_;
}

std::optional<RecordingMetadata> RecordingSaver::metadata() const {
  std::lock_guard lock(state_mutex_);
  return metadata_;
}

std::optional<std::string> RecordingSaver::meeting_name() const {
  std::lock_guard lock(state_mutex_);
  return meeting_name_;
}

// Changes a copy, so the metadata in memory keeps its starting status. Having no metadata counts
// as success, as there is no file to complete.
Status RecordingSaver::write_final_metadata(const fs::path& folder, const char* status,
                                           std::optional<double> duration_seconds) {
  auto metadata = this->metadata();
  if (!metadata) return Ok();
  metadata->status = status;
  metadata->completed_at = database::DateTimeUtc::now().to_rfc3339();
  // A measured duration is preferred. Otherwise the end time of the last list entry is used, so a
  // final segment ending at 42.5 gives 42.5 s; with no segments the duration stays unset.
  if (!duration_seconds) {
    std::lock_guard lock(segments_mutex_);
    if (!transcript_segments_.empty()) duration_seconds = transcript_segments_.back().audio_end_time;
  }
  metadata->duration_seconds = duration_seconds;
  TRY(write_metadata_json(folder, *metadata));
  log::info(kRecordingSaverTarget, "✅ Metadata updated with duration: {}s", debug_optional(duration_seconds));
  return Ok();
}

namespace {

// What the stop answers when the audio is not in one file: where each part
// of it is, and that a part in no playable file is not.
std::string kept_pieces_text(const KeptAudio& kept, const std::optional<fs::path>& meeting_folder) {
  std::string text;
  if (kept.checkpoint_seconds > 0) {
    const fs::path checkpoints =
        meeting_folder ? *meeting_folder / kCheckpointsFolderName : fs::path(kCheckpointsFolderName);
    text += quorvel::format("; {:.2f} s of it are in the checkpoint files of {}", kept.checkpoint_seconds,
                            platform::path_text_lossy(checkpoints));
  }
  if (kept.tail_seconds > 0) {
    // With 60 s in checkpoints and a 4.5 s tail the text speaks of "the last 4.50 s"; with no
    // checkpoints the tail is all there is, hence "its 4.50 s".
    const char* which = kept.checkpoint_seconds > 0 ? "the last" : "its";
    if (!kept.tail_file.empty()) {
      text += quorvel::format("; {} {:.2f} s are in {}", which, kept.tail_seconds,
                              platform::path_text_lossy(kept.tail_file));
    } else if (!kept.raw_file.empty()) {
      text += quorvel::format(
          "; {} {:.2f} s are in no playable file, only as raw samples (32-bit float, mono, {} Hz) in {}", which,
          kept.tail_seconds, kRecordingSampleRate, platform::path_text_lossy(kept.raw_file));
    } else {
      text += quorvel::format("; {} {:.2f} s could not be kept anywhere", which, kept.tail_seconds);
    }
  }
  return text;
}

}  // namespace

// Always answers an error, even when the audio was saved in the fallback folder, because the
// message is how the caller learns where it went. The caller must hold the slot's mutex
// throughout, since the saver is used by reference.
Result<std::optional<std::string>> RecordingSaver::keep_audio_elsewhere(IncrementalAudioSaver& saver,
                                                                        const std::string& error,
                                                                        std::optional<double> duration_seconds) {
  audio_not_saved_.store(true);
  const auto folder = meeting_folder();
  const std::string where = folder ? platform::path_text_lossy(*folder) : std::string("the meeting folder");
  const fs::path unsaved = unsaved_audio_folder();
  auto fallback = unsaved.empty()
                      ? Result<fs::path>(Err("no application data folder"))
                      : create_new_folder(unsaved, folder ? folder->filename().native() : std::string("recording"));
  KeptAudio kept;
  if (fallback) {
    kept = saver.finalize_in(*fallback);
    // Nothing of it there: no empty folder that looks like a kept recording.
    std::error_code ec;
    if (kept.file.empty() && kept.tail_file.empty() && kept.raw_file.empty()) fs::remove(*fallback, ec);
  } else {
    // Nothing is finalised without a folder, so the amounts come from the saver's counters. The
    // cast keeps fractions: pending samples equal to half the sample rate give 0.5 s, not 0.
    kept.checkpoint_seconds = static_cast<double>(saver.checkpoint_frames()) / kRecordingSampleRate;
    kept.tail_seconds = static_cast<double>(saver.pending_samples()) / kRecordingSampleRate;
    kept.error = quorvel::format("no folder for it: {}", fallback.error());
  }
  std::string message;
  if (!kept.file.empty()) {
    // The stop names this folder, so the meeting is saved where its audio is.
    {
      std::lock_guard lock(state_mutex_);
      fallback_folder_ = *fallback;
    }
    message = quorvel::format("The audio could not be saved in {} ({}); it was saved to {}", where, error,
                              platform::path_text_lossy(kept.file));
  } else {
    // The same cause is said once.
    const std::string why = kept.error == error ? std::string() : quorvel::format(" ({})", kept.error);
    message = quorvel::format("The audio could not be saved in {} ({}), nor in one file elsewhere{}{}", where, error,
                              why, kept_pieces_text(kept, folder));
  }
  log::error(kRecordingSaverTarget, "❌ {}", message);
  if (folder) {
    // The transcript is still the meeting's, and the status says the audio
    // is not there rather than leaving the recording looking interrupted.
    if (auto saved = save_transcripts_json(*folder); !saved)
      log::warn(kRecordingSaverTarget, "Failed to write final transcripts: {}", saved.error());
    if (auto written = write_final_metadata(*folder, "failed", duration_seconds); !written)
      log::warn(kRecordingSaverTarget, "Failed to mark the metadata failed: {}", written.error());
  }
  return Err(message);
}

// Call it once the senders are gone, or the wait for the task runs to its limit. It answers the
// audio file's path, an empty optional when there was no audio saver, or an error.
Result<std::optional<std::string>> RecordingSaver::stop_and_save(const framework::AppHandle& app,
                                                                 std::optional<double> duration_seconds) {
  log::info(kRecordingSaverTarget, "Stopping recording saver");
  runtime::JoinHandle<void> task;
  {
    std::lock_guard lock(state_mutex_);
    // Moved out so that the wait below happens without state_mutex_; transcript updates arriving
    // meanwhile need that mutex to find the folder.
    task = std::move(accumulation_task_);
    accumulation_task_ = {};
  }
  // The pipeline has ended by now, so the task ends once it has handed the
  // queued windows on; clearing the flag first would drop the recording's
  // tail. The wait is bounded, after which the feed is cut as before.
  bool drained = false;
  if (task.valid()) {
    auto joined = task.join_for(settings_.accumulation_wait);
    if (joined) {
      drained = true;
    } else if (joined.error() == runtime::kDeadlineElapsed) {
      log::warn(kRecordingSaverTarget, "Accumulation task still running after {} ms; stopping the audio feed",
                settings_.accumulation_wait.count());
    } else {
      // A failed task has ended as well and adds no more chunks, so the pause below is not needed.
      drained = true;
      log::warn(kRecordingSaverTarget, "Accumulation task failed: {}", joined.error());
    }
  }
  is_saving_->store(false);
  // Only after a timeout may the task still be running; the pause gives it time to see the cleared
  // flag before the audio is finalised.
  if (!drained) std::this_thread::sleep_for(settings_.finalize_pause);

  auto slot = incremental_saver();
  if (!slot) {
    log::info(kRecordingSaverTarget,
              "⚠️  No audio saver initialized (auto-save was disabled) - skipping audio finalization");
    log::info(kRecordingSaverTarget, "✅ Transcripts and metadata already saved incrementally");
    return std::optional<std::string>();
  }

  fs::path audio;
  {
    // Stays locked through keep_audio_elsewhere, which takes state_mutex_ and segments_mutex_
    // inside it. Code holding either of those must therefore not lock the slot, or the two could
    // deadlock.
    std::lock_guard writer(slot->mutex);
    auto finalized = slot->saver.finalize();
    if (!finalized) {
      log::error(kRecordingSaverTarget, "❌ Failed to finalize incremental saver: {}", finalized.error());
      // Nothing was captured, so nothing is lost.
      if (slot->saver.checkpoint_count() == 0 && slot->saver.pending_samples() == 0)
        return Errf("Failed to finalize audio: {}", finalized.error());
      return keep_audio_elsewhere(slot->saver, finalized.error(), duration_seconds);
    }
    audio = *finalized;
    log::info(kRecordingSaverTarget, "✅ Successfully finalized audio: {}", audio.native());
  }

  auto folder = meeting_folder();
  if (folder) {
    // Unlike the updates during the recording, a failure here is returned, since no later segment
    // will repeat the write. The audio file is already complete by then.
    if (auto saved = save_transcripts_json(*folder); !saved) {
      log::error(kRecordingSaverTarget, "❌ Failed to write final transcripts: {}", saved.error());
      return Errf("Failed to save transcripts: {}", saved.error());
    }
    fs::path transcripts = *folder / kTranscriptsFileName;
    std::error_code ec;
    if (!fs::exists(transcripts, ec)) {
      log::error(kRecordingSaverTarget, "❌ Transcript file was not created at: {}", transcripts.native());
      return Err("Transcript file verification failed");
    }
    log::info(kRecordingSaverTarget, "✅ Transcripts saved and verified at: {}", transcripts.native());
  }

  if (folder) {
    // The lambda limits the lock to copying the status; write_final_metadata locks state_mutex_
    // itself.
    const std::string status = [this] {
      std::lock_guard lock(state_mutex_);
      return saved_status_;
    }();
    if (auto written = write_final_metadata(*folder, status.c_str(), duration_seconds); !written) {
      log::error(kRecordingSaverTarget, "❌ Failed to update metadata to completed: {}", written.error());
      return Errf("Failed to update metadata: {}", written.error());
    }
  }

  // Sent after the audio, transcripts and metadata are written, so a listener can open them at
  // once. A failed event does not turn the save into a failure.
  if (auto emitted = app.emit_value(kRecordingSavedEvent, recording_saved_payload(audio, folder, meeting_name()));
      !emitted) {
    log::warn(kRecordingSaverTarget, "Failed to emit recording-saved event: {}", emitted.error());
  }
  {
    // Reached only when the save succeeded; the error returns above leave the segments in memory.
    std::lock_guard lock(segments_mutex_);
    transcript_segments_.clear();
  }
  return std::optional<std::string>(platform::path_text_lossy(audio));
}

}  // namespace quorvel::audio
