/*
 * Turns meeting names into folder names, creates the folders and saves their two JSON files, then
 * compares the returned values and what is on disk with exact expectations. The tests that touch
 * the disk each make their own TempDir and share only kStart, whose fixed time makes the folder
 * names predictable. Failures are provoked by putting an entry of the wrong kind at a path that a
 * step needs. The transcripts carry the time of writing, so their text goes through
 * with_fixed_update_time before it is compared.
 */
#include "audio/recording/meeting_folder.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "database/models.h"
#include "support/regex.h"
#include "support/temp_dir.h"
#include "support/file_bytes.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::read_bytes;

// 09:15:42 UTC on 4 March 2025.
const auto kStart = std::chrono::system_clock::from_time_t(1741079742);

// Characters are replaced before the ends are trimmed: the newline of "Retro\n" is white space,
// yet it comes out as an underscore instead of vanishing, while plain spaces around "Standup" go.
TEST(MeetingFolderNameTest, SanitisedNames) {
  struct Case {
    std::string name;
    std::string folder_prefix;
  };
  // Some literals are split in two because a hex escape takes in every hex digit after it: without
  // the split, the "E" of "Em space" or the "f" of "fdp" would become part of the byte before it.
  const Case cases[] = {
      {"Weekly sync", "Weekly sync"},
      {"Q3: plan/review?", "Q3_ plan_review_"},
      {"a\"b*c<d>e\\f|g", "a_b_c_d_e_f_g"},
      {"   ", ""},
      {"  Standup  ", "Standup"},
      {"Retro\n", "Retro_"},
      {"\tTab", "_Tab"},
      {"Caf\xc3\xa9 \xc2\x85 1.2", "Caf\xc3\xa9 _ 1.2"},  // U+0085 is a control character
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"\xe2\x80\x83" "Em space\xe3\x80\x80", "Em space"},  // Unicode white space is trimmed
      // Format characters (Cf) as controls: right-to-left override, zero width
      // space, byte order mark, soft hyphen, a tag character; the letters beside them stay.
      {"Invoice \xe2\x80\xae" "fdp.exe", "Invoice _fdp.exe"},
      {"a\xe2\x80\x8b" "b\xef\xbb\xbf" "c\xc2\xad" "d\xf3\xa0\x80\x81", "a_b_c_d_"},
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe6\x97\xa5\xe6\x9c\xac", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe6\x97\xa5\xe6\x9c\xac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_meeting_folder_name(c.name), c.folder_prefix) << c.name;
  }
  // The plain file name variant replaces the same colon but keeps the spaces at both ends.
  EXPECT_EQ(sanitize_file_name("  a:b  "), "  a_b  ");
}

TEST(MeetingFolderNameTest, LongNamesAreCutOnCharacterBoundary) {
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";  // 2 bytes each
  // The limit counts bytes, not characters: 600 bytes are cut to 200, which is exactly 100 whole
  // accents.
  std::string cut = sanitize_meeting_folder_name(accents);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_EQ(cut, accents.substr(0, 200));
  std::string mixed = "a" + accents;  // the 200-byte limit falls inside a character
  // After the "a", 199 bytes are left, which is 99 accents and half of another. The half is
  // dropped, so the result is 199 bytes long and still valid UTF-8.
  EXPECT_EQ(sanitize_meeting_folder_name(mixed), "a" + accents.substr(0, 198));
  EXPECT_EQ(sanitize_meeting_folder_name(std::string(300, 'x')), std::string(200, 'x'));
}

TEST(CreateMeetingFolderTest, NamesChecksAndClashes) {
  quorvel::testing::TempDir base;
  fs::path recordings = base.path() / "brannoc-recordings";  // created with the folder
  auto first = create_meeting_folder(recordings, "Q3: plan/review?", true, kStart);
  ASSERT_TRUE(first) << first.error();
  // The double underscore is the replaced question mark followed by the separator before the time.
  EXPECT_EQ(*first, recordings / "Q3_ plan_review__2025-03-04_09-15");
  EXPECT_TRUE(fs::is_directory(*first / ".checkpoints"));

  // Same name, same minute: a folder of its own rather than the first one's.
  auto second = create_meeting_folder(recordings, "Q3: plan/review?", false, kStart + std::chrono::seconds(10));
  // The clash is decided by the finished name, which holds no seconds: 09:15:52 and 09:15:42 both
  // give 09-15, so the suffix counts on from _2 to _3.
  auto third = create_meeting_folder(recordings, "Q3: plan/review?", false, kStart);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(*second, recordings / "Q3_ plan_review__2025-03-04_09-15_2");
  EXPECT_EQ(*third, recordings / "Q3_ plan_review__2025-03-04_09-15_3");
  EXPECT_FALSE(fs::exists(*second / ".checkpoints"));

  auto blank = create_meeting_folder(recordings, "  ", false, kStart);
  ASSERT_TRUE(blank);
  // A blank name leaves nothing before the separator, but the separator stays.
  EXPECT_EQ(blank->filename(), "_2025-03-04_09-15");

  std::string long_name(300, 'n');
  auto longest = create_meeting_folder(recordings, long_name, true, kStart);
  ASSERT_TRUE(longest) << longest.error();
  // The cut applies to the name alone, and the time is added whole after it: 200 + 1 + 16 = 217
  // bytes, within the 255 that common Linux file systems allow for one name.
  EXPECT_EQ(longest->filename(), std::string(200, 'n') + "_2025-03-04_09-15");
}

TEST(CreateMeetingFolderTest, FileInTheBasesPlaceFails) {
  quorvel::testing::TempDir base;
  std::ofstream(base / "taken") << "x";
  auto folder = create_meeting_folder(base / "taken", "Sync", false, kStart);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("os error"), std::string::npos) << folder.error();
}

// last_updated replaced by a fixed text once it is checked to be RFC 3339.
std::string with_fixed_update_time(std::string text) {
  std::smatch m;
  std::regex stamp(R"re("last_updated": "([^"]+)")re");
  EXPECT_TRUE(std::regex_search(text, m, stamp)) << text;
  // The expectation above does not end the function, and m[1] would hold no stamp after a failed
  // search.
  if (m.empty()) return text;
  EXPECT_TRUE(database::DateTimeUtc::parse(m[1].str())) << m[1];
  EXPECT_NE(m[1].str().find("+00:00"), std::string::npos);
  return std::regex_replace(text, stamp, R"("last_updated": "T")");
}

// Keys come out in alphabetical order, segments in the order given with sequence_id counted from
// 0, and absent optional values as null rather than left out.
TEST(WriteTranscriptsJsonTest, ImportFormIsSortedAndPretty) {
  quorvel::testing::TempDir folder;
  std::vector<api::TranscriptSegment> segments = {
      {"s-1", "Hello", "00:00:01", 1.0, 2.5, 1.5, "Speaker 1"},
      {"s-2", "Bye", "00:00:03", std::nullopt, 4.0, std::nullopt, std::nullopt},
  };
  ASSERT_TRUE(write_transcripts_json(folder.path(), segments));
  EXPECT_FALSE(fs::exists(folder / ".transcripts.json.tmp"));
  EXPECT_EQ(with_fixed_update_time(read_bytes(folder / "transcripts.json")), R"({
  "last_updated": "T",
  "segments": [
    {
      "audio_end_time": 2.5,
      "audio_start_time": 1.0,
      "duration": 1.5,
      "id": "s-1",
      "sequence_id": 0,
      "speaker": "Speaker 1",
      "text": "Hello",
      "timestamp": "00:00:01"
    },
    {
      "audio_end_time": 4.0,
      "audio_start_time": null,
      "duration": null,
      "id": "s-2",
      "sequence_id": 1,
      "speaker": null,
      "text": "Bye",
      "timestamp": "00:00:03"
    }
  ],
  "total_segments": 2,
  "version": "1.0"
})");
}

TEST(WriteTranscriptsJsonTest, FailedStepIsTheSystemError) {
  quorvel::testing::TempDir folder;
  // A directory at the temporary name makes the save fail before the target is touched.
  fs::create_directory(folder / ".transcripts.json.tmp");
  auto written = write_transcripts_json(folder.path(), {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");

  // The first obstacle has to go, or the second save would stop there again and never reach the
  // target.
  fs::remove(folder / ".transcripts.json.tmp");
  fs::create_directories(folder / "transcripts.json" / "inside");
  written = write_transcripts_json(folder.path(), {});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("os error"), std::string::npos) << written.error();
}

TEST(WriteMetadataJsonTest, WritesThroughTemporaryFile) {
  quorvel::testing::TempDir folder;
  RecordingMetadata metadata;
  metadata.created_at = "2025-03-04T09:15:42+00:00";
  metadata.status = "recording";
  std::ofstream(folder / "metadata.json") << "old";
  ASSERT_TRUE(write_metadata_json(folder.path(), metadata));
  // The overload without a folder only returns the text, so equality shows that nothing of "old"
  // is left.
  EXPECT_EQ(read_bytes(folder / "metadata.json"), write_metadata_json(metadata));
  EXPECT_FALSE(fs::exists(folder / ".metadata.json.tmp"));

  // What is no file at the temporary name fails the write and stays. A
  // named pipe would have held a blocking open, with the process-wide
  // metadata lock taken, until some reader came.
  const fs::path temp = folder / ".metadata.json.tmp";
  // The obstacles are functions because both use the same path: each is made just before its turn.
  // A failed ASSERT inside one leaves only the lambda, not the test.
  const std::pair<std::function<void()>, std::string> in_the_way[] = {
      {[&] { fs::create_directory(temp); }, "Is a directory (os error 21)"},
      {[&] { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); }, "not a regular file (a named pipe)"},
  };
  for (const auto& [make, error] : in_the_way) {
    make();
    auto failed = write_metadata_json(folder.path(), metadata);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), error);
    // The file from the successful save above must survive each failed one unchanged.
    EXPECT_EQ(read_bytes(folder / "metadata.json"), write_metadata_json(metadata));
    EXPECT_TRUE(fs::exists(fs::symlink_status(temp)));
    // Frees the temporary name for the next obstacle and, after the last, for the save below.
    fs::remove(temp);
  }

  // A named pipe in the file's own place is not read for keys to keep.
  fs::remove(folder / "metadata.json");
  ASSERT_EQ(::mkfifo((folder / "metadata.json").c_str(), 0600), 0);
  ASSERT_TRUE(write_metadata_json(folder.path(), metadata));
  // The save has replaced the pipe with a regular file, which is why it can be read back here.
  EXPECT_EQ(read_bytes(folder / "metadata.json"), write_metadata_json(metadata));
}

}  // namespace
}  // namespace quorvel::audio
