// The file writer of one recording: its meeting folder, "metadata.json", the
// "transcripts.json" rewritten after every final segment, and (with
// auto-save) the checkpoint writer fed by the accumulation task. At the stop
// stop_and_save merges the audio and writes the final files.
//
//   RecordingSaver saver = create_recording_saver();
//   saver.set_meeting_name("Weekly sync");
//   auto tx = saver.initialize_meeting_folder(true);   // to the pipeline
//   ... saver.add_or_update_segment(segment) ...
//   auto audio = saver.stop_and_save(app, duration);     // at the stop
//
// initialize_meeting_folder starts the accumulation task (run_saver_accumulation)
// on the saver's channel and keeps its join handle, so stop_and_save can wait
// until every queued window is in the checkpoint writer.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/recording/incremental_saver.h"
#include "audio/recording_files_records.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/runtime_channel.h"
#include "framework/app.h"
#include "json/value.h"
#include "records/audio_types.h"

namespace quorvel::audio {

inline constexpr const char* kRecordingSavedEvent = "recording-saved";
inline constexpr std::uint32_t kRecordingSampleRate = 48000;

struct RecordingSaverSettings {
  // The pause before finalising when there is no accumulation task to wait for.
  std::chrono::milliseconds finalize_pause{200};
  // The longest wait for the accumulation task to drain the ended channel.
  std::chrono::milliseconds accumulation_wait{120'000};
  IncrementalSaverSettings checkpoints{};
  // The base of every meeting folder; default_recordings_folder() when unset.
  std::function<std::filesystem::path()> recordings_folder{};
  // Where audio goes that cannot be written to its meeting folder (the
  // spill file while checkpoints fail, the fallback folder at the stop);
  // "<app data>/unsaved-recordings" when unset.
  std::function<std::filesystem::path()> unsaved_audio_folder{};
};

inline constexpr const char* kUnsavedRecordingsFolderName = "unsaved-recordings";
// The status of a saved recording that the program stopped itself (an
// audio error limit), where a stop from the user saves "completed".
inline constexpr const char* kStoppedOnErrorStatus = "stopped_on_error";

// Told once when checkpoints start failing (and again after one succeeded).
using SaverErrorReporter = std::function<void(const std::string& message)>;

// The "recording-saved" payload: audio_file, meeting_folder, meeting_name,
// transcript_file (sorted keys; null where the saver has nothing).
json::Value recording_saved_payload(const std::filesystem::path& audio_file,
                                    const std::optional<std::filesystem::path>& meeting_folder,
                                    const std::optional<std::string>& meeting_name);

class RecordingSaver {
 public:
  explicit RecordingSaver(RecordingSaverSettings settings = {});
  RecordingSaver(const RecordingSaver&) = delete;
  RecordingSaver& operator=(const RecordingSaver&) = delete;

  void set_meeting_name(std::string name);
  // The status "metadata.json" gets once the audio is saved ("completed").
  void set_saved_status(std::string status);
  void set_error_reporter(SaverErrorReporter reporter);

  // Starts the meeting folder (when a name is set), sets is_saving and
  // answers the sending end of the saver's audio channel. A folder that
  // cannot be made or written fails the start, before any audio is taken:
  // nothing of the recording could be kept.
  Result<runtime::Sender<AudioChunk>> initialize_meeting_folder(bool auto_save);
  // Creates the folder under the recordings folder, the checkpoint writer
  // (with audio) and the first "metadata.json"; the error names the folder.
  // A failure leaves no folder behind.
  Status start_saver(const std::string& meeting_name, bool save_audio);
  // After a failed start: removes what start_saver put in the meeting
  // folder (an empty ".checkpoints", "metadata.json") and the folder once
  // empty, so it does not look like an interrupted recording.
  void discard_meeting_folder();

  void update_metadata_devices(std::optional<std::string> microphone, std::optional<std::string> system_audio);
  // Replaces the segment of the same sequence_id in place, else appends;
  // then rewrites "transcripts.json" (a failure is logged).
  void add_or_update_segment(StoredTranscriptSegment segment);
  // "transcripts.json" of the segments now in the list: sorted keys,
  // speaker left out when absent, non-finite numbers null.
  Status save_transcripts_json(const std::filesystem::path& folder);
  std::vector<StoredTranscriptSegment> get_transcript_segments() const;

  // Waits for the accumulation task (bounded), stops the feeding, merges the
  // audio, writes the final "transcripts.json" and "metadata.json" and emits
  // "recording-saved". Answers the audio path, or none without auto-save.
  // Audio that cannot be merged in the meeting folder goes to a new folder
  // under the unsaved-audio folder; the error then names it, the status in
  // "metadata.json" becomes "failed" and audio_not_saved() holds.
  Result<std::optional<std::string>> stop_and_save(const framework::AppHandle& app,
                                                   std::optional<double> duration_seconds);

  // ---- shared with the accumulation task ----
  std::shared_ptr<std::atomic<bool>> is_saving_flag() const { return is_saving_; }
  std::shared_ptr<IncrementalSaverSlot> incremental_saver() const;

  std::optional<std::filesystem::path> meeting_folder() const;
  // Where the recording's audio is: the fallback folder once the stop kept
  // it there, else the meeting folder.
  std::optional<std::filesystem::path> audio_folder() const;
  std::optional<RecordingMetadata> metadata() const;
  std::optional<std::string> meeting_name() const;
  // The stop found captured audio it could not save in the meeting folder.
  bool audio_not_saved() const { return audio_not_saved_.load(); }

 private:
  std::filesystem::path unsaved_audio_folder() const;
  // "metadata.json" with `status`, the completion time and the duration
  // (else the last segment's end).
  Status write_final_metadata(const std::filesystem::path& folder, const char* status,
                              std::optional<double> duration_seconds);
  // stop_and_save's way out when finalize failed with `error`.
  Result<std::optional<std::string>> keep_audio_elsewhere(IncrementalAudioSaver& saver, const std::string& error,
                                                          std::optional<double> duration_seconds);

  RecordingSaverSettings settings_;
  mutable std::mutex state_mutex_;  // the optional fields below
  std::optional<RecordingMetadata> metadata_;
  std::optional<std::filesystem::path> meeting_folder_;
  std::optional<std::filesystem::path> fallback_folder_;
  std::optional<std::string> meeting_name_;
  std::string saved_status_ = "completed";
  std::shared_ptr<IncrementalSaverSlot> incremental_saver_;
  runtime::JoinHandle<void> accumulation_task_;

  mutable std::mutex segments_mutex_;
  std::vector<StoredTranscriptSegment> transcript_segments_;

  std::shared_ptr<std::atomic<bool>> is_saving_ = std::make_shared<std::atomic<bool>>(false);
  SaverErrorReporter report_error_;
  std::atomic<bool> audio_not_saved_{false};
};

std::unique_ptr<RecordingSaver> create_recording_saver(RecordingSaverSettings settings = {});

// The saver's end of a recording's mixed audio: hands each chunk's samples to
// the checkpoint writer (under its lock) while `is_accumulating` holds, and
// drops them when `save_audio` is false. Ends when the channel is closed and
// drained, or at the first chunk that arrives once the flag is false. The
// first failed checkpoint (and the first after a success) is told to
// `report_error`.
void run_saver_accumulation(runtime::Receiver<AudioChunk> receiver, std::shared_ptr<std::atomic<bool>> is_accumulating,
                            std::shared_ptr<IncrementalSaverSlot> incremental_saver, bool save_audio,
                            SaverErrorReporter report_error = {});

}  // namespace quorvel::audio
