/*
 * Drives the recording saver from start to stop over a temporary folder and checks what it
 * returns, logs, emits and leaves on disk. SaverFixture feeds samples straight to the checkpoint
 * writer under its lock, while other tests send chunks through the channel that the start returns
 * and a background task drains. The start has to come first, because the meeting folder, the
 * checkpoint writer and that channel all come from it. The accumulation tests call the draining
 * function without a recording saver around it. Many tests script ffmpeg with shell snippets and
 * read back its input; the last one runs the real encoder and probes the merged file.
 */
#include "audio/recording/recording_saver.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "audio/ffmpeg_standin.h"
#include "audio/recording/meeting_folder.h"
#include "base/log.h"
#include "database/models.h"
#include "shell/dispatch_harness.h"
#include "support/file_bytes.h"
#include "support/log_expect.h"
#include "support/regex.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::read_bytes;
using quorvel::audio::testing::FfmpegStandIn;

// Each RFC 3339 value of `key` checked and replaced by "T".
std::string fix_times(std::string text, const std::string& key) {
  // Only a quoted value matches, so a key whose value is null is left as it is. That is how
  // "completed_at": null stays visible in the metadata of a recording that has not ended.
  std::regex stamp("\"" + key + "\": \"([^\"]+)\"");
  for (std::sregex_iterator it(text.begin(), text.end(), stamp), end; it != end; ++it) {
    EXPECT_TRUE(database::DateTimeUtc::parse((*it)[1].str())) << (*it)[1];
    // A stamp that parses but is written with "Z" or a local offset fails here: the files must
    // spell UTC as +00:00.
    EXPECT_NE((*it)[1].str().find("+00:00"), std::string::npos) << (*it)[1];
  }
  return std::regex_replace(text, stamp, "\"" + key + "\": \"T\"");
}

// The start is derived as one second before the end, which agrees with the fixed duration of 1.0.
// segment(1, "hi", 2.0) runs from 1.0 to 2.0 and shows 09:15:01; the modulo keeps the display time
// well formed from sequence 10 on.
StoredTranscriptSegment segment(std::uint64_t seq, std::string text, double end,
                                std::optional<std::string> speaker = std::nullopt) {
  return {"seg-" + std::to_string(seq), std::move(text), end - 1.0, end, 1.0, "09:15:0" + std::to_string(seq % 10),
          0.5f, seq, std::move(speaker)};
}

// A saver over a temporary recordings folder, with its app's events kept.
struct SaverFixture {
  // One-second checkpoints mean that 48,000 samples make one due, so a test reaches a checkpoint
  // with two default windows. A test that needs other intervals passes its own settings.
  explicit SaverFixture(IncrementalSaverSettings checkpoints = {.checkpoint_seconds = 1}) {
    RecordingSaverSettings settings;
    settings.finalize_pause = std::chrono::milliseconds(0);
    settings.checkpoints = checkpoints;
    // The lambdas hold their own copy of the root path, so the settings can be moved into the
    // saver. The folder itself is not created here, which lets a test put something else in its
    // place before the start.
    settings.recordings_folder = [root = recordings.path()] { return root / "brannoc-recordings"; };
    settings.unsaved_audio_folder = [root = recordings.path()] { return root / "data" / "unsaved-recordings"; };
    saver = create_recording_saver(std::move(settings));
    // The sink captures this, so the fixture must stay where it was built. The lock covers events
    // delivered from a thread other than the test's.
    harness.handle().add_event_sink([this](const std::string& event, const std::string& payload) {
      std::lock_guard lock(mutex);
      events.push_back(event + " " + payload);
    });
  }
  std::vector<std::string> saved_events() {
    std::lock_guard lock(mutex);
    return events;
  }
  fs::path folder() const { return *saver->meeting_folder(); }
  fs::path unsaved() const { return recordings / "data" / "unsaved-recordings"; }
  // The fallback folder carries the same name as the meeting folder, so this is valid only once a
  // meeting folder exists.
  fs::path fallback() const { return unsaved() / folder().filename(); }
  // Feeds the writer as the accumulation task does: under its lock.
  void feed(std::size_t windows, std::size_t window = 28'800) {
    auto slot = saver->incremental_saver();
    // A fatal assertion leaves only this helper, not the test that called it. The slot is null
    // when the meeting was started with auto-save off, so such a test must not feed.
    ASSERT_TRUE(slot);
    for (std::size_t i = 0; i < windows; ++i) {
      std::vector<float> data(window);
      // A square wave between 0 and 0.3 that flips every 24 samples, which is 1 kHz at 48,000 Hz.
      // The index runs on across windows, so the wave has no break within one call; a second call
      // starts it again from zero.
      for (std::size_t j = 0; j < window; ++j) data[j] = 0.3f * static_cast<float>(((i * window + j) / 24) % 2);
      // The lock is taken for each window and not for the whole loop, as the samples are built
      // outside it. Any checkpoint that falls due is written while it is held.
      std::lock_guard lock(slot->mutex);
      auto added = slot->saver.add_audio_chunk(std::move(data));
      ASSERT_TRUE(added) << added.error();
    }
  }
  Result<std::optional<std::string>> stop(std::optional<double> duration) {
    return saver->stop_and_save(harness.handle(), duration);
  }

  // Members are destroyed in reverse order: the saver goes first, then the harness whose sink
  // writes to events under the mutex, and the folder last. Moving the harness above events or the
  // mutex would let a late event reach a destroyed member.
  quorvel::testing::TempDir recordings{"recordings"};
  std::mutex mutex;
  std::vector<std::string> events;
  shell::testing::DispatchHarness harness;
  std::unique_ptr<RecordingSaver> saver;
};

TEST(RecordingSaverTest, StartWritesFolderAndFirstMetadata) {
  // With auto-save off the meeting still gets its folder and metadata, but no checkpoint folder
  // and no writer, and "audio_file" is an empty string.
  for (bool auto_save : {true, false}) {
    FfmpegStandIn ffmpeg;
    SaverFixture f;
    f.saver->set_meeting_name("Weekly sync");
    auto tx = f.saver->initialize_meeting_folder(auto_save).value();
    EXPECT_TRUE(f.saver->is_saving_flag()->load());
    ASSERT_TRUE(f.saver->meeting_folder());
    EXPECT_EQ(f.folder().parent_path(), f.recordings / "brannoc-recordings");
    EXPECT_EQ(f.folder().filename().native().rfind("Weekly sync_", 0), 0u);
    EXPECT_EQ(fs::is_directory(f.folder() / ".checkpoints"), auto_save);
    EXPECT_EQ(f.saver->incremental_saver() != nullptr, auto_save);
    f.saver->update_metadata_devices("Headset Microphone", std::nullopt);
    EXPECT_EQ(fix_times(read_bytes(f.folder() / "metadata.json"), "created_at"),
              std::string(R"({
  "version": "1.0",
  "meeting_id": null,
  "meeting_name": "Weekly sync",
  "created_at": "T",
  "completed_at": null,
  "duration_seconds": null,
  "devices": {
    "microphone": "Headset Microphone",
    "system_audio": null
  },
  "audio_file": ")") + (auto_save ? "audio.mp4" : "") + R"(",
  "transcript_file": "transcripts.json",
  "sample_rate": 48000,
  "status": "recording"
})");
    // The accumulation task hands what the channel carries to the checkpoint writer.
    ASSERT_TRUE(tx.send(AudioChunk{.data = {0.1f, 0.2f}}));
    // Without auto-save there is no writer to look at, though the channel still takes the chunk.
    // With it, another thread moves the two samples, hence the wait; two samples are far from the
    // 48,000 that would make a checkpoint due.
    if (auto_save) {
      auto slot = f.saver->incremental_saver();
      EXPECT_TRUE(quorvel::testing::wait_until([&] {
        std::lock_guard lock(slot->mutex);
        return slot->saver.pending_samples() == 2;
      }));
    }
  }
}

TEST(RecordingSaverTest, StartWithoutNameKeepsRecording) {
  {
    SaverFixture f;
    // A missing name is not an error: the start answers a channel and raises the flag, but nothing
    // is created on disk. Segments are then kept in memory only, and the device update has no
    // metadata to change.
    auto tx = f.saver->initialize_meeting_folder(true).value();
    EXPECT_TRUE(f.saver->is_saving_flag()->load());
    f.saver->update_metadata_devices("Mic", "Speakers");
    f.saver->add_or_update_segment(segment(1, "hi", 2.0));
    EXPECT_FALSE(f.saver->meeting_folder());
    EXPECT_FALSE(f.saver->metadata());
    EXPECT_FALSE(fs::exists(f.recordings / "brannoc-recordings"));
    EXPECT_EQ(f.saver->get_transcript_segments().size(), 1u);
  }
}

// Nothing of such a recording could be kept: the start fails before any
// audio is taken, naming the folder and the reason.
TEST(RecordingSaverTest, UnusableRecordingsFolderFailsTheStart) {
  for (bool auto_save : {true, false}) {
    SaverFixture f;
    // A plain file at this path makes creating any folder below it fail, whatever rights the test
    // runs with.
    std::ofstream(f.recordings / "brannoc-recordings") << "a file in the folder's place";
    f.saver->set_meeting_name("Sync");
    auto started = f.saver->initialize_meeting_folder(auto_save);
    ASSERT_FALSE(started) << auto_save;
    const std::string named = "Cannot create the meeting folder in " + (f.recordings / "brannoc-recordings").native() + ": ";
    // The size check makes sure that a reason follows the colon, without fixing the system's
    // wording of it.
    EXPECT_TRUE(started.error().starts_with(named) && started.error().size() > named.size()) << started.error();
    EXPECT_FALSE(f.saver->meeting_folder());
    // A failed start must leave the flag down, or the rest of the app would take the recording as
    // running.
    EXPECT_FALSE(f.saver->is_saving_flag()->load());
  }
}

TEST(RecordingSaverTest, MissingFfmpegIsReportedAtStart) {
  // Clearing the cached path is what makes ffmpeg count as not found here, even on a machine that
  // has it installed.
  audio::testing::set_cached_ffmpeg_path(std::nullopt);
  SaverFixture f;
  log::ScopedCapture logs;
  f.saver->set_meeting_name("Sync");
  // The start succeeds without an encoder and only logs the lack, so the recording goes on and the
  // loss is settled at the stop.
  ASSERT_TRUE(f.saver->initialize_meeting_folder(true));
  EXPECT_TRUE(logged(logs, "FFmpeg not found. Please install FFmpeg to save recordings."));
  // Half a second stays below the one-second checkpoint, so no encode is tried and the feed's own
  // assertion holds. The stop's message counts these 24,000 samples as 0.50 s, not the 3.0 s
  // passed as the duration.
  f.feed(1, 24'000);
  auto saved = f.stop(3.0);
  ASSERT_FALSE(saved);
  // Without an encoder the samples themselves are kept, outside the meeting
  // folder, and the stop says that no player opens them.
  EXPECT_EQ(saved.error(), "The audio could not be saved in " + f.folder().native() +
                               " (FFmpeg not found. Please install FFmpeg to save recordings.), nor in one file "
                               "elsewhere; its 0.50 s are in no playable file, only as raw samples (32-bit float, "
                               "mono, 48000 Hz) in " +
                               (f.fallback() / kUnsavedRawAudioName).native());
  // Raw samples have no header: 24,000 floats of 4 bytes give exactly 96,000 bytes.
  EXPECT_EQ(fs::file_size(f.fallback() / kUnsavedRawAudioName), 24'000u * 4);
  EXPECT_TRUE(f.saver->audio_not_saved());
  EXPECT_NE(read_bytes(f.folder() / "metadata.json").find(R"("status": "failed")"), std::string::npos);
  EXPECT_TRUE(f.saved_events().empty());
}

// Audio that cannot be written to its meeting folder until the stop goes to
// a folder of its own under the unsaved-audio folder, whole, and the stop
// answers an error naming it.
TEST(StopAndSaveTest, AudioTheMeetingFolderRefusesGoesToTheFallback) {
  // The merge fails for outputs inside the meeting folder only.
  const std::string merge_outside = std::string(R"(case "$last" in *brannoc-recordings*) exit 1;; esac; )") +
                                    testing::kMergeOk;
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> sabotage;  // after the first checkpoint
    // Checkpoints joined in the fallback: a failed second checkpoint keeps
    // everything after the first for the tail; a good one leaves the
    // samples held back after it.
    std::size_t pieces;
  };
  // The pieces follow from where the second checkpoint goes. If it cannot be written, the list is
  // checkpoint 000 and one tail with all the later audio, so 2. If it is written, the list is 000,
  // 001 and a last piece for the samples held back after it, so 3.
  const Case cases[] = {
      {"a folder in the second checkpoint's place",
       [](auto& folder) { fs::create_directories(folder / ".checkpoints" / "audio_chunk_001.mp4"); }, 2},
      {"the merge in the meeting folder fails", [](auto&) {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The merge script looks at its last argument, the output path. One under brannoc-recordings
    // exits with 1, while the fallback under data/unsaved-recordings does not match and is merged
    // normally.
    FfmpegStandIn ffmpeg(testing::kEncodeOk, merge_outside);
    SaverFixture f;
    f.saver->set_meeting_name("Sync");
    ASSERT_TRUE(f.saver->initialize_meeting_folder(true));
    // Two windows are 57,600 samples, over the 48,000 that make a checkpoint due. The sabotage
    // must come after this, or the first checkpoint would not be there to be joined.
    f.feed(2, 28'800);  // 1.2 s: the first checkpoint
    ASSERT_TRUE(fs::exists(f.folder() / ".checkpoints/audio_chunk_000.mp4"));
    c.sabotage(f.folder());
    auto slot = f.saver->incremental_saver();
    {
      // These 48,000 samples bring the total to 105,600, or 2.2 s. The result is dropped because
      // the call is meant to fail in one case and succeed in the other.
      std::lock_guard lock(slot->mutex);
      (void)slot->saver.add_audio_chunk(std::vector<float>(48'000, 0.1f));  // due again: fails in case 1
    }
    auto saved = f.stop(3.0);
    ASSERT_FALSE(saved);
    const fs::path audio = f.fallback() / "audio.mp4";
    EXPECT_TRUE(saved.error().starts_with("The audio could not be saved in " + f.folder().native() + " (")) << saved.error();
    EXPECT_TRUE(saved.error().ends_with("); it was saved to " + audio.native())) << saved.error();
    // All 2.2 s given, once.
    const double seconds = testing::decoded_seconds(audio);
    // The lower bound catches lost audio and the upper one audio joined twice. The slack is a
    // single AAC frame, 1024 / 48000 or about 21 ms, for the padding at the end.
    EXPECT_GE(seconds, 2.2);
    EXPECT_LT(seconds, 2.2 + 1024.0 / 48000);
    // Every checkpoint, where it is, and the pending tail went into the one merged file.
    const std::string list = ffmpeg.read("list." + std::to_string(ffmpeg.runs()));
    // The last run is the merge in the fallback, also when an earlier merge in the meeting folder
    // failed. Its list names files by their resolved path, so the expected path is made canonical
    // for a temporary folder reached through a symlink.
    EXPECT_NE(list.find((fs::canonical(f.folder()) / ".checkpoints" / "audio_chunk_000.mp4").native()),
              std::string::npos)
        << list;
    EXPECT_EQ(static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n')), c.pieces) << list;
    // Pieces are numbered from 0, so the last of 2 is 001 and the last of 3 is 002. The tail takes
    // the next free number after the written checkpoints.
    EXPECT_NE(list.find(checkpoint_file_name(static_cast<std::uint32_t>(c.pieces - 1))), std::string::npos) << list;
    EXPECT_EQ(std::distance(fs::directory_iterator(f.fallback()), fs::directory_iterator()), 1) << "only the audio";
    EXPECT_NE(read_bytes(f.folder() / "metadata.json").find(R"("status": "failed")"), std::string::npos);
    EXPECT_TRUE(f.saved_events().empty());
    EXPECT_TRUE(f.saver->audio_not_saved());
  }
}

TEST(RecordingSaverTest, SegmentsReplacedBySequenceId) {
  SaverFixture f;
  f.saver->set_meeting_name("Sync");
  ASSERT_TRUE(f.saver->initialize_meeting_folder(false));
  f.saver->add_or_update_segment(segment(1, "first", 2.0, "Speaker 1"));
  f.saver->add_or_update_segment(segment(2, "second", 3.0));
  // The same sequence id replaces the whole entry, speaker and times included, and keeps its place
  // in the list. The order is therefore that of first arrival, and the total stays at 2.
  f.saver->add_or_update_segment(segment(1, "first, corrected", 2.5, "Speaker 2"));
  auto list = f.saver->get_transcript_segments();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].text, "first, corrected");
  EXPECT_EQ(list[1].sequence_id, 2u);
  // The transcript is written to a temporary name and then renamed, so a finished update leaves no
  // temporary file behind.
  EXPECT_FALSE(fs::exists(f.folder() / ".transcripts.json.tmp"));
  // A segment without a speaker has no "speaker" key at all, rather than a null one, as the second
  // entry shows.
  EXPECT_EQ(fix_times(read_bytes(f.folder() / "transcripts.json"), "last_updated"), R"({
  "last_updated": "T",
  "segments": [
    {
      "audio_end_time": 2.5,
      "audio_start_time": 1.5,
      "confidence": 0.5,
      "display_time": "09:15:01",
      "duration": 1.0,
      "id": "seg-1",
      "sequence_id": 1,
      "speaker": "Speaker 2",
      "text": "first, corrected"
    },
    {
      "audio_end_time": 3.0,
      "audio_start_time": 2.0,
      "confidence": 0.5,
      "display_time": "09:15:02",
      "duration": 1.0,
      "id": "seg-2",
      "sequence_id": 2,
      "text": "second"
    }
  ],
  "total_segments": 2,
  "version": "1.0"
})");
}

TEST(RecordingSaverTest, TranscriptWriteFailuresAreLoggedAndListStays) {
  SaverFixture f;
  f.saver->set_meeting_name("Sync");
  ASSERT_TRUE(f.saver->initialize_meeting_folder(false));
  // A directory under the temporary name makes opening it for writing fail with error 21. The name
  // must match the writer's exactly, or the write would go through.
  fs::create_directory(f.folder() / ".transcripts.json.tmp");
  log::ScopedCapture logs;
  f.saver->add_or_update_segment(segment(1, "kept", 2.0));
  EXPECT_TRUE(logged(logs, "Failed to write incremental transcript update: Failed to write temp file: Is a "
                             "directory (os error 21)"));
  // The in-memory list does not depend on the write, so a later update can still bring the segment
  // to disk.
  EXPECT_EQ(f.saver->get_transcript_segments().size(), 1u);
  fs::remove(f.folder() / ".transcripts.json.tmp");
  // With the temporary name free again the write succeeds, and a directory at the final name makes
  // the rename fail instead. Calling the save directly returns the error that the segment update
  // only logs.
  fs::create_directories(f.folder() / "transcripts.json" / "x");
  auto saved = f.saver->save_transcripts_json(f.folder());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("Failed to rename transcript file: ", 0), 0u) << saved.error();
}

// What each way a stop can end leaves behind.
TEST(StopAndSaveTest, Outcomes) {
  enum class Event { Sent, None };
  struct Case {
    std::string what;
    bool auto_save;
    std::size_t samples;
    // Runs after the start and the feed but before the stop, so only the stop's own steps meet the
    // obstacle.
    std::function<void(const fs::path& folder)> sabotage;
    std::string error;  // "" for success
    bool audio;
    bool checkpoints;
    std::string status;
    Event event;
    std::size_t segments_left;
  };
  // The rows show the order of the stop: audio, then transcripts, then metadata, then the event. A
  // failure leaves the earlier steps done, so a transcript failure still has audio.mp4 and no
  // checkpoint folder. The status turns to "completed" and the segments are dropped only when all
  // steps pass; with auto-save off neither happens, though the stop succeeds. The 2,500 samples
  // are below a checkpoint, so the stop itself has to encode them.
  const Case cases[] = {
      {"success", true, 2500, [](auto&) {}, "", true, false, "completed", Event::Sent, 0},
      {"auto-save off", false, 0, [](auto&) {}, "", false, false, "recording", Event::None, 1},
      {"finalize failed", true, 0, [](auto&) {},
       "Failed to finalize audio: No audio checkpoints to merge - recording may have failed", false, true,
       "recording", Event::None, 1},
      {"final transcripts failed", true, 2500,
       [](auto& folder) { fs::create_directory(folder / ".transcripts.json.tmp"); },
       "Failed to save transcripts: Failed to write temp file: Is a directory (os error 21)", true, false,
       "recording", Event::None, 1},
      {"metadata update failed", true, 2500,
       [](auto& folder) { fs::create_directory(folder / ".metadata.json.tmp"); },
       "Failed to update metadata: Is a directory (os error 21)", true, false, "recording", Event::None, 1},
  };
  for (const auto& c : cases) {
    FfmpegStandIn ffmpeg;
    SaverFixture f;
    f.saver->set_meeting_name("Sync");
    ASSERT_TRUE(f.saver->initialize_meeting_folder(c.auto_save));
    f.saver->add_or_update_segment(segment(1, "hello", 2.0));
    // Zero means no call at all, not an empty window: the feed asserts a writer, and the row with
    // auto-save off has none.
    if (c.samples) f.feed(1, c.samples);
    c.sabotage(f.folder());
    auto saved = f.stop(4.0);
    if (c.error.empty()) {
      ASSERT_TRUE(saved) << c.what << ": " << saved.error();
      // Success can come without a path: with auto-save off the stop answers an empty optional,
      // not an error.
      EXPECT_EQ(saved->has_value(), c.audio) << c.what;
    } else {
      ASSERT_FALSE(saved) << c.what;
      EXPECT_EQ(saved.error(), c.error) << c.what;
    }
    EXPECT_FALSE(f.saver->is_saving_flag()->load()) << c.what;
    EXPECT_EQ(fs::exists(f.folder() / "audio.mp4"), c.audio) << c.what;
    // The checkpoint folder is removed once the merge is done. It stays when finalizing fails,
    // here with nothing in it to merge.
    EXPECT_EQ(fs::exists(f.folder() / ".checkpoints"), c.checkpoints) << c.what;
    EXPECT_NE(read_bytes(f.folder() / "metadata.json").find("\"status\": \"" + c.status + "\""), std::string::npos)
        << c.what;
    EXPECT_EQ(f.saved_events().size(), c.event == Event::Sent ? 1u : 0u) << c.what;
    EXPECT_EQ(f.saver->get_transcript_segments().size(), c.segments_left) << c.what;
  }
}

TEST(StopAndSaveTest, DurationFallsBackToLastSegmentInListOrder) {
  struct Case {
    std::optional<double> given;
    std::vector<double> segment_ends;
    std::string line;
  };
  // A given duration wins over the segments, so 12.5 is written and not 3.0. Without one, the ends
  // 10.0 and 5.0 give 5.0, and no segments give null rather than zero.
  const Case cases[] = {
      {12.5, {3.0}, "\"duration_seconds\": 12.5,"},
      {std::nullopt, {10.0, 5.0}, "\"duration_seconds\": 5.0,"},  // the last one, not the latest end
      {std::nullopt, {}, "\"duration_seconds\": null,"},
  };
  for (const auto& c : cases) {
    FfmpegStandIn ffmpeg;
    SaverFixture f;
    f.saver->set_meeting_name("Sync");
    ASSERT_TRUE(f.saver->initialize_meeting_folder(true));
    std::uint64_t seq = 0;
    for (double end : c.segment_ends) f.saver->add_or_update_segment(segment(++seq, "x", end));
    // A stop with no samples at all fails to finalize, so a few are fed to get as far as the
    // metadata.
    f.feed(1, 500);
    ASSERT_TRUE(f.stop(c.given));
    EXPECT_NE(read_bytes(f.folder() / "metadata.json").find(c.line), std::string::npos) << c.line;
  }
}

// Every queued window reaches the last checkpoint, however slow the encodes
// before it were.
TEST(StopAndSaveTest, KeepsTheTailQueuedBehindSlowCheckpoints) {
  // Each encode takes at least a second, so the windows sent at once are still queued while the
  // first checkpoints are written.
  FfmpegStandIn ffmpeg(std::string("sleep 1; ") + testing::kEncodeOk);
  SaverFixture f;
  f.saver->set_meeting_name("Sync");
  auto tx = f.saver->initialize_meeting_folder(true).value();
  log::ScopedCapture logs;
  // 3 s at 48 kHz: two 1 s checkpoints on the way and a 0.6 s tail.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(AudioChunk{.data = std::vector<float>(28'800, 0.1f)}));
  // Dropping the only sender closes the channel. The task can then drain what is queued and end by
  // itself, which the stop waits for.
  tx = {};  // the pipeline has ended
  auto saved = f.stop(std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  std::size_t encoded = 0;
  // Sums the bytes each run got on standard input. 144,000 samples plus 2 joints of 2 sides with
  // 2,048 samples each make 152,192 samples, or 608,768 bytes; a lost window would leave the sum
  // 115,200 bytes short.
  for (int run = 1; run <= ffmpeg.runs(); ++run) encoded += ffmpeg.read("stdin." + std::to_string(run)).size();
  // Each of the two joints is encoded on both sides: two frames of lead-out
  // before it and two of lead-in after it.
  EXPECT_EQ(encoded, (5u * 28'800 + 2 * 2 * 2'048) * 4);
  EXPECT_EQ(ffmpeg.runs(), 4);  // three checkpoints and the merge
  EXPECT_TRUE(logged(logs, "Recording saver accumulation task ended"));
}

TEST(StopAndSaveTest, BoundedWaitForAStuckAccumulationTask) {
  FfmpegStandIn ffmpeg;
  RecordingSaverSettings settings;
  // A short limit keeps the test quick, as the whole of it is spent waiting for a task that cannot
  // end.
  settings.accumulation_wait = std::chrono::milliseconds(50);
  settings.finalize_pause = std::chrono::milliseconds(0);
  quorvel::testing::TempDir recordings;
  settings.recordings_folder = [&] { return recordings.path(); };
  auto saver = create_recording_saver(settings);
  saver->set_meeting_name("Sync");
  auto tx = saver->initialize_meeting_folder(true).value();  // kept open: the task never sees the end
  ASSERT_TRUE(tx.send(AudioChunk{.data = std::vector<float>(100, 0.1f)}));
  auto slot = saver->incremental_saver();
  // The chunk must have reached the writer before the stop, or it might still be in the channel
  // when the wait runs out and be missing from the file.
  ASSERT_TRUE(quorvel::testing::wait_until([&] {
    std::lock_guard lock(slot->mutex);
    return slot->saver.pending_samples() == 100;
  }));
  shell::testing::DispatchHarness harness;
  log::ScopedCapture logs;
  auto saved = saver->stop_and_save(harness.handle(), 1.0);
  // Running out of time is logged but is not a failure: what the writer already holds is still
  // finalized.
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(logged(logs, "Accumulation task still running after 50 ms"));
  EXPECT_FALSE(saver->is_saving_flag()->load());
  // The first chunk after the flag went down ends the task.
  ASSERT_TRUE(tx.send(AudioChunk{.data = std::vector<float>(100, 0.1f)}));
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return logs->contains("Recording saver accumulation task ended"); }));
  // Only the first 100 samples were encoded. The chunk sent after the stop woke the task and ended
  // it, but was not added to the audio.
  EXPECT_EQ(ffmpeg.read("stdin.1").size(), 100u * 4);
}

// Counts matches that do not overlap. The part must not be empty, since the search moves on by its
// length and would otherwise stay at the same place.
std::size_t count_whole(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(SaverAccumulationTest, FeedsDiscardsOrEndsAsTheFlagAndSettingsSay) {
  struct Case {
    const char* name;
    bool save_audio;
    bool with_saver;
    bool flag;           // is_accumulating while the chunks arrive
    bool close_channel;  // the pipeline's end
    std::uint64_t added;
    std::size_t error_lines;
  };
  // The first three rows end by the closed channel and the last one by the lowered flag alone.
  // With the flag up and the channel closed, the queued chunks are still handled first: 3 chunks
  // of 10 samples give 30, or 3 error lines where there is no writer.
  const Case cases[] = {
      {"queued chunks all added before the end", true, true, true, true, 30, 0},
      {"auto-save off discards without touching the saver", false, true, true, true, 0, 0},
      {"no checkpoint writer: one error per chunk", true, false, true, true, 0, 3},
      {"a chunk after the flag went down ends the task at once", true, true, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvel::testing::TempDir root;
    auto folder = create_meeting_folder(root.path(), "Sync", true);
    ASSERT_TRUE(folder) << folder.error();
    std::shared_ptr<IncrementalSaverSlot> slot;
    if (c.with_saver) {
      auto saver = create_incremental_saver(*folder, 48000);
      ASSERT_TRUE(saver) << saver.error();
      slot = std::make_shared<IncrementalSaverSlot>(std::move(*saver));
    }
    auto flag = std::make_shared<std::atomic<bool>>(c.flag);
    auto [tx, rx] = runtime::channel<AudioChunk>();
    log::ScopedCapture logs;
    // All chunks are queued before the task exists, so the counts do not depend on how the threads
    // interleave.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(AudioChunk{.data = std::vector<float>(10, 0.5f)}));
    // The lambda is mutable because the receiver is moved out of it; a const capture could not be
    // handed on.
    auto task = runtime::spawn([rx = std::move(rx), flag, slot, save = c.save_audio]() mutable {
      run_saver_accumulation(std::move(rx), flag, slot, save);
    });
    // In the last row the sender stays open, so the task can end only by seeing the lowered flag.
    if (c.close_channel) tx = {};
    // Once the task is joined nothing else touches the writer, which is why the pending count
    // below is read without the lock.
    ASSERT_TRUE(task.join_for(std::chrono::seconds(20)));
    if (slot) {
      EXPECT_EQ(slot->saver.pending_samples(), c.added);
    }
    EXPECT_TRUE(logged(logs, quorvel::format("Recording saver accumulation task started (save_audio: {})",
                                               c.save_audio)));
    EXPECT_TRUE(logged(logs, "Recording saver accumulation task ended"));
    EXPECT_EQ(count_whole(logs->text(), "Incremental saver not available while accumulating"), c.error_lines);
    EXPECT_FALSE(logged(logs, "Failed to add chunk"));
  }
}

// A checkpoint that cannot be written is logged and reported; the samples
// stay pending.
TEST(SaverAccumulationTest, FailedCheckpointIsLoggedAndTheTaskGoesOn) {
  // The script fails each encode before any output is written, so no checkpoint succeeds.
  FfmpegStandIn ffmpeg("exit 1");
  quorvel::testing::TempDir root;
  auto folder = create_meeting_folder(root.path(), "Sync", true);
  ASSERT_TRUE(folder);
  auto saver = create_incremental_saver(*folder, 48000, {.checkpoint_seconds = 1});
  ASSERT_TRUE(saver);
  auto slot = std::make_shared<IncrementalSaverSlot>(std::move(*saver));
  auto [tx, rx] = runtime::channel<AudioChunk>();
  log::ScopedCapture logs;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(tx.send(AudioChunk{.data = std::vector<float>(48'000, 0.5f)}));
  // The loop below runs on the test's own thread and returns at the end of the channel. Closing it
  // first is what keeps the call from blocking, and the reports need no lock.
  tx = {};
  std::vector<std::string> reported;
  run_saver_accumulation(std::move(rx), std::make_shared<std::atomic<bool>>(true), slot, true,
                         [&](const std::string& message) { reported.push_back(message); });
  EXPECT_TRUE(logged(logs, "Failed to add chunk to incremental saver: "));
  // Both chunks are still pending: the first 48,000 samples stay after the failed encode, and the
  // second chunk is added to them before the retry, which makes 96,000.
  EXPECT_EQ(slot->saver.pending_samples(), 96'000u);
  // Told once, at the first failure, not at each retry.
  EXPECT_EQ(reported, std::vector<std::string>{"Failed to save audio checkpoint: FFmpeg process failed with status: "
                                               "exit status: 1. The audio is kept and saving is retried."});
}

// ---- with Debian's ffmpeg and ffprobe ----

std::string run_text(const std::string& command) {
  // Returns what the command printed on standard output, and an empty string if it could not be
  // started. The exit status is dropped, so a caller sees a failure only in the text, and error
  // output only if the command redirects it.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The top-level MP4 boxes in file order.
std::vector<std::string> mp4_boxes(const fs::path& path) {
  std::string bytes = read_bytes(path);
  std::vector<std::string> boxes;
  // Each box starts with 8 bytes, a 32-bit big-endian size and a four-letter type, and the size
  // counts the header too. Bytes 00 00 00 20 mean 32, so the next box starts 32 bytes on. Fewer
  // than 8 bytes left end the walk.
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    // The cast to unsigned char comes first, as a plain char above 0x7F could be negative and
    // would fill the upper bits of the size.
    auto b = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])); };
    std::uint64_t size = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    boxes.push_back(bytes.substr(at + 4, 4));
    // A 32-bit size of 1 means that the real size is in the 8 bytes after the type, as for a box
    // over 4 GB.
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | b(i);
    }
    // A size of 0 means that the box runs to the end of the file, so it is the last one. Stopping
    // at anything below the header's length also keeps the loop from standing still on malformed
    // data.
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

TEST(RecordingFilesWithFfmpegTest, SixtyFiveSecondsBecomeOneAacFile) {
  ASSERT_TRUE(fs::exists("/usr/bin/ffmpeg") && fs::exists("/usr/bin/ffprobe"));
  audio::testing::set_cached_ffmpeg_path(fs::path("/usr/bin/ffmpeg"));
  // The empty settings replace the fixture's one-second default.
  SaverFixture f(IncrementalSaverSettings{});  // the real 30 s checkpoints
  // The apostrophe is there to try the quoting wherever the meeting name goes into a path, a list
  // file, a command or JSON.
  f.saver->set_meeting_name("Bob's review");
  ASSERT_TRUE(f.saver->initialize_meeting_folder(true));
  f.saver->update_metadata_devices("Headset Microphone", "Speakers");
  f.saver->add_or_update_segment(segment(1, "Hello there", 2.0, "Speaker 1"));
  f.saver->add_or_update_segment(segment(2, "General Kenobi", 64.0));

  // 65 s in 600 ms windows: 108 windows and a 200 ms tail.
  f.feed(108);
  // 108 windows of 28,800 samples are 64.8 s, and these 9,600 add the last 0.2 s. Checkpoints fell
  // due at 30 s and 60 s, so 000 and 001 exist and the rest waits for the stop to write it.
  f.feed(1, 9'600);
  fs::path checkpoints = f.folder() / ".checkpoints";
  ASSERT_TRUE(fs::exists(checkpoints / "audio_chunk_001.mp4"));
  EXPECT_FALSE(fs::exists(checkpoints / "audio_chunk_002.mp4"));
  for (const char* name : {"audio_chunk_000.mp4", "audio_chunk_001.mp4"}) {
    auto boxes = mp4_boxes(checkpoints / name);
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_TRUE(moov != boxes.end() && mdat != boxes.end()) << name;
    // With the index box ahead of the media data, a player can open the file without reading to
    // its end first.
    EXPECT_LT(moov, mdat) << name;
  }

  auto saved = f.stop(65.0);
  ASSERT_TRUE(saved) << saved.error();
  fs::path audio = f.folder() / "audio.mp4";
  EXPECT_EQ(*saved, audio.native());
  EXPECT_FALSE(fs::exists(checkpoints));

  // Inside single quotes the shell has no escape, so each apostrophe in the path closes the quote,
  // adds an escaped one and opens it again. Error output is joined in so that a failed probe shows
  // in the assertion's message.
  std::string probe = run_text("/usr/bin/ffprobe -v error -select_streams a:0 -show_entries "
                               "stream=codec_name,profile,channels,sample_rate:format=duration -of flat '" +
                               std::regex_replace(audio.native(), std::regex("'"), "'\\''") + "' 2>&1");
  EXPECT_NE(probe.find("streams.stream.0.codec_name=\"aac\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("streams.stream.0.profile=\"LC\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("streams.stream.0.channels=1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("streams.stream.0.sample_rate=\"48000\""), std::string::npos) << probe;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(probe, m, std::regex(R"(format.duration="([0-9.]+)\")"))) << probe;
  // The tolerance allows for the encoder's padding, which comes in frames of about 21 ms, but not
  // for a lost or repeated window of 600 ms.
  EXPECT_NEAR(std::stod(m[1].str()), 65.0, 0.1) << probe;

  // The calls are nested because each replaces one key. Both times are checked here, as a
  // completed recording has an end as well.
  EXPECT_EQ(fix_times(fix_times(read_bytes(f.folder() / "metadata.json"), "created_at"), "completed_at"), R"({
  "version": "1.0",
  "meeting_id": null,
  "meeting_name": "Bob's review",
  "created_at": "T",
  "completed_at": "T",
  "duration_seconds": 65.0,
  "devices": {
    "microphone": "Headset Microphone",
    "system_audio": "Speakers"
  },
  "audio_file": "audio.mp4",
  "transcript_file": "transcripts.json",
  "sample_rate": 48000,
  "status": "completed"
})");
  EXPECT_EQ(fix_times(read_bytes(f.folder() / "transcripts.json"), "last_updated"), R"({
  "last_updated": "T",
  "segments": [
    {
      "audio_end_time": 2.0,
      "audio_start_time": 1.0,
      "confidence": 0.5,
      "display_time": "09:15:01",
      "duration": 1.0,
      "id": "seg-1",
      "sequence_id": 1,
      "speaker": "Speaker 1",
      "text": "Hello there"
    },
    {
      "audio_end_time": 64.0,
      "audio_start_time": 63.0,
      "confidence": 0.5,
      "display_time": "09:15:02",
      "duration": 1.0,
      "id": "seg-2",
      "sequence_id": 2,
      "text": "General Kenobi"
    }
  ],
  "total_segments": 2,
  "version": "1.0"
})");
  std::string folder = f.folder().native();
  // Comparing the whole list also proves that the event was sent once. The payload's paths are
  // absolute, and its keys are in alphabetical order.
  EXPECT_EQ(f.saved_events(), std::vector<std::string>{"recording-saved {\"audio_file\":\"" + audio.native() +
                                                       "\",\"meeting_folder\":\"" + folder +
                                                       "\",\"meeting_name\":\"Bob's review\",\"transcript_file\":\"" +
                                                       folder + "/transcripts.json\"}"});
  // A successful stop empties the list, so the next recording does not begin with these segments.
  EXPECT_TRUE(f.saver->get_transcript_segments().empty());
}

}  // namespace
}  // namespace quorvel::audio
