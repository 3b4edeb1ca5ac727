// A recordings folder on a real file system that fills up, with the real
// encoder: at the first checkpoint, between checkpoints, at the last one and
// at the merge, with the fallback folder on another disk or on the same full
// one. Whatever the stage, the audio given to the saver is in playable files
// the stop names (each file's length as a player decodes it), or the stop
// says which part of it is not; nothing calls it saved that is not.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "audio/ffmpeg.h"
#include "audio/recording/recording_saver.h"
#include "shell/dispatch_harness.h"
#include "support/file_bytes.h"
#include "support/regex.h"
#include "support/small_filesystem.h"
#include "support/temp_dir.h"

namespace quorvel::audio::full_disk {
namespace {
namespace fs = std::filesystem;

constexpr std::uint32_t kRate = kRecordingSampleRate;
constexpr double kFrameSeconds = double(kAacFrameSamples) / kRate;
constexpr std::size_t kWindow = kRate / 10;  // 100 ms, as the mix hands them on

// The stages, by what has happened to the disk when the saver meets it.
enum class Stage { FirstCheckpoint, BetweenCheckpoints, FinalCheckpoint, Merge };
// Where the fallback folder is.
enum class Fallback { OtherDisk, SameDisk };

struct FullDiskRecording {
  explicit FullDiskRecording(Fallback fallback) : disk(1 << 20, "full-recordings") {
    if (!disk.mounted()) return;
    RecordingSaverSettings settings;
    settings.finalize_pause = std::chrono::milliseconds(0);
    settings.checkpoints.checkpoint_seconds = 1;
    settings.recordings_folder = [root = disk.path()] { return root / "brannoc-recordings"; };
    unsaved = (fallback == Fallback::SameDisk ? disk.path() : data.path()) / "unsaved-recordings";
    settings.unsaved_audio_folder = [at = unsaved] { return at; };
    saver = create_recording_saver(std::move(settings));
    saver->set_meeting_name("Sync");
  }
  // `seconds` of a tone in 100 ms windows, as the accumulation task feeds
  // the writer: a failed checkpoint is the task's to log, not a stop.
  void feed(double seconds) {
    auto slot = saver->incremental_saver();
    const auto windows = static_cast<std::size_t>(std::lround(seconds * 10));
    for (std::size_t w = 0; w < windows; ++w) {
      std::vector<float> data(kWindow);
      for (std::size_t i = 0; i < kWindow; ++i)
        data[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * double(fed + i) / kRate));
      fed += kWindow;
      std::lock_guard lock(slot->mutex);
      (void)slot->saver.add_audio_chunk(std::move(data));
    }
  }
  double fed_seconds() const { return double(fed) / kRate; }
  std::uint32_t checkpoints() {
    auto slot = saver->incremental_saver();
    std::lock_guard lock(slot->mutex);
    return slot->saver.checkpoint_count();
  }

  quorvel::testing::SmallFilesystem disk;
  quorvel::testing::TempDir data{"full-disk-data"};
  fs::path unsaved;
  shell::testing::DispatchHarness harness;
  std::unique_ptr<RecordingSaver> saver;
  std::size_t fed = 0;
};

// Seconds a player gets from every checkpoint file in `folder`.
double checkpoint_files_seconds(const fs::path& folder) {
  double seconds = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with("audio_chunk_") || !name.ends_with(".mp4")) continue;
    const double decoded = testing::decoded_seconds(it->path());
    EXPECT_GE(decoded, 0) << it->path() << " does not play";
    seconds += decoded;
  }
  return seconds;
}

// What the stop's error says of the audio, checked against the files: every
// second fed is in a playable file it names, or it says that it is not.
void expect_every_second_accounted_for(const std::string& error, const fs::path& meeting, double fed) {
  EXPECT_TRUE(error.starts_with("The audio could not be saved in " + meeting.native() + " (")) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  std::smatch m;
  if (std::regex_search(error, m, std::regex("; it was saved to (\\S+)$"))) {
    const double seconds = testing::decoded_seconds(m[1].str());
    EXPECT_GE(seconds, fed - 1e-6) << error;
    EXPECT_LT(seconds, fed + kFrameSeconds) << error;
    return;
  }
  EXPECT_EQ(error.find("saved to"), std::string::npos) << error;
  EXPECT_NE(error.find("), nor in one file elsewhere"), std::string::npos) << error;
  double accounted = 0;
  if (std::regex_search(error, m, std::regex("; ([0-9.]+) s of it are in the checkpoint files of (\\S+?)(;|$)"))) {
    const double stated = std::stod(m[1].str());
    EXPECT_EQ(m[2].str(), (meeting / ".checkpoints").native());
    // Each checkpoint but the last is whole frames; a player adds at most
    // one frame of padding to the last.
    const double found = checkpoint_files_seconds(m[2].str());
    EXPECT_GE(found, stated - 0.01) << error;
    EXPECT_LT(found, stated + kFrameSeconds + 0.01) << error;
    accounted += stated;
  }
  if (std::regex_search(error, m, std::regex("; (?:the last|its) ([0-9.]+) s (.*)$"))) {
    const double stated = std::stod(m[1].str());
    const std::string where = m[2].str();
    std::smatch place;
    if (std::regex_match(where, place, std::regex("are in (\\S+)"))) {
      const double found = testing::decoded_seconds(place[1].str());
      EXPECT_GE(found, stated - 0.01) << error;
      EXPECT_LT(found, stated + kFrameSeconds + 0.01) << error;
    } else if (std::regex_match(where, place,
                                std::regex("are in no playable file, only as raw samples .* in (\\S+)"))) {
      EXPECT_NEAR(double(fs::file_size(place[1].str())) / sizeof(float) / kRate, stated, 0.01) << error;
    } else {
      EXPECT_EQ(where, "could not be kept anywhere") << error;
    }
    accounted += stated;
  }
  // Nothing fed is left out of the account.
  EXPECT_NEAR(accounted, fed, 0.02) << error;
}

TEST(RecordingSaverFullDisk, EverySecondIsInAFileTheStopNamesOrTheStopSaysItIsNot) {
  struct Case {
    const char* what;
    Stage stage;
    Fallback fallback;
  };
  const Case cases[] = {
      {"full at the first checkpoint", Stage::FirstCheckpoint, Fallback::OtherDisk},
      {"full between checkpoints", Stage::BetweenCheckpoints, Fallback::OtherDisk},
      {"full at the final checkpoint", Stage::FinalCheckpoint, Fallback::OtherDisk},
      {"full at the merge", Stage::Merge, Fallback::OtherDisk},
      {"full at the first checkpoint, the fallback on the same disk", Stage::FirstCheckpoint, Fallback::SameDisk},
      {"full between checkpoints, the fallback on the same disk", Stage::BetweenCheckpoints, Fallback::SameDisk},
      {"full at the final checkpoint, the fallback on the same disk", Stage::FinalCheckpoint, Fallback::SameDisk},
      {"full at the merge, the fallback on the same disk", Stage::Merge, Fallback::SameDisk},
  };
  auto real = find_ffmpeg_executable();
  ASSERT_TRUE(real) << "ffmpeg is needed";
  audio::testing::set_cached_ffmpeg_path(real);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FullDiskRecording r(c.fallback);
    if (!r.disk.mounted()) GTEST_SKIP() << r.disk.error();
    ASSERT_TRUE(r.saver->initialize_meeting_folder(true));
    const fs::path meeting = *r.saver->meeting_folder();
    switch (c.stage) {
      case Stage::FirstCheckpoint:
        ASSERT_TRUE(r.disk.fill_leaving(0));
        r.feed(2.5);
        EXPECT_EQ(r.checkpoints(), 0u);
        break;
      case Stage::BetweenCheckpoints:
        r.feed(1.2);
        ASSERT_EQ(r.checkpoints(), 1u);
        ASSERT_TRUE(r.disk.fill_leaving(0));
        r.feed(1.3);
        EXPECT_EQ(r.checkpoints(), 1u);
        break;
      case Stage::FinalCheckpoint:
        r.feed(2.5);
        ASSERT_EQ(r.checkpoints(), 2u);
        ASSERT_TRUE(r.disk.fill_leaving(0));
        break;
      case Stage::Merge:
        r.feed(2.5);
        ASSERT_EQ(r.checkpoints(), 2u);
        // Room for the last checkpoint (about 15 KB), not for the merged
        // file (about 65 KB).
        ASSERT_TRUE(r.disk.fill_leaving(32 << 10));
        break;
    }
    auto saved = r.saver->stop_and_save(r.harness.handle(), r.fed_seconds());
    ASSERT_FALSE(saved) << "the stop claims " << saved->value_or("nothing");
    EXPECT_TRUE(r.saver->audio_not_saved());
    expect_every_second_accounted_for(saved.error(), meeting, r.fed_seconds());
    // Where the stop says the meeting's audio is: the fallback only when it
    // holds all of it.
    const bool whole = saved.error().find("; it was saved to ") != std::string::npos;
    EXPECT_EQ(r.saver->audio_folder() != r.saver->meeting_folder(), whole);
    if (c.fallback == Fallback::OtherDisk) {
      EXPECT_TRUE(whole) << saved.error();
    }
    EXPECT_FALSE(fs::exists(meeting / "audio.mp4"));
    EXPECT_FALSE(fs::exists(meeting / "audio.mp4.part"));
  }
}

// With room again, nothing of a failed checkpoint is missing: the next one
// holds it, and the merged file holds every second.
TEST(RecordingSaverFullDisk, RoomAgainAfterFailedCheckpointsLosesNothing) {
  auto real = find_ffmpeg_executable();
  ASSERT_TRUE(real) << "ffmpeg is needed";
  audio::testing::set_cached_ffmpeg_path(real);
  FullDiskRecording r(Fallback::OtherDisk);
  if (!r.disk.mounted()) GTEST_SKIP() << r.disk.error();
  ASSERT_TRUE(r.saver->initialize_meeting_folder(true));
  r.feed(1.2);
  ASSERT_TRUE(r.disk.fill_leaving(0));
  r.feed(2.0);
  EXPECT_EQ(r.checkpoints(), 1u);
  r.disk.empty_filler();
  r.feed(1.0);
  EXPECT_EQ(r.checkpoints(), 2u);
  auto saved = r.saver->stop_and_save(r.harness.handle(), r.fed_seconds());
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(*saved);
  const double seconds = testing::decoded_seconds(**saved);
  EXPECT_GE(seconds, r.fed_seconds() - 1e-6);
  EXPECT_LT(seconds, r.fed_seconds() + kFrameSeconds);
}

}  // namespace
}  // namespace quorvel::audio::full_disk
