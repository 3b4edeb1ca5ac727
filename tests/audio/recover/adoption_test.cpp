/*
 * Checks how an interrupted recording becomes a stored meeting, using real checkpoint files and a
 * database. A test builds a folder of checkpoints, passes it to adoption with an id, a title and a
 * start time, and then compares the returned result, the meetings row and the folder's
 * metadata.json. Audio is recovered before the row is written, so a refusal can still leave a
 * merged file behind, while the table stays as it was. The last test covers the lighter question
 * of whether a folder holds anything worth recovering.
 */
#include "audio/recover/adoption.h"

#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "audio/recording/incremental_saver.h"
#include "audio/incremental_saver/audio_recovery.h"
#include "database/models.h"
#include "json/json.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "vorlis_sync/sync_fixture.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using quorvel::audio::testing::add_checkpoint_sequence;
using quorvel::audio::testing::audio_fixture;
using quorvel::audio::testing::RealFfmpegAfter;

constexpr const char* kId = "meeting-3f2a_interrupted";

class Adoption : public vorlis_sync::testing::SyncFixture {
 protected:
  // The body runs after the members are built, so restore_ already exists when the cached path is
  // changed.
  Adoption() { audio::testing::set_cached_ffmpeg_path(find_ffmpeg_executable()); }

  // The default of two checkpoints carries the first test's expected values: a chunk_count of 2
  // and 60.0 seconds, 30 for each.
  fs::path meeting(const std::string& name, int checkpoints = 2) {
    fs::path folder = recordings() / name;
    fs::create_directories(folder);
    add_checkpoint_sequence(folder, checkpoints);
    return folder;
  }
  // The default start time is 2026-01-05T10:00:00 UTC in milliseconds, and the default title is
  // what the stored row is compared with when a test passes none.
  Result<AdoptMeetingResult> adopt(const std::string& id, const fs::path& folder, const std::string& title = "Standup",
                                   std::int64_t started_at_ms = 1767607200000) {
    return adopt_interrupted_meeting(handle(), paths_, pool(), {id, title, folder.native(), started_at_ms});
  }
  std::string rows() { return query("SELECT CAST(COUNT(*) AS TEXT) FROM meetings"); }

  RealFfmpegAfter restore_;
};

TEST_F(Adoption, AdoptsOnceThenFindsItDone) {
  const fs::path folder = meeting("Standup_2026-01-05_10-00");
  std::ofstream(folder / "metadata.json") << R"({"status":"recording","meeting_name":"Standup","zeta":1})";
  // Id and title are padded with spaces to show that both are trimmed before they are stored. The
  // 123 at the end of the start time must come back as .123 in created_at.
  auto first = adopt(std::string("  ") + kId + " ", folder, "  Weekly sync ", 1767607200123);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->meeting_id, kId);
  EXPECT_TRUE(first->created);
  // The status is compared as whole JSON text, so key order and the form 60.0 count too. The path
  // in it is the canonical one, not the path that was passed in.
  EXPECT_EQ(write_recovery_status(first->audio_recovery_status),
            R"({"status":"success","chunk_count":2,"estimated_duration_seconds":60.0,"audio_file_path":")" +
                (fs::canonical(folder) / "audio.mp4").native() +
                R"(","message":"Successfully recovered 2 audio chunks"})");
  const std::string id_sql = std::string("SELECT {} FROM meetings WHERE id = '") + kId + "'";
  // The column name fills the {} in id_sql. That string is built at run time, so fmt::runtime is
  // needed to skip the compile-time format check.
  auto column = [&](const char* name) { return query(quorvel::format(fmt::runtime(id_sql), name)); };
  EXPECT_EQ(column("title"), "Weekly sync");
  EXPECT_EQ(column("created_at"), "2026-01-05T10:00:00.123+00:00");
  EXPECT_EQ(column("folder_path"), fs::canonical(folder).native());

  auto metadata = json::parse(quorvel::testing::read_bytes(folder / "metadata.json"));
  ASSERT_TRUE(metadata);
  const auto& object = metadata->as_object();
  EXPECT_EQ(object.find("meeting_id")->as_string(), kId);
  EXPECT_EQ(object.find("status")->as_string(), "completed");
  EXPECT_EQ(object.find("duration_seconds")->as_f64(), 60.0);
  EXPECT_EQ(object.find("meeting_name")->as_string(), "Standup");
  const std::string text = quorvel::testing::read_bytes(folder / "metadata.json");
  // Positions in the raw text show the order in which the keys were written: completed_at before
  // duration_seconds, and status before the unknown key zeta, which is kept.
  EXPECT_LT(text.find("\"completed_at\""), text.find("\"duration_seconds\""));
  EXPECT_LT(text.find("\"status\""), text.find("\"zeta\""));

  // The same id and folder again is a success, not an error. It reports created as false, merges
  // nothing, since audio.mp4 is there already, and ignores the new title.
  auto second = adopt(kId, folder, "Other title");
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->audio_recovery_status.message, "Recovered audio file already exists");
  EXPECT_EQ(second->audio_recovery_status.chunk_count, 0u);
  EXPECT_EQ(column("title"), "Weekly sync");
  EXPECT_EQ(rows(), "1");
  // The estimate is 0 now: the duration stays as the first call wrote it.
  auto again = json::parse(quorvel::testing::read_bytes(folder / "metadata.json"));
  EXPECT_EQ(again->as_object().find("duration_seconds")->as_f64(), 60.0);
}

TEST_F(Adoption, RefusalsWriteNoRow) {
  quorvel::testing::TempDir outside("adopt-outside");
  const fs::path far = outside / "Elsewhere";
  // These checkpoints are good ones, so the folder's place outside recordings() is the only ground
  // for refusing it.
  add_checkpoint_sequence(far, 2);
  std::ofstream(recordings() / "a-file") << "x";
  const fs::path empty = recordings() / "Empty";
  fs::create_directories(empty);
  const fs::path gap = recordings() / "Gap";
  add_checkpoint_sequence(gap, 2);
  // The rename has to come first, as it frees the name audio_chunk_001.mp4 for the copy.
  // Afterwards 001 and 003 exist and 002 is the gap that the error names.
  fs::rename(gap / ".checkpoints" / "audio_chunk_001.mp4", gap / ".checkpoints" / "audio_chunk_003.mp4");
  fs::copy_file(audio_fixture("tone.m4a"), gap / ".checkpoints" / "audio_chunk_001.mp4");
  const fs::path ok = meeting("Ok");

  const std::string bad_id = "Invalid interrupted meeting ID";
  const std::string gone = "The interrupted meeting's recording folder no longer exists.";
  struct Case {
    std::string id;
    fs::path folder;
    std::string error;
  };
  // The bad ids are paired with a folder that could be adopted, so the id alone decides. The
  // prefix has 8 bytes, so 121 more make 129, one over the limit.
  const Case cases[] = {
      {"meeting-\xc3\xa9t\xc3\xa9", ok, bad_id},
      {"Meeting-abc", ok, bad_id},
      {"meeting-a b", ok, bad_id},
      {"meeting-" + std::string(121, 'x'), ok, bad_id},
      {"", ok, bad_id},
      {kId, recordings() / "a-file", gone},
      {kId, recordings() / "missing", gone},
      {kId, empty, "No audio checkpoints found"},
      {kId, gap, "Audio checkpoints are incomplete: expected audio_chunk_002.mp4, found audio_chunk_003.mp4"},
      {kId, far, kOutsideRecordingsFolderError},
  };
  for (const auto& c : cases) {
    auto result = adopt(c.id, c.folder);
    ASSERT_FALSE(result) << c.id << " " << c.folder;
    EXPECT_EQ(result.error(), c.error) << c.id << " " << c.folder;
  }
  EXPECT_EQ(rows(), "0");
  // The refusal comes before any merging: no audio file appears in a folder outside the
  // recordings.
  EXPECT_FALSE(fs::exists(far / "audio.mp4"));
  EXPECT_TRUE(logged(logs_, "outside the recordings folder"));

  // The shortest id, 8 bytes, and the longest, 128.
  int n = 0;
  for (const std::string& id : {std::string("meeting-"), "meeting-" + std::string(120, 'x')}) {
    // The first folder has been through five refused ids and must still be adoptable. The second
    // id gets a folder of its own.
    auto accepted = adopt(id, n++ == 0 ? ok : meeting("Ok2"));
    ASSERT_TRUE(accepted) << id << ": " << accepted.error();
  }
}

TEST_F(Adoption, AnotherFolderUnderAStoredIdLeavesTheRowUnchanged) {
  const fs::path first = meeting("First");
  const fs::path second = meeting("Second");
  ASSERT_TRUE(adopt(kId, first));
  auto refused = adopt(kId, second, "Second title");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The interrupted meeting ID is already linked to different audio.");
  // Folder and title are joined into one string, so a change to either one fails the comparison.
  EXPECT_EQ(query(std::string("SELECT folder_path || '|' || title FROM meetings WHERE id = '") + kId + "'"),
            fs::canonical(first).native() + "|Standup");
  EXPECT_EQ(rows(), "1");
  // The second folder's audio was recovered all the same.
  EXPECT_TRUE(fs::exists(second / "audio.mp4"));
  EXPECT_TRUE(fs::exists(second / ".audio-recovery-complete"));
}

TEST_F(Adoption, TitleAndStartTimes) {
  struct Case {
    std::string title;
    std::int64_t started_at_ms;
    std::string stored_title;
    std::string created_at;  // empty: about now
  };
  // A blank title falls back to the id, which the empty stored_title stands for. A start of -1 is
  // the last millisecond before 1970 and is stored as given, while the largest 64-bit value cannot
  // be a date and gives way to the current time.
  const Case cases[] = {
      {"   ", 1767607200000, "", "2026-01-05T10:00:00+00:00"},
      {"Sync", 1767607200001, "Sync", "2026-01-05T10:00:00.001+00:00"},
      {"Sync", -1, "Sync", "1969-12-31T23:59:59.999+00:00"},
      {"Sync", std::numeric_limits<std::int64_t>::max(), "Sync", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "meeting-t" + std::to_string(n++);
    const auto before = database::DateTimeUtc::now();
    // n has already gone up by one here, so id meeting-t0 goes with folder T1. Each case has its
    // own id and folder, or the link to earlier audio would refuse it.
    auto result = adopt(id, meeting("T" + std::to_string(n)), c.title, c.started_at_ms);
    ASSERT_TRUE(result) << result.error();
    const std::string where = " FROM meetings WHERE id = '" + id + "'";
    EXPECT_EQ(query("SELECT title" + where), c.stored_title.empty() ? id : c.stored_title);
    const std::string created = query("SELECT created_at" + where);
    if (!c.created_at.empty()) {
      EXPECT_EQ(created, c.created_at);
    } else {
      auto parsed = database::DateTimeUtc::parse(created);
      ASSERT_TRUE(parsed) << created;
      // The earlier clock reading is cut to whole seconds, 10:00:00.900 to 10:00:00, so a stored
      // time with less precision does not count as too early.
      EXPECT_GE(*parsed, database::DateTimeUtc::from_unix(before.unix_seconds()).value()) << created;
    }
  }
}

TEST_F(Adoption, HasRecoverableAudio) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    bool expected;
  };
  // The files hold one letter or nothing, so the answer cannot depend on decoding them. Size
  // matters, as an empty audio.mp4 does not count, and so does the extension in either case, but a
  // checkpoint need not be named audio_chunk_.
  const Case cases[] = {
      {"audio", [](const fs::path& f) { std::ofstream(f / "audio.mp4") << "x"; }, true},
      {"zero-byte audio", [](const fs::path& f) { std::ofstream(f / "audio.mp4"); }, false},
      {"another audio file", [](const fs::path& f) { std::ofstream(f / "take.WAV") << "x"; }, true},
      {"only x.mp4 in checkpoints",
       [](const fs::path& f) {
         fs::create_directories(f / ".checkpoints");
         std::ofstream(f / ".checkpoints" / "x.mp4") << "x";
       },
       true},
      {"nothing", [](const fs::path&) {}, false},
  };
  for (const auto& c : cases) {
    const fs::path folder = recordings() / c.name;
    fs::create_directories(folder);
    c.setup(folder);
    // The spaces around the path must be trimmed, or the folder would not be found.
    auto has = has_recoverable_audio(" " + folder.native() + " ");
    ASSERT_TRUE(has) << has.error();
    EXPECT_EQ(*has, c.expected) << c.name;
  }
  // A missing folder is a plain false, not an error. The comparison holds only if the result
  // carries a value.
  EXPECT_EQ(has_recoverable_audio((recordings() / "missing").native()), false);
}

}  // namespace
}  // namespace quorvel::audio
