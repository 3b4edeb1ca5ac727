/*
 * Checks how pending samples become AAC checkpoints, how those are merged into one file, and what
 * remains when a step fails. Audio goes into a saver chunk by chunk and is encoded when enough is
 * pending; finalize encodes the rest and joins the checkpoints. Many tests put a shell script in
 * place of FFmpeg, which can keep the arguments and input of each numbered run, fail on purpose,
 * or hand the input on to the real encoder so that the result can be decoded. Others run the real
 * encoder on a nearly full disk or compare decoded audio with its input.
 */
#include "audio/recording/incremental_saver.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "audio/encode.h"
#include "audio/ffmpeg.h"
#include "audio/ffmpeg_standin.h"
#include "audio/recording/real_encoder_saver.h"
#include "base/log.h"
#include "support/log_expect.h"
#include "support/small_filesystem.h"
#include "support/temp_dir.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using quorvel::audio::testing::FfmpegStandIn;
using quorvel::audio::testing::kEncodeOk;
using quorvel::audio::testing::kMergeOk;
using quorvel::audio::testing::kRunRealOnKeptInput;

// 8000 samples per second (the lowest rate AAC takes) and 1 s per
// checkpoint: a threshold of 8000.
constexpr std::uint32_t kRate = 8000;
const IncrementalSaverSettings kSmall{.checkpoint_seconds = 1, .ffmpeg_limit = std::chrono::seconds(20)};

// A meeting folder in its own temporary directory, with the .checkpoints folder made first because
// a saver cannot be created without it.
struct MeetingDir {
  explicit MeetingDir(const std::string& name = "Meeting") : folder(root / name) {
    fs::create_directories(folder / ".checkpoints");
  }
  IncrementalAudioSaver saver() const {
    auto s = create_incremental_saver(folder, kRate, kSmall);
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }
  fs::path checkpoint(std::uint32_t i) const { return folder / ".checkpoints" / checkpoint_file_name(i); }
  // Declared before folder, because members are initialised in this order and folder is built from
  // it.
  quorvel::testing::TempDir root;
  fs::path folder;
};

std::vector<float> samples(std::size_t n, float value = 0.25f) { return std::vector<float>(n, value); }

// Padding is a minimum, not a limit: 1000 keeps its four digits. In the list line each quote in
// the path closes the string, adds an escaped quote and opens it again.
TEST(CheckpointNameTest, AtLeastThreeDigits) {
  EXPECT_EQ(checkpoint_file_name(0), "audio_chunk_000.mp4");
  EXPECT_EQ(checkpoint_file_name(42), "audio_chunk_042.mp4");
  EXPECT_EQ(checkpoint_file_name(999), "audio_chunk_999.mp4");
  EXPECT_EQ(checkpoint_file_name(1000), "audio_chunk_1000.mp4");
  EXPECT_EQ(concat_list_line("/r/Bob's 'x'/a.mp4"), "file '/r/Bob'\\''s '\\''x'\\''/a.mp4'\n");
}

// The same call fails before the folder exists and works after. With the default settings the
// threshold is 1,440,000 samples, 30 s at 48 kHz.
TEST(IncrementalSaverTest, NeedsCheckpointsFolder) {
  quorvel::testing::TempDir root;
  auto saver = create_incremental_saver(root.path(), 48000);
  ASSERT_FALSE(saver);
  EXPECT_EQ(saver.error(), "Checkpoints directory does not exist: " + (root / ".checkpoints").native());
  fs::create_directory(root / ".checkpoints");
  ASSERT_TRUE(create_incremental_saver(root.path(), 48000));
  EXPECT_EQ(create_incremental_saver(root.path(), 48000)->checkpoint_threshold(), 1'440'000u);
}

// Of 8000 pending samples, two AAC frames (2048) are set aside as lead-out; the 5952 left hold
// five whole frames, 5120 samples. FFmpeg gets those plus the lead-out, 7168 samples, and the
// filter drops packet 0 and packets from 6 on, which leaves the five wanted. The lead-out stays
// pending, with the 832 samples that filled no frame, and is encoded again in the next checkpoint.
TEST(IncrementalSaverTest, EncodesAtThresholdWithTheFixedCommandLine) {
  FfmpegStandIn ffmpeg;
  MeetingDir dir;
  auto saver = dir.saver();
  log::ScopedCapture logs;
  ASSERT_TRUE(saver.add_audio_chunk(samples(4800)));
  EXPECT_EQ(ffmpeg.runs(), 0);
  ASSERT_TRUE(saver.add_audio_chunk(samples(3200, -0.5f)));  // exactly the threshold
  // Its own samples end on a frame boundary before a lead-out of two frames.
  EXPECT_TRUE(logged(logs, "Saved checkpoint 1: 0.64s of audio (5120 samples)"));
  ASSERT_EQ(ffmpeg.runs(), 1);
  EXPECT_EQ(saver.checkpoint_count(), 1u);
  EXPECT_EQ(saver.pending_samples(), 8000u - 5120);
  // FFmpeg writes under a temporary name and the final name appears only after success, so a file
  // cut off midway does not pass for a checkpoint.
  fs::path part = dir.checkpoint(0).native() + ".part";
  EXPECT_EQ(ffmpeg.argv(1), (std::vector<std::string>{"-f",
                                                      "f32le",
                                                      "-ar",
                                                      "8000",
                                                      "-ac",
                                                      "1",
                                                      "-i",
                                                      "pipe:0",
                                                      "-c:a",
                                                      "aac",
                                                      "-b:a",
                                                      "192k",
                                                      "-profile:a",
                                                      "aac_low",
                                                      "-bsf:a",
                                                      "noise=drop=lt(n\\,1)+gte(n\\,6)",
                                                      "-use_editlist",
                                                      "0",
                                                      "-movflags",
                                                      "+faststart",
                                                      "-f",
                                                      "mp4",
                                                      part.native()}));
  std::string bytes = ffmpeg.read("stdin.1");
  ASSERT_EQ(bytes.size(), (5120u + 2048) * 4);
  // The bytes are copied out instead of being read through a float pointer, as a string's buffer
  // holds no floats. Sample 0 belongs to the first chunk; the last one sent, index 7167, lies past
  // 4800 and so in the second.
  float first, last;
  std::memcpy(&first, bytes.data(), 4);
  std::memcpy(&last, bytes.data() + bytes.size() - 4, 4);
  EXPECT_EQ(first, 0.25f);
  EXPECT_EQ(last, -0.5f);
  EXPECT_TRUE(fs::is_regular_file(dir.checkpoint(0)));
  EXPECT_NEAR(testing::decoded_seconds(dir.checkpoint(0)), 5120.0 / kRate, 1024.0 / kRate);
  EXPECT_FALSE(fs::exists(part));
}

// Run 1 reads its input, leaves a partial output and exits with 3. The failure comes at 9600
// pending samples, which moves the next try to 17,600: the third chunk makes 14,400 and starts
// nothing, the fourth makes 19,200 and does.
TEST(IncrementalSaverTest, FailedCheckpointRetriesAfterAnotherThresholdAndKeepsEverything) {
  FfmpegStandIn ffmpeg(std::string(R"(cat > "$dir/stdin.$n"
if [ $n -eq 1 ]; then printf partial > "$last"; echo boom >&2; exit 3; fi
)") + kRunRealOnKeptInput);
  MeetingDir dir;
  auto saver = dir.saver();
  ASSERT_TRUE(saver.add_audio_chunk(samples(4800)));
  auto failed = saver.add_audio_chunk(samples(4800));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "FFmpeg process failed with status: exit status: 3");
  EXPECT_FALSE(fs::exists(dir.checkpoint(0).native() + ".part"));
  // Not again on every window: only once another 8000 samples are in.
  ASSERT_TRUE(saver.add_audio_chunk(samples(4800)));
  EXPECT_EQ(ffmpeg.runs(), 1);
  ASSERT_TRUE(saver.add_audio_chunk(samples(4800)));
  EXPECT_EQ(ffmpeg.runs(), 2);
  // All 19,200 samples: whole frames of its own, then the lead-out.
  EXPECT_EQ(ffmpeg.read("stdin.2").size(), ((19'200u - 2'048) / 1'024 * 1'024 + 2'048) * 4);
  EXPECT_EQ(saver.checkpoint_count(), 1u);
  EXPECT_TRUE(fs::is_regular_file(dir.checkpoint(0)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.folder / ".checkpoints"), fs::directory_iterator()), 1);
}

// While checkpoints fail, pending audio beyond the memory bound goes to the
// spill file; the next attempt encodes from that file, in order.
TEST(IncrementalSaverTest, PendingAudioBeyondTheBoundIsSpilledAndEncodedFromTheFile) {
  // Fails twice, then keeps what it read (a file input or standard input).
  FfmpegStandIn ffmpeg(R"(prev=; for a; do if [ "$prev" = -i ]; then src=$a; fi; prev=$a; done
if [ $n -le 2 ]; then exit 1; fi
case "$src" in file:*) cp "${src#file:}" "$dir/input.$n";; *) cat > "$dir/input.$n";; esac
"$real" -nostdin "$@" < "$dir/input.$n")");
  MeetingDir dir;
  quorvel::testing::TempDir data;
  const fs::path spill = data / "unsaved" / "Meeting.pending.f32le";
  IncrementalSaverSettings settings = kSmall;
  // Two seconds at 8000 Hz: up to 16,000 samples may wait in memory.
  settings.pending_memory_seconds = 2;
  settings.spill_file = spill;
  IncrementalAudioSaver saver(dir.folder, kRate, settings);
  const float values[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  EXPECT_TRUE(saver.add_audio_chunk(samples(4800, values[0])));
  EXPECT_FALSE(saver.add_audio_chunk(samples(4800, values[1])));  // 9600: fails, next try at 17,600
  EXPECT_TRUE(saver.add_audio_chunk(samples(4800, values[2])));
  EXPECT_FALSE(fs::exists(spill));                                // 14,400 in memory: within the bound
  EXPECT_FALSE(saver.add_audio_chunk(samples(4800, values[3])));  // 19,200: fails again, over the bound
  EXPECT_EQ(fs::file_size(spill), 19'200u * 4);
  EXPECT_EQ(saver.spilled_samples(), 19'200u);
  EXPECT_EQ(saver.pending_samples(), 19'200u);
  // The next try was due at 27,200. All the audio goes in from the file and none is held back for
  // a later checkpoint, so pending drops to 0 here.
  ASSERT_TRUE(saver.add_audio_chunk(samples(9600, values[4])));  // 28,800: encoded from the file
  EXPECT_EQ(ffmpeg.runs(), 3);
  // Argument 7 is the value after -i. The file: prefix makes FFmpeg take the path as a local file
  // even if it contains a colon.
  EXPECT_EQ(ffmpeg.argv(3)[7], "file:" + spill.native());
  const std::string input = ffmpeg.read("input.3");
  ASSERT_EQ(input.size(), 28'800u * 4);
  for (std::size_t i = 0; i < 5; ++i) {
    float first;
    std::memcpy(&first, input.data() + i * 4800 * 4, 4);
    EXPECT_EQ(first, values[i]) << i;
  }
  EXPECT_FALSE(fs::exists(spill));
  EXPECT_EQ(saver.pending_samples(), 0u);
  EXPECT_EQ(saver.checkpoint_count(), 1u);
  EXPECT_NEAR(testing::decoded_seconds(dir.checkpoint(0)), 28'800.0 / kRate, 1024.0 / kRate);

  // A spill file that cannot be written: everything stays in memory.
  FfmpegStandIn failing("exit 1");
  IncrementalSaverSettings blocked = settings;
  // A plain file stands where the spill file's folder would have to be, so the folder cannot be
  // created.
  std::ofstream(data / "file") << "x";
  blocked.spill_file = data / "file" / "Meeting.pending.f32le";
  IncrementalAudioSaver kept(dir.folder, kRate, blocked);
  // Each call reaches a new threshold and fails, hence the ignored result. The pending audio
  // passes the 16,000 bound and is still kept whole, as dropping it would lose part of the
  // recording.
  for (int i = 0; i < 5; ++i) (void)kept.add_audio_chunk(samples(8000));
  EXPECT_EQ(kept.pending_samples(), 40'000u);
  EXPECT_EQ(kept.spilled_samples(), 0u);
}

// Each body fails the encode in its own way. The last two exit with 0 and leave a file, so neither
// the status nor the file's existence is enough and its content has to be checked. Whatever the
// cause, no checkpoint is counted, no file stays behind and the samples remain pending for another
// try.
TEST(IncrementalSaverTest, EncoderFailures) {
  struct Case {
    std::string what;
    std::string body;
    std::string error_start;
  };
  // The audio without the movie header, as a full disk leaves the file when
  // FFmpeg still exits 0.
  const std::string cut_short = std::string(R"(cat > "$dir/stdin.$n"; )") + kRunRealOnKeptInput +
                                R"(; tail -c +5001 "$last" > "$dir/cut"; mv "$dir/cut" "$last"; )" +
                                R"(echo "Error writing trailer of $last: No space left on device" >&2; exit 0)";
  // Its moov atom in place, but the last frames missing.
  const std::string frames_missing = std::string(R"(cat > "$dir/stdin.$n"; )") + kRunRealOnKeptInput +
                                     R"(; size=$(wc -c < "$last"); head -c $((size - 20000)) "$last" > "$dir/cut"; )" +
                                     R"(mv "$dir/cut" "$last")";
  const Case cases[] = {
      {"exit 0 without output", R"(cat > /dev/null; exit 0)", "FFmpeg produced no output file: "},
      {"exits without reading", R"(exit 1)", "FFmpeg process failed with status: exit status: 1"},
      {"killed", R"(kill -9 $$)", "FFmpeg process failed with status: signal: 9"},
      {"exit 0 without the trailer", cut_short, "FFmpeg did not write all the audio: the file cannot be read: "},
      {"exit 0 with frames missing", frames_missing, "FFmpeg did not write all the audio: the file holds "},
  };
  for (const auto& c : cases) {
    FfmpegStandIn ffmpeg(c.body);
    MeetingDir dir;
    auto saver = dir.saver();
    // 1,200,000 bytes, far more than a pipe holds. An encoder that exits without reading breaks
    // the write halfway, and the error must still give its exit status, not the broken pipe.
    auto added = saver.add_audio_chunk(samples(300'000));
    ASSERT_FALSE(added) << c.what;
    EXPECT_EQ(added.error().rfind(c.error_start, 0), 0u) << c.what << ": " << added.error();
    EXPECT_EQ(saver.checkpoint_count(), 0u) << c.what;
    EXPECT_EQ(saver.pending_samples(), 300'000u) << c.what;
    EXPECT_TRUE(fs::is_empty(dir.folder / ".checkpoints")) << c.what;
    if (c.body == cut_short) {
      EXPECT_TRUE(added.error().ends_with(" (No space left on device)")) << added.error();
    }
  }
}

// A writer that sends all its input before reading standard error would wait for the script, which
// itself waits for room on standard error. The test ends only if both are served at the same time.
TEST(IncrementalSaverTest, ChattyEncoderDoesNotHang) {
  // 200 KiB on stderr before it reads anything: more than a pipe holds.
  FfmpegStandIn ffmpeg(std::string(R"(head -c 204800 /dev/zero | tr '\0' x >&2; cat > "$dir/stdin.$n"; )") +
                       kRunRealOnKeptInput);
  MeetingDir dir;
  auto saver = dir.saver();
  ASSERT_TRUE(saver.add_audio_chunk(samples(200'000)));
  // Whole frames of its own and two frames of lead-out; the rest waits.
  EXPECT_EQ(ffmpeg.read("stdin.1").size(), ((200'000u - 2'048) / 1'024 * 1'024 + 2'048) * 4);
  EXPECT_EQ(saver.pending_samples(), (200'000u - 2'048) % 1'024 + 2'048);
  EXPECT_EQ(saver.checkpoint_count(), 1u);
}

// The second call passes four bytes, one float, so that the missing FFmpeg and not the empty input
// is what it fails on. The lookup result is set to none, so this holds on machines that have
// FFmpeg.
TEST(EncodeTest, RefusesEmptyInputAndMissingFfmpeg) {
  quorvel::testing::TempDir root;
  EXPECT_EQ(encode_samples_to_mp4("", 48000, 1, root / "a.mp4").error(), "No audio data provided for encoding");
  audio::testing::set_cached_ffmpeg_path(std::nullopt);
  EXPECT_EQ(encode_samples_to_mp4("abcd", 48000, 1, root / "a.mp4").error(),
            "FFmpeg not found. Please install FFmpeg to save recordings.");
}

// The script rebuilds its arguments without the last, the output path: with a, b and out it
// appends a and b, then shifts the three originals away. exec lets FFmpeg take the script's place,
// so its exit status is what the encode function sees.
TEST(EncodeTest, AFullDiskIsNamedInTheError) {
  // Debian's ffmpeg with the same command line, writing to /dev/full: its
  // writes fail with the error of a full disk.
  FfmpegStandIn ffmpeg(R"(orig=$#; left=$#
for a; do left=$((left-1)); if [ $left -gt 0 ]; then set -- "$@" "$a"; fi; done
shift $orig; exec ffmpeg -y "$@" /dev/full)");
  quorvel::testing::TempDir root;
  const std::string samples_bytes(48000 * 4, '\0');
  auto encoded = encode_samples_to_mp4(samples_bytes, 48000, 1, root / "a.mp4");
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error(), "FFmpeg process failed with status: exit status: 1 (No space left on device)");
  EXPECT_FALSE(fs::exists(root / "a.mp4"));
}

// What a log line keeps of FFmpeg's standard error: its last lines, where
// the failure is said, never the banner and configuration before them.
TEST(EncodeTest, ErrorExcerptKeepsTheLastLinesBounded) {
  std::string err = "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers\n";
  err += "  configuration: --prefix=/usr " + std::string(3000, 'x') + "\n";
  for (int i = 0; i < 10; ++i) err += "  libavutil      57. 28.100 / 57. 28.100\n";
  // Progress lines end in a bare carriage return, so that has to count as a line end too;
  // otherwise they would run into the message after them.
  err += "size=     256kB time=00:00:27.58 bitrate=  76.0kbits/s speed=19.4x    \r";
  err += "size=     512kB time=00:00:29.95 bitrate=  76.0kbits/s speed=19.4x    \r\n";
  err += "[mp4 @ 0x5565] Error writing trailer of a.mp4.part: No space left on device\n";
  err += "Error closing file a.mp4.part: " + std::string(500, 'y') + "\n\n";
  const std::string excerpt = ffmpeg_error_excerpt(err);
  // The last four lines that are not empty, joined into one. The final line is cut to 300
  // characters before the dots: 31 of its own text and 269 of the y's.
  EXPECT_EQ(excerpt,
            "size=     256kB time=00:00:27.58 bitrate=  76.0kbits/s speed=19.4x     | "
            "size=     512kB time=00:00:29.95 bitrate=  76.0kbits/s speed=19.4x     | "
            "[mp4 @ 0x5565] Error writing trailer of a.mp4.part: No space left on device | "
            "Error closing file a.mp4.part: " +
                std::string(300 - 31, 'y') + "...");
  // The cause is found although it is not in the last line. Text that names no cause gives an
  // empty string, so the result can be appended to a message as it is.
  EXPECT_EQ(ffmpeg_failure_cause(err), " (No space left on device)");
  EXPECT_EQ(ffmpeg_failure_cause("Conversion failed!"), "");
  EXPECT_EQ(ffmpeg_error_excerpt(""), "");
}

// On a real full disk FFmpeg 5.1 may exit 0 without writing its file's
// trailer; the encode fails all the same, naming the cause, and leaves no
// file behind, wherever the disk ran out.
TEST(EncodeTest, AFullDiskFailsTheEncodeWhateverTheExitStatus) {
  quorvel::testing::SmallFilesystem disk(2 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  auto real = find_ffmpeg_executable();
  ASSERT_TRUE(real) << "ffmpeg is needed";
  audio::testing::set_cached_ffmpeg_path(real);
  std::vector<float> tone(30 * 48000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(i * 0.0576));
  const std::string_view bytes(reinterpret_cast<const char*>(tone.data()), tone.size() * sizeof(float));
  const KeptFrames keep{.skip = 1, .count = std::nullopt};
  quorvel::testing::TempDir roomy;
  // The same encode with plenty of room comes first, because its size sets how much space the
  // cases leave. The count returned is that of the samples given: 1,440,000 is 1406.25 frames, so
  // it is not rounded to whole frames.
  auto whole = encode_samples_to_mp4(bytes, 48000, 1, roomy / "whole.mp4", keep);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, tone.size());
  const std::uint64_t size = fs::file_size(roomy / "whole.mp4");
  // left is the free space in bytes. The third case takes the largest multiple of 4096 below the
  // full size: a file of 700,000 bytes would get 696,320, which is 3,680 short.
  struct Case {
    const char* what;
    std::uint64_t left;
  };
  // The last: room for the audio but not for the movie header at the end.
  const Case cases[] = {{"no room", 0}, {"half the file", size / 2}, {"all but the trailer", (size - 1) / 4096 * 4096}};
  bool exit_zero_seen = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The filler of the case before still takes up the disk and has to go before the free space is
    // set anew.
    disk.empty_filler();
    ASSERT_TRUE(disk.fill_leaving(c.left));
    log::ScopedCapture logs;
    auto encoded = encode_samples_to_mp4(bytes, 48000, 1, disk / "a.mp4", keep);
    ASSERT_FALSE(encoded);
    EXPECT_TRUE(encoded.error().ends_with(" (No space left on device)")) << encoded.error();
    EXPECT_EQ(encoded.error().find('\n'), std::string::npos) << encoded.error();
    EXPECT_FALSE(fs::exists(disk / "a.mp4"));
    EXPECT_FALSE(fs::exists(disk / "a.mp4.part"));
    // Gathered over all cases, since FFmpeg's status can depend on where the disk ran out; one
    // such run is enough.
    exit_zero_seen = exit_zero_seen || logged(logs, "FFmpeg exited with status 0, but ");
  }
  // The case this guards against did occur.
  EXPECT_TRUE(exit_zero_seen);
}

// The chunks give checkpoints of 5120 and 10,240 samples and leave 2320 pending, below the
// threshold. finalize encodes those as a third checkpoint and then merges, which makes four FFmpeg
// runs.
TEST(FinalizeTest, MergesWithQuotedListAndRemovesCheckpoints) {
  FfmpegStandIn ffmpeg;
  MeetingDir dir("Bob's sync");
  auto saver = dir.saver();
  ASSERT_TRUE(saver.add_audio_chunk(samples(8000)));
  ASSERT_TRUE(saver.add_audio_chunk(samples(9600)));
  ASSERT_TRUE(saver.add_audio_chunk(samples(80)));  // the tail, below a checkpoint
  // Resolved now, because finalize deletes the folder and the path could not be resolved
  // afterwards. The list names the checkpoints by this resolved path.
  fs::path checkpoints = fs::canonical(dir.folder / ".checkpoints");
  auto merged = saver.finalize();
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, dir.folder / "audio.mp4");
  EXPECT_EQ(ffmpeg.runs(), 4);
  // Every sample given, once (a player adds at most the last frame's padding).
  const double seconds = testing::decoded_seconds(*merged);
  EXPECT_GE(seconds, 17'680.0 / kRate);
  EXPECT_LT(seconds, (17'680.0 + 1024) / kRate);
  std::string list;
  for (int i = 0; i < 3; ++i) list += concat_list_line((checkpoints / checkpoint_file_name(i)).native());
  EXPECT_EQ(ffmpeg.read("list.4"), list);
  EXPECT_NE(list.find("Bob'\\''s sync"), std::string::npos);
  EXPECT_EQ(ffmpeg.argv(4), (std::vector<std::string>{"-protocol_whitelist", "file", "-f", "concat", "-safe", "0",
                                                       "-i", (dir.folder / ".checkpoints/concat_list.txt").native(),
                                                       "-c", "copy", "-f", "mp4", "-y",
                                                       (dir.folder / "audio.mp4.part").native()}));
  EXPECT_FALSE(fs::exists(dir.folder / ".checkpoints"));
  EXPECT_FALSE(fs::exists(dir.folder / "audio.mp4.part"));
}

TEST(FinalizeTest, Failures) {
  struct Case {
    std::string what;
    std::string folder_name;
    std::string merge_body;
    std::function<void(IncrementalAudioSaver&, const MeetingDir&)> prepare;
    // A function, since some messages contain the path of a folder that exists only once the case
    // runs.
    std::function<std::string(const MeetingDir&)> error;
    // Tells the failures found before the list is written from those in the merge itself.
    bool list_written;
  };
  auto one_checkpoint = [](IncrementalAudioSaver& s, const MeetingDir&) {
    ASSERT_TRUE(s.add_audio_chunk(samples(8000)));
  };
  // The merged file cut short: no player opens it, whatever the exit status.
  const std::string cut_short =
      std::string(kMergeOk) + R"(; head -c 3000 "$last" > "$last.cut"; mv "$last.cut" "$last")";
  const Case cases[] = {
      {"no audio at all", "M", kMergeOk, [](auto&, auto&) {},
       [](auto&) { return "No audio checkpoints to merge - recording may have failed"; }, false},
      {"only empty chunks", "M", kMergeOk, [](auto& s, auto&) { ASSERT_TRUE(s.add_audio_chunk({})); },
       [](auto&) { return "No audio checkpoints to merge - recording may have failed"; }, false},
      {"checkpoint removed", "M", kMergeOk,
       [](auto& s, auto& d) {
         ASSERT_TRUE(s.add_audio_chunk(samples(8000)));
         ASSERT_TRUE(s.add_audio_chunk(samples(8000)));
         fs::remove(d.checkpoint(0));
       },
       [](auto& d) { return "Checkpoint file missing: " + d.checkpoint(0).native(); }, false},
      {"line break in the folder", "Line\nbreak", kMergeOk, one_checkpoint,
       [](auto&) { return "path contains a line break"; }, false},
      // One line, whatever FFmpeg wrote: its status and a cause the user can act on.
      {"merge exits 1", "M",
       R"(echo 'ffmpeg version 5.1' >&2; echo 'Error writing trailer: No space left on device' >&2; )"
       R"(printf half > "$last"; exit 1)",
       one_checkpoint, [](auto&) { return "FFmpeg concat failed: exit status: 1 (No space left on device)"; }, true},
      {"merge writes nothing", "M", R"(exit 0)", one_checkpoint,
       [](auto& d) { return "Merged audio file was not created: " + (d.folder / "audio.mp4").native(); }, true},
      {"merge exits 0 with the file cut short", "M", cut_short, one_checkpoint,
       [](auto&) { return "FFmpeg concat failed: the file cannot be read: "; }, true},
  };
  for (const auto& c : cases) {
    FfmpegStandIn ffmpeg(kEncodeOk, c.merge_body);
    MeetingDir dir(c.folder_name);
    auto saver = dir.saver();
    c.prepare(saver, dir);
    auto merged = saver.finalize();
    ASSERT_FALSE(merged) << c.what;
    EXPECT_TRUE(merged.error().starts_with(c.error(dir))) << c.what << ": " << merged.error();
    EXPECT_EQ(merged.error().find('\n'), std::string::npos) << c.what;
    // The checkpoints hold the recorded audio, so a failed merge must leave them in place; they
    // are removed only after a merge that succeeds.
    EXPECT_TRUE(fs::is_directory(dir.folder / ".checkpoints")) << c.what;
    EXPECT_EQ(fs::exists(dir.folder / ".checkpoints/concat_list.txt"), c.list_written) << c.what;
    EXPECT_FALSE(fs::exists(dir.folder / "audio.mp4")) << c.what;
    EXPECT_FALSE(fs::exists(dir.folder / "audio.mp4.part")) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::audio

namespace quorvel::audio {
namespace {

// With the real encoder: checkpoints joined without re-encoding give back
// every sample once, in place, with no encoder silence at the joints.
TEST(GaplessCheckpointsTest, JoinedCheckpointsHoldEverySampleOnceWithoutSilenceAtTheJoints) {
  constexpr std::uint32_t rate = 48000;
  quorvel::testing::TempDir root;
  auto saver = testing::saver_with_real_encoder(root.path(), rate);
  auto real = find_ffmpeg_executable();
  ASSERT_TRUE(saver) << saver.error();
  // Two tones and a sweep, in 100 ms windows: 3.55 s, so three checkpoints
  // on the way and a last one at the end.
  std::vector<float> input;
  // 170,400 samples. The sweep changes all the time, so a block that is shifted, repeated or
  // missing does not pass for the one expected there.
  for (std::size_t i = 0; i < rate * 355 / 100; ++i) {
    const double t = static_cast<double>(i) / rate;
    input.push_back(static_cast<float>(0.2 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 1000 * t) +
                                       0.1 * std::sin(2 * M_PI * (300 + 200 * t) * t)));
  }
  for (std::size_t at = 0; at < input.size(); at += rate / 10) {
    const auto end = std::min(input.size(), at + rate / 10);
    ASSERT_TRUE(saver->add_audio_chunk(std::vector<float>(input.begin() + at, input.begin() + end)));
  }
  EXPECT_EQ(saver->checkpoint_count(), 3u);
  auto merged = saver->finalize();
  ASSERT_TRUE(merged) << merged.error();
  auto decoded = run_ffmpeg(*real, {"-v", "error", "-i", merged->native(), "-f", "f32le", "-ac", "1", "-"}, "",
                            std::chrono::seconds(60));
  ASSERT_TRUE(decoded && decoded->status.success()) << (decoded ? ffmpeg_error_text(*decoded) : decoded.error());
  std::vector<float> output(decoded->stdout_text.size() / sizeof(float));
  std::memcpy(output.data(), decoded->stdout_text.data(), output.size() * sizeof(float));
  // Only the last frame's padding is added.
  ASSERT_GE(output.size(), input.size());
  EXPECT_LT(output.size(), input.size() + kAacFrameSamples);
  // Every 10 ms block matches the input at the same place (the very first
  // frame decodes without its predecessor and is left out).
  const std::size_t block = rate / 100;
  for (std::size_t at = kAacFrameSamples; at + block <= input.size(); at += block) {
    double signal = 0, error = 0;
    for (std::size_t i = at; i < at + block; ++i) {
      signal += double(input[i]) * input[i];
      error += double(input[i] - output[i]) * (input[i] - output[i]);
    }
    // 30 dB means the error has less than a thousandth of the block's energy. A block of silence
    // would have an error equal to the signal, 0 dB. The 1e-12 avoids a division by zero for an
    // exact match.
    ASSERT_GT(10 * std::log10(signal / std::max(error, 1e-12)), 30.0) << "at sample " << at;
  }
}

}  // namespace
}  // namespace quorvel::audio
