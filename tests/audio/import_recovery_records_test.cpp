/*
 * Pins the exact JSON text that the audio recovery and import writers produce. One table pairs
 * each writer's output with a literal string, and a single loop compares them, so member order,
 * spacing and number format are all part of the check.
 */
#include "audio/import_recovery_records.h"

#include <limits>

#include <gtest/gtest.h>

namespace quorvel::audio {
namespace {

TEST(ImportRecoveryRecordsTest, Writes) {
  // Used twice: written on its own, and nested in the adopt result under audio_recovery_status,
  // where the same JSON object must appear.
  RecoveryStatus none{"none", 0, 0.0, std::nullopt, "No checkpoints found"};
  struct Case {
    std::string actual;
    std::string expected;
  };
  // Absent optionals become null rather than a dropped member, and so does an infinite duration,
  // as JSON has no infinity. Whole doubles keep their fraction, as in 90.0, while integers such as
  // 1048576 have none.
  const Case cases[] = {
      {write_recovery_status(none),
       R"({"status":"none","chunk_count":0,"estimated_duration_seconds":0.0,"audio_file_path":null,)"
       R"("message":"No checkpoints found"})"},
      {write_recovery_status({"success", 3, 90.0, "/m/audio.mp4", "ok"}),
       R"({"status":"success","chunk_count":3,"estimated_duration_seconds":90.0,)"
       R"("audio_file_path":"/m/audio.mp4","message":"ok"})"},
      {write_recovery_status({"failed", 0, std::numeric_limits<double>::infinity(), std::nullopt, "x"}),
       R"({"status":"failed","chunk_count":0,"estimated_duration_seconds":null,"audio_file_path":null,"message":"x"})"},
      {write_adopt_meeting_result({"meeting-1", true, none}),
       R"({"meeting_id":"meeting-1","created":true,"audio_recovery_status":{"status":"none","chunk_count":0,)"
       R"("estimated_duration_seconds":0.0,"audio_file_path":null,"message":"No checkpoints found"}})"},
      {write_audio_file_info(AudioFileInfo{"/a/b.mp3", "b.mp3", 61.25, 1048576, "MP3"}),
       R"({"path":"/a/b.mp3","filename":"b.mp3","duration_seconds":61.25,"size_bytes":1048576,"format":"MP3"})"},
      {write_audio_file_info(std::optional<AudioFileInfo>()), "null"},
      {write_import_progress({"decoding", 40, "Decoding audio..."}),
       R"({"stage":"decoding","progress_percentage":40,"message":"Decoding audio..."})"},
      {write_import_error_payload({"bad file"}), R"({"error":"bad file"})"},
      {write_import_warning_payload({"Short", std::nullopt}), R"({"warning":"Short","details":null})"},
      {write_import_warning_payload({"Short", "under 1 s"}), R"({"warning":"Short","details":"under 1 s"})"},
      {write_import_started_reply({}), R"({"message":"Import started"})"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every mismatching row.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
}  // namespace quorvel::audio
