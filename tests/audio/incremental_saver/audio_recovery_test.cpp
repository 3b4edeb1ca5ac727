#include "audio/incremental_saver/audio_recovery.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "audio/ffmpeg_standin.h"
#include "audio/recording/incremental_saver.h"
#include "audio/recordings_home.h"
#include "base/log.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using quorvel::audio::testing::add_checkpoint_sequence;
using quorvel::audio::testing::audio_fixture;
using quorvel::audio::testing::probe_duration_seconds;
using quorvel::audio::testing::RealFfmpegAfter;

// Checkpoint files of the given names, each a 1 s AAC file.
void add_checkpoints(const fs::path& folder, std::initializer_list<std::string> names) {
  // This also creates the meeting folder itself, so callers may pass a path that does not exist
  // yet. The copies throw if a target exists, so the names must be distinct.
  fs::create_directories(folder / ".checkpoints");
  for (const auto& name : names) fs::copy_file(audio_fixture("tone.m4a"), folder / ".checkpoints" / name);
}
// The parent folder must exist and the file must not: copy_file creates no directories and throws
// on an existing target.
void put_audio(const fs::path& file) { fs::copy_file(audio_fixture("tone.m4a"), file); }

// File names left in the folder and in its ".checkpoints", sorted.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  // Files from the subfolder carry its name as a prefix, and the folder's own pass also returns
  // the entry ".checkpoints". One checkpoint therefore gives two names: ".checkpoints" and
  // ".checkpoints/audio_chunk_000.mp4".
  for (const auto& dir : {folder, folder / ".checkpoints"}) {
    // Iterating over a missing directory would throw; here it simply adds no names.
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      names.push_back((dir == folder ? "" : ".checkpoints/") + e.path().filename().native());
    }
  }
  // directory_iterator promises no order, and some tests compare the whole vector.
  std::sort(names.begin(), names.end());
  return names;
}

// Looks for the two files a join creates: its list in ".checkpoints" and its output beside
// audio.mp4. It searches for a part of the name because both hold a run id that changes, and list
// names come with a folder prefix.
bool has_temporaries(const fs::path& folder) {
  for (const auto& name : listing(folder)) {
    if (name.find("concat_list_") != std::string::npos || name.find(".recovering-") != std::string::npos) return true;
  }
  return false;
}

// None caches an empty path, and the last three install scripts that differ in exit code and
// output. Several cases that should end before a join use Fails, so that a join there would change
// the reply.
enum class Ffmpeg { Real, None, Fails, EmptyOutput, InvalidOutput };

// The message is compared as a prefix, so a case can stop before the system's own error text; the
// other fields must match exactly. The estimate counts 30 s for each checkpoint, not the real
// length: three 1 s files give 90.0.
struct Expected {
  std::string status;
  std::uint32_t chunk_count;
  double estimate;
  bool has_path;
  std::string message;
};

// The folder name is separate from the case name because it is part of what is tested, as with the
// apostrophe. The setup runs when that folder already exists.
struct Case {
  std::string name;
  std::string folder_name;
  std::function<void(const fs::path&)> setup;
  Ffmpeg ffmpeg;
  // Either a status or an error text.
  std::optional<Expected> status;
  // Read only when status is empty, and matched as a prefix.
  std::string error;
  // Names present afterwards (each must exist) and absent.
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST(AudioRecovery, FolderStatesAndOutcomes) {
  RealFfmpegAfter restore;
  // The numbers must run from 0 without a gap. With 000, 001 and 003 present, the third place
  // calls for 002 but holds 003, and the message names that first mismatch.
  const std::string incomplete =
      "Audio checkpoints are incomplete: expected audio_chunk_002.mp4, found audio_chunk_003.mp4";
  const std::vector<Case> cases = {
      {"recovered once",
       "m",
       [](const fs::path& f) {
         // Marker and audio.mp4 together end the call early: the two checkpoints are not counted,
         // so chunk_count is 0, and the end of the loop checks that FFmpeg was not run.
         add_checkpoint_sequence(f, 2);
         put_audio(f / "audio.mp4");
         std::ofstream(f / ".audio-recovery-complete") << "v1";
       },
       Ffmpeg::Fails,
       Expected{"success", 0, 0.0, true, "Recovered audio file already exists"},
       "",
       {},
       {}},
      {"a gap",
       "m",
       [](const fs::path& f) {
         // chunk_count gives the three files found, while the estimate stays 0.0 because the
         // sequence is refused before a join.
         add_checkpoints(f, {"audio_chunk_000.mp4", "audio_chunk_001.mp4", "audio_chunk_003.mp4"});
       },
       Ffmpeg::Fails,
       Expected{"failed", 3, 0.0, false, incomplete},
       "",
       {},
       {"audio.mp4", ".audio-recovery-complete"}},
      {"a stray name after the numbers",
       "m",
       [](const fs::path& f) {
         // audio_chunk_x.mp4 has the right prefix and extension, so it counts as the second file.
         // Having no number, it sorts after 000 and lands where 001 was due.
         add_checkpoints(f, {"audio_chunk_000.mp4", "audio_chunk_x.mp4"});
       },
       Ffmpeg::Fails,
       Expected{"failed", 2, 0.0, false,
                "Audio checkpoints are incomplete: expected audio_chunk_001.mp4, found audio_chunk_x.mp4"},
       "",
       {},
       {"audio.mp4"}},
      {"only notes.mp4",
       "m",
       [](const fs::path& f) { add_checkpoints(f, {"notes.mp4"}); },
       Ffmpeg::Fails,
       Expected{"none", 0, 0.0, false, "No audio checkpoint files found"},
       "",
       {},
       {".audio-recovery-complete"}},
      {"letter case of prefix and extension",
       "m",
       [](const fs::path& f) {
         // One name fails on its prefix, the other on its extension. They differ only in letter
         // case, so this setup needs a file system that tells them apart.
         add_checkpoints(f, {"AUDIO_CHUNK_000.mp4", "audio_chunk_000.MP4"});
       },
       Ffmpeg::Fails,
       Expected{"none", 0, 0.0, false, "No audio checkpoint files found"},
       "",
       {},
       {}},
      {"no checkpoints folder",
       "m",
       [](const fs::path&) {},
       Ffmpeg::Fails,
       Expected{"none", 0, 0.0, false, "No audio checkpoints found"},
       "",
       {},
       {".audio-recovery-complete"}},
      {"three joined",
       "m",
       [](const fs::path& f) { add_checkpoint_sequence(f, 3); },
       Ffmpeg::Real,
       Expected{"success", 3, 90.0, true, "Successfully recovered 3 audio chunks"},
       "",
       {"audio.mp4", ".audio-recovery-complete", ".checkpoints/audio_chunk_000.mp4",
        ".checkpoints/audio_chunk_002.mp4"},
       {"audio.mp4.pre-recovery"}},
      {"an apostrophe in the path",
       "Bob's standup",
       [](const fs::path& f) { add_checkpoint_sequence(f, 2); },
       Ffmpeg::Real,
       Expected{"success", 2, 60.0, true, "Successfully recovered 2 audio chunks"},
       "",
       {"audio.mp4"},
       {}},
      {"a normal stop's audio",
       "m",
       [](const fs::path& f) { put_audio(f / "audio.mp4"); },
       Ffmpeg::Real,
       Expected{"success", 0, 0.0, true, "Existing audio was validated"},
       "",
       {".audio-recovery-complete"},
       {}},
      {"an invalid audio without checkpoints",
       "m",
       [](const fs::path& f) { std::ofstream(f / "audio.mp4") << "not audio"; },
       Ffmpeg::Real,
       std::nullopt,
       "Recovered audio validation failed:",
       {"audio.mp4"},
       {".audio-recovery-complete"}},
      {"audio and checkpoints but no marker: joined again",
       "m",
       [](const fs::path& f) {
         // Without the marker an existing audio.mp4 does not count as finished, so the checkpoints
         // are joined and replace it. The backup name must be gone once the new file is in place.
         add_checkpoint_sequence(f, 2);
         std::ofstream(f / "audio.mp4") << "partial";
       },
       Ffmpeg::Real,
       Expected{"success", 2, 60.0, true, "Successfully recovered 2 audio chunks"},
       "",
       {"audio.mp4", ".audio-recovery-complete"},
       {"audio.mp4.pre-recovery"}},
      {"no FFmpeg",
       "m",
       [](const fs::path& f) { add_checkpoint_sequence(f, 1); },
       Ffmpeg::None,
       std::nullopt,
       "FFmpeg not found. Please install FFmpeg to recover audio.",
       {},
       {"audio.mp4"}},
      {"backup only, marked",
       "m",
       [](const fs::path& f) {
         // This is the state after a stop between moving the old audio aside and putting a file in
         // its place. The backup becomes audio.mp4 again, and the marker then settles the case
         // without a successful FFmpeg run.
         put_audio(f / "audio.mp4.pre-recovery");
         std::ofstream(f / ".audio-recovery-complete") << "v1";
       },
       Ffmpeg::Fails,
       Expected{"success", 0, 0.0, true, "Recovered audio file already exists"},
       "",
       {"audio.mp4"},
       {"audio.mp4.pre-recovery"}},
      {"backup only, unmarked",
       "m",
       [](const fs::path& f) { put_audio(f / "audio.mp4.pre-recovery"); },
       Ffmpeg::Real,
       Expected{"success", 0, 0.0, true, "Existing audio was validated"},
       "",
       {"audio.mp4", ".audio-recovery-complete"},
       {"audio.mp4.pre-recovery"}},
      {"valid audio beside its backup",
       "m",
       [](const fs::path& f) {
         // No join happens although checkpoints exist: valid audio beside a backup means only the
         // end of publication was left. The backup is removed and the marker written, hence
         // chunk_count 0.
         add_checkpoint_sequence(f, 2);
         put_audio(f / "audio.mp4");
         put_audio(f / "audio.mp4.pre-recovery");
       },
       Ffmpeg::Real,
       Expected{"success", 0, 0.0, true, "Recovered audio publication completed"},
       "",
       {"audio.mp4", ".audio-recovery-complete"},
       {"audio.mp4.pre-recovery"}},
      {"FFmpeg exits non-zero",
       "m",
       [](const fs::path& f) { add_checkpoint_sequence(f, 2); },
       Ffmpeg::Fails,
       Expected{"failed", 2, 60.0, false, "FFmpeg failed: exit status: 1 (No space left on device)"},
       "",
       {},
       {"audio.mp4"}},
      {"FFmpeg writes nothing",
       "m",
       [](const fs::path& f) { add_checkpoint_sequence(f, 2); },
       Ffmpeg::EmptyOutput,
       Expected{"failed", 2, 60.0, false, "FFmpeg produced an empty recovered audio file"},
       "",
       {},
       {"audio.mp4"}},
      {"FFmpeg writes an invalid file",
       "m",
       [](const fs::path& f) { add_checkpoint_sequence(f, 2); },
       Ffmpeg::InvalidOutput,
       Expected{"failed", 2, 60.0, false, "Recovered audio validation failed: Invalid data found\n"},
       "",
       {},
       {"audio.mp4"}},
      {"the marker cannot be written",
       "m",
       [](const fs::path& f) {
         // A directory at the marker's path makes writing the marker fail after the audio was
         // published. The status is "failed", yet the reply still carries a path because audio.mp4
         // is in place.
         add_checkpoint_sequence(f, 1);
         fs::create_directories(f / ".audio-recovery-complete");
       },
       Ffmpeg::Real,
       Expected{"failed", 1, 30.0, true, "Audio recovered, but completion could not be recorded:"},
       "",
       {"audio.mp4"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps them apart, since all but one use the folder name "m".
    quorvel::testing::TempDir root("recovery");
    const fs::path folder = root / c.folder_name;
    fs::create_directories(folder);
    c.setup(folder);
    // Taken before the call so that a checkpoint that vanishes can be noticed afterwards.
    const auto checkpoints_before = fs::exists(folder / ".checkpoints") ? listing(folder) : std::vector<std::string>{};

    std::optional<testing::FfmpegStandIn> standin;
    switch (c.ffmpeg) {
      case Ffmpeg::Real: audio::testing::set_cached_ffmpeg_path(find_ffmpeg_executable()); break;
      case Ffmpeg::None: audio::testing::set_cached_ffmpeg_path(std::nullopt); break;
      // The error is one line, whatever FFmpeg wrote before the cause.
      case Ffmpeg::Fails:
        // The first script answers validation runs, the second joins. From the two stderr lines
        // the reply keeps only the text after "out.mp4: ", put in brackets behind the exit status.
        standin.emplace("exit 1", "echo 'ffmpeg version 5.1' >&2; echo 'out.mp4: No space left on device' >&2; exit 1");
        break;
      // The join exits 0 but leaves a zero-byte file, and validation would accept it. The expected
      // failure therefore has to come from a separate check of the size.
      case Ffmpeg::EmptyOutput: standin.emplace("exit 0", ": > \"$last\""); break;
      case Ffmpeg::InvalidOutput:
        // Here the join itself succeeds with junk as output, and validation refuses it. The
        // newline that echo adds is part of the expected message, so stderr is passed on
        // untrimmed.
        standin.emplace("echo 'Invalid data found' >&2; exit 1", "printf junk > \"$last\"");
        break;
    }
    // Started after the setup and ended with the iteration, so the log search below sees this
    // case's recovery alone.
    log::ScopedCapture logs;
    auto result = recover_meeting_audio(folder.native(), 48000);
    if (c.status) {
      // A failed ASSERT leaves the whole test, not just this case, because the lines below need a
      // value in result. The remaining cases then do not run.
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->status, c.status->status);
      EXPECT_EQ(result->chunk_count, c.status->chunk_count);
      // Exact comparison of doubles works because the estimates are whole multiples of 30.
      EXPECT_EQ(result->estimated_duration_seconds, c.status->estimate);
      EXPECT_EQ(result->audio_file_path.has_value(), c.status->has_path);
      if (c.status->has_path) {
        EXPECT_EQ(*result->audio_file_path, (folder / "audio.mp4").native());
      }
      EXPECT_TRUE(result->message.starts_with(c.status->message)) << result->message;
    } else {
      ASSERT_FALSE(result) << result->message;
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
    for (const auto& name : c.present) EXPECT_TRUE(fs::exists(folder / name)) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(folder / name)) << name;
    // Checked whatever the outcome: a failed join has to remove its list and its partial output
    // too.
    EXPECT_FALSE(has_temporaries(folder)) << ::testing::PrintToString(listing(folder));
    // Checkpoints are never touched.
    for (const auto& name : checkpoints_before) {
      // The earlier listing also holds names such as audio.mp4.pre-recovery, which recovery may
      // move or delete, so only entries below ".checkpoints/" must survive.
      if (name.starts_with(".checkpoints/")) {
        EXPECT_TRUE(fs::exists(folder / name)) << name;
      }
    }
    // Success with a count of 0 means existing audio was kept, so there is no join to measure. For
    // three joined files the real length must be near 3.0 s, while the log gives the estimate as
    // 90.00s.
    if (c.status && c.status->status == "success" && c.status->chunk_count > 0) {
      EXPECT_NEAR(probe_duration_seconds(folder / "audio.mp4"), 1.0 * c.status->chunk_count, 0.1);
      EXPECT_EQ(quorvel::testing::read_bytes(folder / ".audio-recovery-complete"), "v1");
      EXPECT_TRUE(logged(logs, quorvel::format("Found {} checkpoint files, estimated duration: {:.2f}s",
                                                 c.status->chunk_count, c.status->estimate)));
    }
    // The reply alone would not reveal a needless run. The check depends on the case's name, so
    // renaming the case without changing this string silently drops it.
    if (standin && c.name == "recovered once") {
      EXPECT_EQ(standin->runs(), 0);
    }
  }
}

TEST(AudioRecovery, InvalidAudioBesideItsBackupIsKeptAside) {
  RealFfmpegAfter restore;
  audio::testing::set_cached_ffmpeg_path(find_ffmpeg_executable());
  quorvel::testing::TempDir root("recovery-aside");
  const fs::path folder = root / "m";
  // The table's case with valid audio beside its backup ends without a join. Here audio.mp4 fails
  // validation, so the checkpoints are joined and the bad file is renamed instead of deleted.
  add_checkpoint_sequence(folder, 2);
  std::ofstream(folder / "audio.mp4") << "not audio";
  put_audio(folder / "audio.mp4.pre-recovery");
  auto result = recover_meeting_audio(folder.native(), 48000);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->message, "Successfully recovered 2 audio chunks");
  std::vector<std::string> aside;
  // The end of the new name differs from run to run, so it is found by its prefix.
  for (const auto& name : listing(folder)) {
    if (name.starts_with("audio.mp4.invalid-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(listing(folder));
  EXPECT_EQ(quorvel::testing::read_bytes(folder / aside[0]), "not audio");
  // The suffix has 32 characters, the same length as a run id.
  EXPECT_EQ(aside[0].size(), std::string("audio.mp4.invalid-").size() + 32);

  // Without FFmpeg nothing can be told about the file: both stay.
  quorvel::testing::TempDir other("recovery-keep");
  std::ofstream(other / "audio.mp4") << "not audio";
  put_audio(other / "audio.mp4.pre-recovery");
  audio::testing::set_cached_ffmpeg_path(std::nullopt);
  EXPECT_EQ(recover_meeting_audio(other.path().native(), 48000).error(),
            "FFmpeg not found. Please install FFmpeg to recover audio.");
  // The exact listing also rules out a marker, a list and a renamed copy.
  EXPECT_EQ(listing(other.path()), (std::vector<std::string>{"audio.mp4", "audio.mp4.pre-recovery"}));
}

TEST(AudioRecovery, SampleRateHasNoEffect) {
  RealFfmpegAfter restore;
  audio::testing::set_cached_ffmpeg_path(find_ffmpeg_executable());
  quorvel::testing::TempDir root("recovery-rate");
  std::vector<std::string> replies;
  for (std::uint32_t rate : {16000u, 48000u}) {
    const fs::path folder = root / "m";
    // The reply contains the audio path, so both rates must use the same folder for the replies to
    // be equal. Emptying it also removes the first run's marker, which would turn the second reply
    // into "already exists" with a count of 0.
    fs::remove_all(folder);
    add_checkpoint_sequence(folder, 2);
    auto result = recover_meeting_audio(folder.native(), rate);
    ASSERT_TRUE(result) << result.error();
    replies.push_back(write_recovery_status(*result));
  }
  // Both entries exist here, because a failed call would have left the test inside the loop.
  EXPECT_EQ(replies[0], replies[1]);
}

TEST(AudioRecovery, CheckpointOrderByNumber) {
  std::vector<fs::path> files = {
      "/c/audio_chunk_.mp4",      "/c/audio_chunk_1000.mp4", "/c/audio_chunk_99999999999999999999.mp4",
      "/c/audio_chunk_999.mp4",   "/c/audio_chunk_b.mp4",    "/c/audio_chunk_01.mp4",
      "/c/audio_chunk_1.mp4",     "/c/audio_chunk_a.mp4",    "/c/audio_chunk_000.mp4",
      "/c/audio_chunk_18446744073709551615.mp4",
  };
  // 18446744073709551615 is 2^64 - 1 and still counts as a number, while the all-nines name
  // exceeds 64 bits. By value 1000 follows 999, where a comparison by bytes would put it first. 01
  // and 1 are equal in value, and 01 is expected first.
  sort_checkpoint_files(files);
  EXPECT_EQ(files, (std::vector<fs::path>{
                       "/c/audio_chunk_000.mp4", "/c/audio_chunk_01.mp4", "/c/audio_chunk_1.mp4",
                       "/c/audio_chunk_999.mp4", "/c/audio_chunk_1000.mp4",
                       "/c/audio_chunk_18446744073709551615.mp4",
                       // No number (too large for 64 bits counts as none): by bytes.
                       "/c/audio_chunk_.mp4", "/c/audio_chunk_99999999999999999999.mp4", "/c/audio_chunk_a.mp4",
                       "/c/audio_chunk_b.mp4"}));
  // The id becomes part of temporary file names, so it must suit a file name and differ between
  // calls.
  const std::string run = new_recovery_run_id();
  EXPECT_EQ(run.size(), 32u);
  EXPECT_EQ(run.find_first_not_of("0123456789abcdef"), std::string::npos) << run;
  EXPECT_NE(run, new_recovery_run_id());
}

TEST(AudioRecovery, ThousandAndOneCheckpointsJoinInNumberOrder) {
  RealFfmpegAfter restore;
  quorvel::testing::TempDir root("recovery-1001");
  const fs::path folder = root / "m";
  // 1001 files are numbered 0 to 1000, so the last number has one digit more than the others.
  // Sorted by bytes, audio_chunk_1000.mp4 would follow audio_chunk_100.mp4 and the audio would be
  // joined in the wrong order.
  add_checkpoint_sequence(folder, 1001);
  // The stand-in keeps the list and the arguments of the join.
  testing::FfmpegStandIn standin("exit 0", testing::kMergeOk);
  auto result = recover_meeting_audio(folder.native(), 48000);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "success");
  EXPECT_EQ(result->chunk_count, 1001u);
  EXPECT_EQ(result->estimated_duration_seconds, 30030.0);

  // Runs count from 1, and the join comes before the validation of its output, so run 1 is the
  // join.
  const auto argv = standin.argv(1);
  ASSERT_EQ(argv.size(), 14u);
  // The paths at 7 and 13 contain the run id, so they are taken from the call and checked
  // separately below; the other arguments must match literally.
  const std::string list_path = argv[7];
  // "-safe 0" permits absolute paths in the list and "-c copy" joins without encoding again. "-f
  // mp4" is needed because the output name ends in a run id, from which FFmpeg cannot tell the
  // format.
  EXPECT_EQ(argv, (std::vector<std::string>{"-protocol_whitelist", "file", "-f", "concat", "-safe", "0", "-i",
                                            list_path, "-c", "copy", "-f", "mp4", "-y", argv[13]}));
  // One run id of 32 hex digits names both temporary files.
  const std::string list_name = fs::path(list_path).filename().native();
  ASSERT_EQ(list_name.size(), std::string("concat_list_.txt").size() + 32) << list_name;
  // "concat_list_" has 12 characters, so the id fills positions 12 to 43.
  const std::string run = list_name.substr(12, 32);
  EXPECT_EQ(fs::path(list_path).parent_path(), fs::canonical(folder / ".checkpoints"));
  // The output is written beside audio.mp4, so publishing it is a rename within one folder.
  EXPECT_EQ(argv[13], (folder / ("audio.mp4.recovering-" + run)).native());
  EXPECT_FALSE(fs::exists(list_path));

  const std::string list = standin.read("list.1");
  std::string expected;
  for (std::uint32_t i = 0; i <= 1000; ++i) {
    expected += concat_list_line(fs::canonical(folder / ".checkpoints" / checkpoint_file_name(i)).native());
  }
  EXPECT_EQ(list, expected);
  // Checks the text at the change from three digits to four without using concat_list_line: the
  // quote closes and another entry follows on its own line.
  EXPECT_NE(list.find("audio_chunk_999.mp4'\nfile '"), std::string::npos);

  // And the real join of all 1001.
  fs::remove(folder / "audio.mp4");
  fs::remove(folder / ".audio-recovery-complete");
  audio::testing::set_cached_ffmpeg_path(find_ffmpeg_executable());
  auto real = recover_meeting_audio(folder.native(), 48000);
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(real->message, "Successfully recovered 1001 audio chunks");
  // The tolerance of 1 s is spread over 1001 files, about 1 ms for each.
  EXPECT_NEAR(probe_duration_seconds(folder / "audio.mp4"), 1001.0, 1.0);
}

TEST(AudioRecovery, LineBreakInAPathIsRefusedBeforeAnyList) {
  RealFfmpegAfter restore;
  testing::FfmpegStandIn standin;
  quorvel::testing::TempDir root("recovery-lf");
  // A concat list holds one entry per line, so a line break inside a path would split the entry.
  // Line feed and carriage return are both refused.
  for (const char* name : {"line\nbreak", "carriage\rreturn"}) {
    const fs::path folder = root / name;
    add_checkpoint_sequence(folder, 2);
    auto result = recover_meeting_audio(folder.native(), 48000);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to write concat file: path contains a line break");
    EXPECT_EQ(listing(folder), (std::vector<std::string>{".checkpoints", ".checkpoints/audio_chunk_000.mp4",
                                                         ".checkpoints/audio_chunk_001.mp4"}));
  }
  // Counts over both names, so neither call got as far as FFmpeg.
  EXPECT_EQ(standin.runs(), 0);
}

TEST(AudioRecovery, HasCheckpointFiles) {
  quorvel::testing::TempDir root("has-checkpoints");
  struct HasCase {
    std::string name;
    std::vector<std::string> files;
    bool expected;
  };
  // The question is looser than recovery: x.mp4 gives true here, while a folder with only
  // notes.mp4 recovers as "none".
  const HasCase cases[] = {
      {"no folder", {}, false},
      {"any mp4 name", {"x.mp4"}, true},
      {"text and upper-case extension", {"notes.txt", "audio_chunk_000.MP4"}, false},
  };
  for (const auto& c : cases) {
    const fs::path folder = root / c.name;
    fs::create_directories(folder);
    // An empty list leaves ".checkpoints" out altogether, so the first case tests a missing
    // directory and not an empty one.
    if (!c.files.empty()) fs::create_directories(folder / ".checkpoints");
    for (const auto& f : c.files) std::ofstream(folder / ".checkpoints" / f) << "x";
    auto has = has_checkpoint_files(folder.native());
    ASSERT_TRUE(has) << has.error();
    EXPECT_EQ(*has, c.expected) << c.name;
  }
  // A ".checkpoints" that is a file cannot be listed.
  std::ofstream(root / "no folder" / ".checkpoints") << "x";
  // The first case left this meeting folder without ".checkpoints", so a plain file can take the
  // name. A missing directory answers false, but this one is an error.
  auto unreadable = has_checkpoint_files((root / "no folder").native());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Failed to read checkpoints directory: ")) << unreadable.error();
}

// The commands through the dispatcher: the writer is confined to our
// folders, the question is not.
TEST(AudioRecoveryCommands, RefusesFoldersOutsideTheRecordingsFolders) {
  RealFfmpegAfter restore;
  audio::testing::set_cached_ffmpeg_path(find_ffmpeg_executable());
  testing::RecordingsHome home;
  quorvel::testing::TempDir outside("outside");
  const fs::path far = outside / "Elsewhere";
  add_checkpoint_sequence(far, 2);
  // The JSON is put together without escaping, so a folder path must hold no quote or backslash.
  // The extra text goes before the closing brace and brings its own comma.
  auto call = [&](const std::string& command, const fs::path& folder, const std::string& extra = "") {
    return home.harness.call(command, R"({"meetingFolder":")" + folder.native() + "\"" + extra + "}");
  };
  log::ScopedCapture logs;
  // The checkpoints are complete and FFmpeg is real, so the folder's place is what causes the
  // refusal.
  EXPECT_EQ(call("recover_audio_from_checkpoints", far, R"(,"sampleRate":48000)"),
            shell::testing::err(kOutsideRecordingsFolderError));
  EXPECT_TRUE(logged(logs, "outside the recordings folder"));
  EXPECT_FALSE(fs::exists(far / "audio.mp4"));
  EXPECT_FALSE(fs::exists(far / ".audio-recovery-complete"));
  EXPECT_EQ(call("has_audio_checkpoints", far), shell::testing::ok("true"));

  const fs::path inside = home.harness.dir() / "recordings" / "Standup";
  add_checkpoint_sequence(inside, 2);
  // The rate must be present, but its value does not matter: 0 gives a normal join.
  EXPECT_EQ(call("recover_audio_from_checkpoints", inside, R"(,"sampleRate":0)"),
            shell::testing::ok(R"({"status":"success","chunk_count":2,"estimated_duration_seconds":60.0,)"
                               R"("audio_file_path":")" +
                               (inside / "audio.mp4").native() +
                               R"(","message":"Successfully recovered 2 audio chunks"})"));
  // sampleRate is required.
  EXPECT_FALSE(call("recover_audio_from_checkpoints", inside).ok);
  // A folder that does not exist answers false instead of an error.
  EXPECT_EQ(call("has_audio_checkpoints", home.harness.dir() / "none"), shell::testing::ok("false"));
}

}  // namespace
}  // namespace quorvel::audio
