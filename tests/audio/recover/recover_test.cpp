/*
 * Tests the parts of recovery one by one: picking a meeting's audio file, resolving its folder,
 * checking an interrupted meeting's id, patching metadata.json, and building the arguments and
 * error sentences of a transcription job. The file tests work in a temporary folder with tiny
 * files, since names and sizes decide there, not audio content. The metadata tests share a fixture
 * that writes a text, patches it and parses what is on disk afterwards. Relay health is state
 * shared across the process, so the test that changes it sets it to ready before each check that
 * depends on it.
 */
#include "audio/recover/recover.h"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "audio/recording/meeting_folder.h"
#include "json/json.h"
#include "stt_engine/relay_config.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using vorlis_sync::VorlisToolError;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().native());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MeetingAudioPath, AudioMp4FirstThenTheFirstSupportedFileByName) {
  quorvel::testing::TempDir dir("audio-path");
  const fs::path only_text = dir / "text", both = dir / "both", two = dir / "two";
  for (const auto& f : {only_text, both, two}) fs::create_directories(f);
  std::ofstream(only_text / "notes.txt") << "x";
  std::ofstream(both / "audio.mp4") << "x";
  // This name sorts before audio.mp4, so the result shows that audio.mp4 wins by rule and not by
  // order.
  std::ofstream(both / "a.wav") << "x";
  std::ofstream(two / "b.wav") << "x";
  // The upper-case extension must be accepted as well, or b.wav would be chosen.
  std::ofstream(two / "a.MP3") << "x";
  fs::create_directory(two / "0.mp3");  // a folder is no candidate
  EXPECT_EQ(meeting_audio_path(both), both / "audio.mp4");
  EXPECT_EQ(meeting_audio_path(two), two / "a.MP3");
  EXPECT_EQ(meeting_audio_path(only_text), std::nullopt);
  // A missing folder gives no path, the same as a folder without audio, and does not throw.
  EXPECT_EQ(meeting_audio_path(dir / "gone"), std::nullopt);

  // A name such as .mp3 is all stem and has no extension, and the extension of x.mp3. is a lone
  // dot. The byte ff is not valid UTF-8 and must be refused without an error.
  const std::pair<const char*, bool> extensions[] = {{"x.mp3", true},  {"x.WeBm", true}, {"x.flac", true},
                                                     {".mp3", false},  {"x", false},     {"x.txt", false},
                                                     {"x.mp3.", false}, {"x.\xff", false}};
  for (auto [name, supported] : extensions) EXPECT_EQ(is_supported_audio_extension(name), supported) << name;
}

TEST(CanonicalRecordingFolder, ResolvesLinksAndDotsAndKeepsCase) {
  quorvel::testing::TempDir dir("canonical");
  fs::create_directories(dir / "Team");
  // Two folders whose names differ only in case, so the test needs a file system that tells them
  // apart.
  fs::create_directories(dir / "team");
  fs::create_directory_symlink(dir / "Team", dir / "link");
  auto real = fs::canonical(dir / "Team").native();
  EXPECT_EQ(canonical_recording_folder((dir / "link").native()), real);
  // The path passes through team, so that folder must exist for the dots to resolve.
  EXPECT_EQ(canonical_recording_folder((dir / "team" / ".." / "Team").native()), real);
  EXPECT_NE(canonical_recording_folder((dir / "team").native()), real);
  EXPECT_EQ(canonical_recording_folder((dir / "gone").native()).error(),
            "Could not access the recording folder: No such file or directory (os error 2)");
}

TEST(InterruptedMeetingId, TheIdRule) {
  // The prefix alone is valid, but not without its hyphen. It has 8 bytes, so 120 more reach the
  // limit of 128 and 121 exceed it.
  const std::pair<std::string, bool> cases[] = {
      {"meeting-", true},
      {"meeting-AbC_12-x", true},
      {"meeting-" + std::string(120, 'a'), true},
      {"meeting-" + std::string(121, 'a'), false},
      {"Meeting-abc", false},
      {"meeting-a b", false},
      {"meeting-caf\u00e9", false},
      {"meeting", false},
      {"", false},
  };
  for (const auto& [id, valid] : cases) {
    auto result = validate_interrupted_meeting_id(id);
    EXPECT_EQ(result.has_value(), valid) << id;
    if (!valid) {
      EXPECT_EQ(result.error(), "Invalid interrupted meeting ID");
    }
  }
}

class PatchMetadata : public ::testing::Test {
 protected:
  quorvel::testing::TempDir dir{"patch"};
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the patch reads it.
  void write(const std::string& text) { std::ofstream(dir / "metadata.json") << text; }
  // Patches the file and returns what is then on disk. EXPECT is used because ASSERT works only in
  // functions that return void, so text that does not parse yields an empty object and the test
  // goes on.
  json::Object patched(double duration) {
    auto done = patch_recovered_metadata(dir.path(), "meeting-7", duration);
    EXPECT_TRUE(done) << done.error();
    auto value = json::parse(quorvel::testing::read_bytes(dir / "metadata.json"));
    EXPECT_TRUE(value && value->is_object());
    return value ? value->as_object() : json::Object{};
  }
};

TEST_F(PatchMetadata, SetsTheAdoptedValuesAndKeepsTheRest) {
  // The keys are deliberately out of order and some values are null, to show that the patch sorts
  // the keys, fills in the nulls and carries unknown nested data over.
  const char* original = R"({"version": "1.0", "meeting_id": null, "status": "recording", "duration_seconds": 12.5,
                             "created_at": "2026-01-01T00:00:00+00:00", "completed_at": null, "extra": {"k": [1]}})";
  write(original);
  auto object = patched(1800);
  std::vector<std::string> keys;
  for (const auto& [key, _] : object) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"completed_at", "created_at", "duration_seconds", "extra", "meeting_id",
                                            "status", "version"}));
  EXPECT_EQ(object.find("meeting_id")->as_string(), "meeting-7");
  EXPECT_EQ(object.find("status")->as_string(), "completed");
  // The time of completion is the moment of the call, so only its UTC offset can be checked.
  EXPECT_TRUE(object.find("completed_at")->as_string().ends_with("+00:00"));
  EXPECT_EQ(json::to_text(*object.find("extra")), R"({"k":[1]})");
  const std::string text = quorvel::testing::read_bytes(dir / "metadata.json");
  // Checks the raw text, as parsing would hide the two-space indent and the decimal point: 1800 is
  // written as 1800.0.
  EXPECT_NE(text.find("  \"duration_seconds\": 1800.0,"), std::string::npos) << text;
  // Only the new file is left: no temporary file, no backup.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"metadata.json"}));

  // Durations that say nothing leave the stored one alone.
  for (double d : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    // Each pass needs the original again, because the previous patch has replaced the file.
    write(original);
    EXPECT_EQ(patched(d).find("duration_seconds")->as_f64(), 12.5) << d;
  }
  // With no stored duration and nothing useful to write, the key stays absent and no 0 is added.
  write(R"({"status": "recording"})");
  EXPECT_FALSE(patched(0).contains("duration_seconds"));
}

TEST_F(PatchMetadata, Failures) {
  // No file: nothing written.
  EXPECT_TRUE(patch_recovered_metadata(dir.path(), "meeting-7", 10));
  // A folder without metadata counts as success, and the patch must not create the file.
  EXPECT_TRUE(names_in(dir.path()).empty());

  write("[1, 2]");
  EXPECT_EQ(patch_recovered_metadata(dir.path(), "meeting-7", 10).error(), "Recording metadata is not a JSON object");
  write("{");
  EXPECT_TRUE(patch_recovered_metadata(dir.path(), "meeting-7", 10).error().starts_with(
      "Could not parse recording metadata: "));
  // A file that cannot be parsed keeps its exact bytes, and no temporary file stays behind.
  EXPECT_EQ(quorvel::testing::read_bytes(dir / "metadata.json"), "{");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"metadata.json"}));

  // No metadata of ours is that large: it is not read, and left as it is.
  fs::resize_file(dir / "metadata.json", kMaxMetadataFileBytes + 1);
  // One byte over the limit still prints as 1.0 MiB, because the size is rounded to one decimal.
  EXPECT_EQ(patch_recovered_metadata(dir.path(), "meeting-7", 10).error(),
            "Could not read recording metadata: too large (1.0 MiB; at most 1 MiB is read)");
  EXPECT_EQ(fs::file_size(dir / "metadata.json"), kMaxMetadataFileBytes + 1);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"metadata.json"}));
}

TEST(SttJob, ArgumentsWithSortedKeys) {
  // The language hints are joined into one string with commas. Without hints the key is still
  // sent, with an empty string.
  EXPECT_EQ(json::to_text(build_stt_job_args("QUJD", "audio.mp4", "meeting-1", {"en", "de"})),
            R"({"client_meeting_id":"meeting-1","content_b64":"QUJD","filename":"audio.mp4","language_hints":"en,de"})");
  EXPECT_EQ(json::to_text(*build_stt_job_args("", "a", "m", {}).as_object().find("language_hints")), R"("")");
}

TEST(SttJob, ErrorSentencesAndTheUnauthorizedMark) {
  const std::string refused = "Vorlis refused this device's credential \u2014 disconnect and pair again in Settings.";
  stt_engine::set_relay_health(stt_engine::RelayHealth::ready);
  // The sentence is the same for both credentials, but only the one starting with vdvt_ marks the
  // relay as unauthorized. Health is set to ready first so that a change would show.
  EXPECT_EQ(stt_job_error_message("not-a-device-token", "submit_stt_job", VorlisToolError::unauthorized()), refused);
  EXPECT_EQ(stt_engine::relay_health(), stt_engine::RelayHealth::ready);
  EXPECT_EQ(stt_job_error_message("vdvt_abc123", "submit_stt_job", VorlisToolError::unauthorized()), refused);
  EXPECT_EQ(stt_engine::relay_health(), stt_engine::RelayHealth::device_unauthorized);
  // Back to ready, or the check after the forbidden error would see the mark left by the previous
  // call.
  stt_engine::set_relay_health(stt_engine::RelayHealth::ready);

  // A forbidden tool is named in the sentence and, unlike a refused credential, leaves the relay's
  // health alone.
  EXPECT_EQ(stt_job_error_message("vdvt_abc123", "get_stt_job", VorlisToolError::forbidden()),
            "This device is not allowed to run transcription (get_stt_job).");
  EXPECT_EQ(stt_engine::relay_health(), stt_engine::RelayHealth::ready);
  const VorlisToolError other = VorlisToolError::other("connection refused");
  EXPECT_EQ(stt_job_error_message("vdvt_abc123", "get_stt_job", other),
            "Could not reach Vorlis transcription: " + other.display());
}

TEST(SttJob, Mappings) {
  EXPECT_EQ(no_recording_file_error(), "No recording file was found for this meeting.");
  EXPECT_EQ(read_recording_file_error("Is a directory (os error 21)"),
            "Could not read the recording file: Is a directory (os error 21)");
  EXPECT_EQ(unexpected_transcript_error("missing field `tokens`"),
            "Vorlis returned an unexpected transcript: missing field `tokens`");
  EXPECT_EQ(utf8_str_or_none("audio.mp4"), "audio.mp4");
  // The byte ff never occurs in UTF-8, so the name yields no value instead of altered text.
  EXPECT_EQ(utf8_str_or_none("a\xff.mp4"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::audio
