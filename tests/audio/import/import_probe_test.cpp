/*
 * Checks the steps around an import apart from the import itself: probing a file, writing the
 * meeting's files, the progress payloads and the file dialog. The probe tests work on copies of
 * small audio fixtures, some stretched with holes to reach the size limit without using the disk
 * space. The cached ffmpeg path and the probe limits are process-wide settings, so a test that
 * changes them has to restore them for the tests that follow. Log text is captured where the
 * result alone would not show which path the probe took.
 */
#include "audio/import/probe.h"

#include <cmath>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "audio/decoder/media_input.h"
#include "audio/import/imported_meeting.h"
#include "base/log.h"
#include "framework/plugins/dialog.h"
#include "json/json.h"
#include "platform/dialogs.h"
#include "shell/dispatch_harness.h"
#include "support/temp_dir.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using quorvel::audio::testing::audio_fixture;
using quorvel::audio::testing::RealFfmpegAfter;

constexpr const char* kSupportedList = "mp4, m4a, wav, mp3, flac, ogg, aac, mkv, webm, wma";

// Existence is tested before the extension: gone.txt has a wrong extension too, yet it is reported
// as missing. A name such as .mp3 counts as having no extension, so its message shows a bare dot
// just as README's does.
TEST(ProbeAudioFile, RefusalsComeInOrder) {
  quorvel::testing::TempDir dir("probe-refusals");
  std::ofstream(dir / "notes.txt") << "text";
  std::ofstream(dir / "README") << "text";
  std::ofstream(dir / ".mp3") << "text";
  // Sparse, one byte past the limit: refused before it is opened.
  fs::copy_file(audio_fixture("mono48.wav"), dir / "huge.wav");
  // One byte over still prints as 20.00GB, because the message rounds to two decimals. The content
  // is a valid WAV, which leaves the size as the reason for refusal.
  fs::resize_file(dir / "huge.wav", kMaxImportFileBytes + 1);
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"gone.txt", "File does not exist: " + (dir / "gone.txt").native()},
      {"notes.txt", std::string("Unsupported format: .txt. Supported: ") + kSupportedList},
      {"README", std::string("Unsupported format: .. Supported: ") + kSupportedList},
      {".mp3", std::string("Unsupported format: .. Supported: ") + kSupportedList},
      {"huge.wav", "File too large: 20.00GB. Maximum supported size is 20GB"},
  };
  for (const auto& c : cases) {
    auto info = probe_audio_file(dir / c.file);
    ASSERT_FALSE(info) << c.file;
    EXPECT_EQ(info.error(), c.error);
  }
}

TEST(ProbeAudioFile, HeaderLengthOrFullDecode) {
  RealFfmpegAfter restore;
  // Both the raw AAC and the WebM case end in a full decode, and the WebM one needs a real ffmpeg
  // in the cache.
  audio::testing::set_cached_ffmpeg_path(find_ffmpeg_executable());
  quorvel::testing::TempDir dir("probe");
  fs::copy_file(audio_fixture("tone.mp3"), dir / "Weekly Sync.MP3");
  // FLAC's header states the length and its reader stops there; the rest
  // of the file is a hole.
  fs::copy_file(audio_fixture("tone.flac"), dir / "limit.flac");
  fs::resize_file(dir / "limit.flac", kMaxImportFileBytes);
  fs::copy_file(audio_fixture("tone.aac"), dir / "raw.aac");
  fs::copy_file(audio_fixture("tone.webm"), dir / "call.webm");
  struct Case {
    std::string file;
    std::string filename;
    std::string format;
    double seconds;
    bool fast;
  };
  const Case cases[] = {
      {"Weekly Sync.MP3", "Weekly Sync", "MP3", 1.0, true},
      // The size limit itself is accepted; the header's length is used.
      {"limit.flac", "limit", "FLAC", 1.0, true},
      // ADTS gives only a bit-rate guess, WebM no length: decoded in full.
      {"raw.aac", "raw", "AAC", 1.0, false},
      {"call.webm", "call", "WEBM", 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Created anew for each case, so the log checks below see the lines of one probe and not those
    // of the case before.
    log::ScopedCapture logs;
    auto info = probe_audio_file(dir / c.file);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->path, (dir / c.file).native());
    EXPECT_EQ(info->filename, c.filename);
    EXPECT_EQ(info->format, c.format);
    EXPECT_EQ(info->size_bytes, fs::file_size(dir / c.file));
    // Compressed formats may pad the audio, so a length from 0.94 to 1.06 seconds passes for the
    // one-second tones.
    EXPECT_NEAR(info->duration_seconds, c.seconds, 0.06);
    // Both ways of finding the length give about one second here, so the log line is what tells
    // them apart.
    EXPECT_EQ(logs->contains("(fast path)"), c.fast) << logs->text();
    EXPECT_EQ(logs->contains("falling back to full decode"), !c.fast);
  }

  // The fallback needs FFmpeg for WebM: its error is the probe's.
  audio::testing::set_cached_ffmpeg_path(std::nullopt);
  // The same file was accepted in the loop above; the emptied cache is the one thing that changed.
  auto no_ffmpeg = probe_audio_file(dir / "call.webm");
  ASSERT_FALSE(no_ffmpeg);
  EXPECT_TRUE(no_ffmpeg.error().starts_with("FFmpeg not found. FFmpeg is required to decode .webm files."))
      << no_ffmpeg.error();
}

TEST(ProbeAudioFile, BoundsOfTheContainerProbeAreSettings) {
  const MediaProbeLimits saved = media_probe_limits();
  quorvel::testing::TempDir dir("probe-bounds");
  fs::copy_file(audio_fixture("tone.mp3"), dir / "tone.mp3");
  struct Case {
    const char* what;
    MediaProbeLimits limits;
    std::string error;
  };
  // Starts from the saved limits and changes one bound, so the other keeps its usual value and
  // cannot be what stops the probe.
  MediaProbeLimits short_read = saved;
  short_read.read_limit = 1000;
  MediaProbeLimits no_time = saved;
  no_time.time_limit = std::chrono::milliseconds(0);
  const Case cases[] = {
      {"read limit", short_read, "Failed to probe audio format: the probe read more than 1000 bytes without finding the audio"},
      {"time limit", no_time, "Failed to probe audio format: the probe took longer than 0 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_media_probe_limits(c.limits);
    auto info = probe_audio_file(dir / "tone.mp3");
    // Restored before the assertion, because a failing ASSERT leaves the test at once and would
    // carry the tiny limits into later tests.
    set_media_probe_limits(saved);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), c.error);
  }
}

TEST(ImportedMeetingFiles, MetadataHasSortedKeysAndOneTime) {
  quorvel::testing::TempDir dir("imported");
  ASSERT_TRUE(write_imported_meeting_files(dir.path(), "meeting-42", "Board call", 61.5, "audio.mp3", "import"));
  std::ifstream in(dir / "metadata.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto value = json::parse(text);
  ASSERT_TRUE(value) << value.error();
  const auto& object = value->as_object();
  std::vector<std::string> keys;
  // Gathers the keys in the order the parsed object yields them, so the comparison covers the
  // order as well as the names.
  for (const auto& [key, _] : object) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_file", "completed_at", "created_at", "duration_seconds",
                                            "meeting_id", "meeting_name", "source", "status", "transcript_file",
                                            "version"}));
  EXPECT_EQ(object.find("created_at")->as_string(), object.find("completed_at")->as_string());
  EXPECT_TRUE(object.find("created_at")->as_string().ends_with("+00:00"));
  EXPECT_EQ(object.find("duration_seconds")->as_f64(), 61.5);
  EXPECT_EQ(object.find("status")->as_string(), "completed");
  EXPECT_EQ(object.find("version")->as_string(), "1.0");
  // Looks at the raw text, since parsing would hide the two-space indent and the line break before
  // the first key.
  EXPECT_NE(text.find("\n  \"audio_file\": \"audio.mp3\""), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dir / ".metadata.json.tmp"));

  // Writes into the same folder again, so the existing metadata.json is replaced. JSON has no NaN,
  // and the length becomes null rather than text that no parser accepts.
  ASSERT_TRUE(write_imported_meeting_files(dir.path(), "m", "t", std::nan(""), "a.wav", "import"));
  std::ifstream again(dir / "metadata.json");
  std::string nan_text((std::istreambuf_iterator<char>(again)), {});
  EXPECT_NE(nan_text.find("\"duration_seconds\": null"), std::string::npos) << nan_text;

  // A directory in the way of the rename: the system's error, and the
  // temporary file removed with the failure.
  quorvel::testing::TempDir blocked("imported-blocked");
  // A file cannot be renamed over a directory, so the final step fails after the temporary file
  // has been written.
  fs::create_directories(blocked / "metadata.json" / "x");
  auto failed = write_imported_meeting_files(blocked.path(), "m", "t", 1.0, "a.wav", "import");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(blocked / ".metadata.json.tmp"));
}

TEST(ImportEvents, ProgressPayloadsAndTheDecodingStage) {
  shell::testing::DispatchHarness harness;
  std::vector<std::pair<std::string, std::string>> events;
  auto sink = harness.handle().add_event_sink(
      [&](const std::string& event, const std::string& payload) { events.emplace_back(event, payload); });
  emit_import_progress(harness.handle(), "copying", 5, "Creating meeting folder...");
  report_decoding_progress(harness.handle(), 50, "Decoding audio: 50%");
  emit_transcript_recovery_progress(harness.handle(), "meeting-1", "transcribing");
  // The sink's callback refers to the local vector, which is destroyed before the harness, so it
  // is taken off first.
  harness.handle().remove_event_sink(sink);
  EXPECT_EQ(events,
            (std::vector<std::pair<std::string, std::string>>{
                {"import-progress", R"({"stage":"copying","progress_percentage":5,"message":"Creating meeting folder..."})"},
                {"import-progress", R"({"stage":"decoding","progress_percentage":60,"message":"Decoding audio: 50%"})"},
                {"transcript-recovery-progress", R"({"meeting_id":"meeting-1","status":"transcribing"})"},
            }));
  // The decoder's 0 to 100 is squeezed into 40 to 80, rounded down: 50 gives 40 + 20 = 60, and 99
  // gives 40 + 39.6, shown as 79.
  const std::pair<std::uint32_t, std::uint32_t> stages[] = {{0, 40}, {10, 44}, {50, 60}, {99, 79}, {100, 80}};
  for (auto [decoder, stage] : stages) EXPECT_EQ(decoding_stage_percentage(decoder), stage) << decoder;
}

TEST(PickAudioFile, OneFilterWithTheTenFormats) {
  auto dialogs = std::make_shared<platform::ScriptedDialogs>();
  // Answers are used up in the order pushed: first a path, then an empty optional, which stands
  // for the user closing the dialog.
  dialogs->push_answer(std::optional<fs::path>("/home/u/call.m4a"));
  dialogs->push_answer(std::optional<fs::path>{});
  shell::testing::DispatchHarness harness({framework::plugins::dialog_plugin(dialogs)});
  auto picked = pick_audio_file(harness.handle());
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, fs::path("/home/u/call.m4a"));
  auto cancelled = pick_audio_file(harness.handle());
  // Closing the dialog is a success with no path, so callers must test the result and then the
  // optional inside it.
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, std::nullopt);
  ASSERT_EQ(dialogs->requests().size(), 2u);
  EXPECT_EQ(dialogs->requests()[0].filters,
            (std::vector<platform::FileFilter>{
                {"Audio Files", {"mp4", "m4a", "wav", "mp3", "flac", "ogg", "aac", "mkv", "webm", "wma"}}}));
}

}  // namespace
}  // namespace quorvel::audio
