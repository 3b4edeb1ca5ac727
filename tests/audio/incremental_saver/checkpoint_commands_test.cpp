/*
 * Checks the helpers that recovery is built from and the command that deletes checkpoints. The
 * first tests select chunk files by name, test for non-empty files, validate audio through real or
 * scripted FFmpeg, write the success reply and publish a rebuilt file by way of a backup. The
 * fixture at the end sends cleanup_checkpoints through the harness and compares the reply, the
 * disk and the log. Paths that leave the allowed folders must be refused with their files left
 * intact.
 */
#include "audio/incremental_saver/checkpoint_commands.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "audio/ffmpeg_standin.h"
#include "audio/recordings_home.h"
#include "base/log.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using quorvel::audio::testing::audio_fixture;
using quorvel::audio::testing::RealFfmpegAfter;

TEST(CheckpointFiles, OnlyAudioChunkNamesWithTheLowerCaseExtension) {
  const std::vector<fs::path> entries = {
      "/m/.checkpoints/audio_chunk_002.mp4", "/m/.checkpoints/audio_chunk_000.MP4", "/m/.checkpoints/notes.mp4",
      "/m/.checkpoints/audio_chunk_.mp4",    "/m/.checkpoints/audio_chunk.mp4",     "/m/.checkpoints/audio_chunk_001.m4a",
      "/m/.checkpoints/AUDIO_CHUNK_003.mp4", "/m/.checkpoints/audio_chunk_000.mp4",
  };
  // The input order is kept, 002 before 000, so sorting is a separate step. Digits are not
  // checked, which lets audio_chunk_.mp4 in, while audio_chunk.mp4 lacks the last underscore of
  // the prefix. The paths need not exist.
  EXPECT_EQ(collect_checkpoint_chunk_files(entries),
            (std::vector<fs::path>{"/m/.checkpoints/audio_chunk_002.mp4", "/m/.checkpoints/audio_chunk_.mp4",
                                   "/m/.checkpoints/audio_chunk_000.mp4"}));
}

TEST(CheckpointFiles, NonEmptyMeansABytefulFileNotALinkOrFolder) {
  quorvel::testing::TempDir dir("nonempty");
  std::ofstream(dir / "audio.mp4") << "x";
  std::ofstream(dir / "empty.mp4");
  fs::create_directory(dir / "folder.mp4");
  // The link leads to a file with content, so a check that followed links would wrongly give true.
  fs::create_symlink(dir / "audio.mp4", dir / "link.mp4");
  const std::pair<const char*, bool> cases[] = {
      {"audio.mp4", true}, {"empty.mp4", false}, {"folder.mp4", false}, {"link.mp4", false}, {"gone.mp4", false}};
  for (auto [name, expected] : cases) EXPECT_EQ(is_nonempty_file(dir / name), expected) << name;
}

TEST(ValidateAudio, RealFfmpegAndStandIns) {
  RealFfmpegAfter restore;
  audio::testing::set_cached_ffmpeg_path(find_ffmpeg_executable());
  quorvel::testing::TempDir dir("validate");
  EXPECT_TRUE(validate_audio_with_ffmpeg(audio_fixture("tone.m4a")));
  std::ofstream(dir / "bad.mp4") << "not audio";
  auto bad = validate_audio_with_ffmpeg(dir / "bad.mp4");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Recovered audio validation failed: ")) << bad.error();

  {
    // Exit 0 after warnings is valid; the arguments decode the first audio
    // stream of the absolute path to nothing.
    testing::FfmpegStandIn warns("echo 'Warning: something odd' >&2; exit 0");
    // This is the text file that real FFmpeg refused above, so the exit code alone decides.
    ASSERT_TRUE(validate_audio_with_ffmpeg(dir / "bad.mp4"));
    EXPECT_EQ(warns.argv(1), (std::vector<std::string>{"-v", "error", "-i", (dir / "bad.mp4").native(), "-map",
                                                       "0:a:0", "-f", "null", "-"}));
  }
  // 2,000 characters (a two-byte one first) are cut to the first 500.
  testing::FfmpegStandIn chatty(
      "{ printf '\\303\\251'; i=0; while [ $i -lt 1999 ]; do printf x; i=$((i+1)); done; } >&2; exit 1");
  auto cut = validate_audio_with_ffmpeg(dir / "bad.mp4");
  ASSERT_FALSE(cut);
  // The two bytes \303\251 are one character, so the script writes 1 + 1999 characters. The first
  // 500 are that one and 499 x, or 501 bytes; a cut at 500 bytes would leave only 498 x.
  EXPECT_EQ(cut.error(), "Recovered audio validation failed: \u00e9" + std::string(499, 'x'));

  audio::testing::set_cached_ffmpeg_path(std::nullopt);
  EXPECT_EQ(validate_audio_with_ffmpeg(dir / "bad.mp4").error(),
            "FFmpeg not found. Please install FFmpeg to recover audio.");
}

TEST(RecoveredAudio, SuccessStatusCarriesThePath) {
  auto status = recovery_success_status("/r/m/audio.mp4", "Existing audio was validated");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(write_recovery_status(*status),
            R"({"status":"success","chunk_count":0,"estimated_duration_seconds":0.0,)"
            R"("audio_file_path":"/r/m/audio.mp4","message":"Existing audio was validated"})");
  // The byte \xff cannot occur in UTF-8, so this path has no faithful form in the JSON reply and
  // is refused.
  EXPECT_EQ(recovery_success_status("/r/m/\xff.mp4", "x").error(), "Invalid output path");
}

TEST(RecoveredAudio, PublishKeepsOrRestoresTheOldFile) {
  quorvel::testing::TempDir dir("publish");
  // The steps below share these three paths and build on each other: the target holds "new", then
  // "newer", and must keep "newer" through both failures.
  const fs::path target = dir / "audio.mp4";
  const fs::path backup = dir / "audio.mp4.pre-recovery";
  const fs::path rebuilt = dir / "audio.mp4.recovering-1";

  // No target: a plain rename.
  std::ofstream(rebuilt) << "new";
  ASSERT_TRUE(publish_recovered_audio(rebuilt, target));
  EXPECT_EQ(quorvel::testing::read_bytes(target), "new");
  EXPECT_FALSE(fs::exists(rebuilt));

  // A target: replaced, its backup gone afterwards.
  std::ofstream(rebuilt) << "newer";
  ASSERT_TRUE(publish_recovered_audio(rebuilt, target));
  EXPECT_EQ(quorvel::testing::read_bytes(target), "newer");
  EXPECT_FALSE(fs::exists(backup));

  // A stale backup: nothing moves.
  std::ofstream(backup) << "stale";
  std::ofstream(rebuilt) << "newest";
  // The old backup may be the last copy of earlier audio, so it is not overwritten. Comparing all
  // three files shows that the refusal comes before a rename.
  auto refused = publish_recovered_audio(rebuilt, target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A previous audio recovery backup still exists at " + backup.native());
  EXPECT_EQ(quorvel::testing::read_bytes(target), "newer");
  EXPECT_EQ(quorvel::testing::read_bytes(backup), "stale");
  EXPECT_EQ(quorvel::testing::read_bytes(rebuilt), "newest");
  // Otherwise the next call would be refused for the backup and not reach the failing move.
  fs::remove(backup);

  // A rebuilt file that cannot be moved: the target comes back.
  auto failed = publish_recovered_audio(dir / "missing.mp4", target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to publish recovered audio: No such file or directory (os error 2)");
  EXPECT_EQ(quorvel::testing::read_bytes(target), "newer");
  EXPECT_FALSE(fs::exists(backup));
}

// Each test gets its own harness and its own folder outside the allowed roots.
class CleanupCheckpoints : public ::testing::Test {
 protected:
  testing::RecordingsHome home;
  quorvel::testing::TempDir outside{"outside"};

  // Returns the meeting folder, not ".checkpoints". The chunk holds plain text, which is enough
  // because cleanup is judged by whether it exists.
  fs::path meeting(const fs::path& base, const std::string& name) {
    fs::path folder = base / name;
    fs::create_directories(folder / ".checkpoints");
    std::ofstream(folder / ".checkpoints" / "audio_chunk_000.mp4") << "aac";
    return folder;
  }
  shell::testing::Reply call(const std::string& folder) {
    // The path goes into the JSON unescaped, so it must hold no quote or backslash.
    return home.harness.call("cleanup_checkpoints", R"({"meetingFolder":")" + folder + R"("})");
  }
};

TEST_F(CleanupCheckpoints, DeletesOnlyInsideOurFolders) {
  // The harness's application data folder is one of the roots; the
  // recordings folder of the process's own home is another.
  log::ScopedCapture logs;
  fs::path inside = meeting(home.harness.dir() / "recordings", "Standup");
  EXPECT_EQ(call(inside.native()), shell::testing::ok("null"));
  EXPECT_FALSE(fs::exists(inside / ".checkpoints"));
  // Only ".checkpoints" is deleted; the meeting folder stays.
  EXPECT_TRUE(fs::exists(inside));
  EXPECT_TRUE(logged(logs, "Successfully cleaned up checkpoints directory"));

  // Nothing there: null, nothing to do.
  logs->clear();
  EXPECT_EQ(call(inside.native()), shell::testing::ok("null"));
  EXPECT_TRUE(logged(logs, "No checkpoints directory to clean up"));

  const std::string refusal = "Failed to remove checkpoints directory: the folder lies outside the recordings folder";
  fs::path far = meeting(outside.path(), "Elsewhere");
  EXPECT_EQ(call(far.native()), shell::testing::err(refusal));
  EXPECT_TRUE(fs::exists(far / ".checkpoints" / "audio_chunk_000.mp4"));

  // ".." leading out of the root.
  fs::path dotted_path = home.harness.dir() / "recordings";
  for (const auto& part : (home.harness.dir() / "recordings").relative_path()) {
    (void)part;
    dotted_path /= "..";
  }
  const std::string dotted = (dotted_path / far.relative_path()).native();
  // Makes sure the path really reaches the outside checkpoints; otherwise a mistake in building it
  // could go unnoticed.
  ASSERT_TRUE(fs::exists(fs::path(dotted) / ".checkpoints"));
  EXPECT_EQ(call(dotted), shell::testing::err(refusal));
  EXPECT_TRUE(fs::exists(far / ".checkpoints" / "audio_chunk_000.mp4"));

  // A ".checkpoints" inside that is a link to a folder outside.
  fs::path linked = home.harness.dir() / "recordings" / "Linked";
  fs::create_directories(linked);
  // The meeting folder itself lies inside and only its last step leads out, so checking the
  // meeting folder alone would not be enough.
  fs::create_directory_symlink(far / ".checkpoints", linked / ".checkpoints");
  EXPECT_EQ(call(linked.native()), shell::testing::err(refusal));
  EXPECT_TRUE(fs::exists(far / ".checkpoints" / "audio_chunk_000.mp4"));
  EXPECT_TRUE(logged(logs, "outside the recordings folder"));

  // The argument is required.
  EXPECT_FALSE(home.harness.call("cleanup_checkpoints", "{}").ok);
}

}  // namespace
}  // namespace quorvel::audio
