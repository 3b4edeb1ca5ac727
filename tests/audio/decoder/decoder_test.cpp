/*
 * Runs decode_audio_file and measure_stored_audio on small fixtures and on damaged copies,
 * checking lengths, samples, progress and error texts. Most formats are decoded directly, while
 * webm, mkv and wma are first converted by an ffmpeg program into a temporary WAV beside the
 * input, which must be gone afterwards whether the decode succeeds or fails. The cached path of
 * that program is shared between tests, so each test that sets it declares a RealFfmpegAfter
 * first, to be destroyed last.
 */
#include "audio/decoder/decoder.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "audio/ffmpeg_standin.h"
#include "base/log.h"
#include "support/file_bytes.h"
#include "support/log_expect.h"
#include "support/small_filesystem.h"
#include "support/temp_dir.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using quorvel::audio::testing::audio_fixture;
using quorvel::audio::testing::RealFfmpegAfter;
using Progress = std::vector<std::pair<std::uint32_t, std::string>>;

// The callback holds a reference, so the vector must outlive it. Reports are appended, so a vector
// used for a second decode has to be cleared if only the new reports matter.
DecodeProgress recorder(Progress& out) {
  return [&out](std::uint32_t pct, const std::string& message) { out.emplace_back(pct, message); };
}

// Files beginning with ".brannoc_decode_" in a folder.
int temp_wavs_in(const fs::path& folder) {
  // Only the folder itself is searched, not its subfolders, which is enough because the WAV is
  // written beside the input.
  int n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().native().starts_with(".brannoc_decode_")) ++n;
  }
  return n;
}

TEST(DecodeAudioFile, EveryFormatDecodesWithItsRateAndChannels) {
  RealFfmpegAfter restore;
  audio::testing::set_cached_ffmpeg_path(find_ffmpeg_executable());
  struct Case {
    const char* file;
    std::uint32_t rate;
    std::uint16_t channels;
    double seconds;
    bool through_ffmpeg;
  };
  const Case cases[] = {
      {"stereo44.wav", 44100, 2, 1.5, false}, {"mono48.wav", 48000, 1, 1.0, false},
      {"adpcm.wav", 44100, 2, 1.0, false},    {"tone.mp3", 44100, 2, 1.0, false},
      {"tone.flac", 44100, 2, 1.0, false},    {"tone.ogg", 44100, 2, 1.0, false},
      {"tone.m4a", 44100, 2, 1.0, false},     {"tone.aac", 44100, 2, 1.0, false},
      {"tone.webm", 48000, 2, 1.0, true},     {"tone.mkv", 44100, 2, 1.0, true},
      {"tone.wma", 44100, 2, 1.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Made anew for each row, so a conversion logged by an earlier row cannot count for this one.
    log::ScopedCapture logs;
    auto decoded = decode_audio_file(audio_fixture(c.file), {}, {.keep_samples = true});
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, c.rate);
    EXPECT_EQ(decoded->channels, c.channels);
    // Codec delay and padding move the end by a few frames at most.
    EXPECT_NEAR(decoded->duration_seconds, c.seconds, 0.06);
    EXPECT_EQ(decoded->samples.size(), decoded->sample_count);
    // Samples are interleaved, so the count must be a whole number of frames: for stereo, an even
    // number.
    EXPECT_EQ(decoded->sample_count % c.channels, 0u);
    // lavfi's sine has an amplitude of 1/8 of full scale; spreading it over
    // two channels takes it down by 3 dB.
    float peak = 0;
    for (float s : decoded->samples) peak = std::max(peak, std::fabs(s));
    // Mono peaks at 0.125 and stereo at 0.125 / 1.414, about 0.088. Samples left at integer scale
    // or normalised to 1.0 would fall far outside the 0.01 tolerance.
    EXPECT_NEAR(peak, c.channels == 1 ? 0.125 : 0.125 / std::sqrt(2.0), 0.01);
    // Checked both ways: a directly readable format that takes the detour through ffmpeg fails as
    // well.
    EXPECT_EQ(logs->contains("Format requires ffmpeg pre-conversion"), c.through_ffmpeg);
  }
}

TEST(DecodeAudioFile, StereoWavHasTwiceAsManySamplesAsFrames) {
  auto decoded = decode_audio_file(audio_fixture("stereo44.wav"), {}, {.keep_samples = true});
  ASSERT_TRUE(decoded) << decoded.error();
  // 1.5 s at 44100 Hz is 66150 frames, and two channels make 132300 samples. Uncompressed audio
  // has no codec delay, so the values are exact.
  EXPECT_EQ(decoded->sample_count, 2u * 66150u);
  EXPECT_DOUBLE_EQ(decoded->duration_seconds, 1.5);
  // Without keep_samples the frames are counted, not kept.
  auto counted = decode_audio_file(audio_fixture("stereo44.wav"));
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_TRUE(counted->samples.empty());
  EXPECT_EQ(counted->sample_count, 2u * 66150u);
  EXPECT_DOUBLE_EQ(counted->duration_seconds, 1.5);
}

TEST(DecodeAudioFile, ProgressRisesInTenPointStepsWhenTheLengthIsStated) {
  Progress seen;
  ASSERT_TRUE(decode_audio_file(audio_fixture("stereo44.wav"), recorder(seen)));
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.back(), (std::pair<std::uint32_t, std::string>{100, "Decoding complete"}));
  std::uint32_t last = 0;
  // The last entry is left out because the closing report carries another text and need not be 10
  // points above the one before. The rest must climb by at least 10 from 0: 10 then 20 passes, 10
  // then 15 does not.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_GE(seen[i].first, last + 10);
    EXPECT_LE(seen[i].first, 100u);
    EXPECT_EQ(seen[i].second, "Decoding audio: " + std::to_string(seen[i].first) + "%");
    last = seen[i].first;
  }
  // ADTS states no length (only a bit-rate guess): just the final report.
  seen.clear();
  ASSERT_TRUE(decode_audio_file(audio_fixture("tone.aac"), recorder(seen)));
  EXPECT_EQ(seen, (Progress{{100, "Decoding complete"}}));
}

TEST(DecodeAudioFile, ConversionReportsItsStagesThenTheDecodeAndLeavesNoTempFile) {
  RealFfmpegAfter restore;
  audio::testing::set_cached_ffmpeg_path(find_ffmpeg_executable());
  quorvel::testing::TempDir dir("decode-webm");
  // The upper-case extension shows that the format is recognised whatever the case, while the log
  // keeps the spelling of the file name. The copy gets its own folder so that leftover WAVs can be
  // counted there.
  fs::copy_file(audio_fixture("tone.webm"), dir / "Talk.WEBM");
  Progress seen;
  log::ScopedCapture logs;
  auto decoded = decode_audio_file(dir / "Talk.WEBM", recorder(seen));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(logged(logs, "Format requires ffmpeg pre-conversion: .WEBM"));
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], (std::pair<std::uint32_t, std::string>{0, "Converting audio format with FFmpeg..."}));
  EXPECT_EQ(seen[1], (std::pair<std::uint32_t, std::string>{100, "FFmpeg conversion complete"}));
  // The percentage starts over after the conversion's 100, so a caller cannot take the first 100
  // as the end; only the "Decoding complete" report is last.
  EXPECT_GE(seen[2].first, 10u);
  EXPECT_EQ(seen.back(), (std::pair<std::uint32_t, std::string>{100, "Decoding complete"}));
  EXPECT_EQ(temp_wavs_in(dir.path()), 0);
}

// Covers three ways to fail: no ffmpeg at all, ffmpeg exiting with an error, and ffmpeg exiting
// with 0 but writing nothing.
TEST(DecodeAudioFile, ConversionFailuresLeaveNoTempFile) {
  RealFfmpegAfter restore;
  quorvel::testing::TempDir dir("decode-fail");
  fs::copy_file(audio_fixture("tone.webm"), dir / "Talk.WEBM");

  audio::testing::set_cached_ffmpeg_path(std::nullopt);
  Progress seen;
  auto missing = decode_audio_file(dir / "Talk.WEBM", recorder(seen));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "FFmpeg not found. FFmpeg is required to decode .WEBM files. It will be downloaded automatically on next "
            "launch, or install it manually.");
  // The missing program is noticed before the "Converting" stage is reported.
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(temp_wavs_in(dir.path()), 0);

  testing::FfmpegStandIn failing("echo 'Invalid data found' >&2; exit 1");
  auto failed = decode_audio_file(dir / "Talk.WEBM", recorder(seen));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "FFmpeg conversion failed with exit code: 1. The file may be corrupted or in an unsupported format.");
  EXPECT_EQ(temp_wavs_in(dir.path()), 0);
  // It was asked to write a WAV beside the input, by absolute paths.
  auto args = failing.argv(1);
  // Asserted first because the checks below index up to 6; the output path is the last argument.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[1], (dir / "Talk.WEBM").native());
  EXPECT_EQ(fs::path(args[6]).parent_path(), dir.path());
  EXPECT_TRUE(fs::path(args[6]).filename().native().starts_with(".brannoc_decode_"));
  EXPECT_EQ(fs::path(args[6]).extension(), ".wav");

  // The script creates an empty output and exits with 0, so the exit code alone cannot tell
  // success.
  testing::FfmpegStandIn empty(": > \"$last\"");
  auto no_audio = decode_audio_file(dir / "Talk.WEBM");
  ASSERT_FALSE(no_audio);
  EXPECT_EQ(no_audio.error(), "FFmpeg produced an empty output file. The input may contain no audio.");
  EXPECT_EQ(temp_wavs_in(dir.path()), 0);
}

// On a full disk FFmpeg 5.1 exits 0 with the WAV cut short and its header
// never completed: the conversion fails, naming the cause, instead of
// answering a shorter length.
TEST(DecodeAudioFile, AConversionCutShortByAFullDiskFails) {
  RealFfmpegAfter restore;
  // A disk of 1 MiB, with room for the input and one complete WAV.
  quorvel::testing::SmallFilesystem disk(1 << 20, "decode-full");
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  audio::testing::set_cached_ffmpeg_path(find_ffmpeg_executable());
  fs::copy_file(audio_fixture("tone.webm"), disk / "Talk.webm");
  // The whole WAV (1 s of 48 kHz stereo) takes 188 KiB.
  auto whole = decode_audio_file(disk / "Talk.webm");
  // Succeeding while there is room shows that the input and ffmpeg work, so the later failure
  // comes from the full disk.
  ASSERT_TRUE(whole) << whole.error();
  // 96 KiB is about half of what the WAV needs, so writing stops in the middle of the audio.
  ASSERT_TRUE(disk.fill_leaving(96 << 10));
  log::ScopedCapture logs;
  auto cut = decode_audio_file(disk / "Talk.webm");
  ASSERT_FALSE(cut) << cut->duration_seconds << " s";
  EXPECT_EQ(cut.error(),
            "FFmpeg conversion did not write the whole file: its header was never completed "
            "(No space left on device)");
  EXPECT_EQ(temp_wavs_in(disk.path()), 0);
  EXPECT_FALSE(logged(logs, "ffmpeg version")) << "the log keeps only the end of FFmpeg's standard error";
}

// What a file holds, from its packets: the encoder's priming left out, and
// a file cut short counted to where it ends.
TEST(MeasureStoredAudio, CountsWhatTheFileHolds) {
  auto tone = measure_stored_audio(audio_fixture("tone.m4a"));
  ASSERT_TRUE(tone) << tone.error();
  EXPECT_EQ(tone->sample_rate, 44100u);
  // Exactly one second at 44100 Hz. The decoding test above has to allow 0.06 s for the same file.
  EXPECT_EQ(tone->frames, 44100u);
  quorvel::testing::TempDir dir("measure");
  auto bytes = quorvel::testing::read_bytes(audio_fixture("tone.m4a"));
  // The movie header is at the end of this file: without its last bytes no
  // packet can be found.
  std::ofstream(dir / "cut.m4a") << bytes.substr(0, bytes.size() / 2);
  // Half the file gives an error rather than a length of zero or a guess.
  EXPECT_FALSE(measure_stored_audio(dir / "cut.m4a"));
  auto wav = measure_stored_audio(audio_fixture("mono48.wav"));
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav->frames, 48000u);
  std::ofstream(dir / "notes.mp4") << "not audio";
  // An .mp4 extension does not make text measurable; the content decides.
  EXPECT_FALSE(measure_stored_audio(dir / "notes.mp4"));
}

TEST(DecodeAudioFile, BrokenInputs) {
  quorvel::testing::TempDir dir("decode-broken");
  // A header and no packet: the final report comes before the error.
  Progress seen;
  auto header_only = decode_audio_file(audio_fixture("header_only.wav"), recorder(seen));
  ASSERT_FALSE(header_only);
  EXPECT_EQ(header_only.error(), "No audio samples decoded from file");
  EXPECT_EQ(seen, (Progress{{100, "Decoding complete"}}));

  std::ofstream(dir / "notes.mp3") << "These are my meeting notes, not audio.\n";
  auto text = decode_audio_file(dir / "notes.mp3");
  ASSERT_FALSE(text);
  // Only the start is compared, as the reason after it varies.
  EXPECT_TRUE(text.error().starts_with("Failed to probe audio format: ")) << text.error();

  auto missing = decode_audio_file(dir / "gone.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open audio file '" + (dir / "gone.wav").native() +
                                 "': No such file or directory (os error 2)");

  // The first half of an MP3: what is there is decoded.
  const auto full_size = fs::file_size(audio_fixture("tone.mp3"));
  fs::copy_file(audio_fixture("tone.mp3"), dir / "cut.mp3");
  // Cuts the copy, leaving the shared fixture whole.
  fs::resize_file(dir / "cut.mp3", full_size / 2);
  auto cut = decode_audio_file(dir / "cut.mp3");
  ASSERT_TRUE(cut) << cut.error();
  // Half of a one-second file should give about 0.5 s; the bounds leave room for frames lost at
  // the cut.
  EXPECT_GT(cut->duration_seconds, 0.3);
  EXPECT_LT(cut->duration_seconds, 0.7);
}

}  // namespace
}  // namespace quorvel::audio
