/*
 * Checks how language spellings become canonical codes, and how one key of a meeting folder's
 * metadata.json is read and written without disturbing the rest. The fixture gives each test a
 * temporary folder; its helpers put raw bytes there, go through the real read and write functions,
 * and list what the folder holds afterwards. Many checks compare exact file bytes. The last test
 * runs the recording saver and two language writers on one file at once.
 */
#include "summary/language.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "audio/recording/meeting_folder.h"
#include "json/json.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace quorvel::summary {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::read_bytes;

TEST(NormalizeSummaryLanguage, CanonicalCodesAndErrors) {
  // The region is dropped except for zh-tw: pt_BR gives pt and zh-CN gives zh, but zh_tw stays
  // zh-tw. Case and the underscore do not matter, and the spaces trimmed include the non-ASCII
  // U+00A0 and U+3000.
  const std::pair<std::string, std::string> ok[] = {
      {"pt_BR", "pt"}, {"ZH-TW", "zh-tw"}, {"zh_tw", "zh-tw"}, {"zh-CN", "zh"},
      {"EN-us", "en"}, {" fr\n", "fr"},    {"\u00a0de\u3000", "de"}, {"bn", "bn"},
  };
  for (const auto& [value, code] : ok) EXPECT_EQ(normalize_summary_language(value), code) << value;
  // An unsupported value is quoted as given, with its spaces, while a blank one is reported as the
  // word empty.
  const std::pair<std::string, std::string> refused[] = {
      {"xx", "Unsupported summary language: xx"},
      {" xx ", "Unsupported summary language:  xx "},
      {"english", "Unsupported summary language: english"},
      {"", "Unsupported summary language: empty"},
      {" \t ", "Unsupported summary language: empty"},
  };
  for (const auto& [value, error] : refused) {
    EXPECT_EQ(normalize_summary_language(value), Result<std::string>(Err(error))) << value;
  }
}

class MeetingMetadataTest : public ::testing::Test {
 protected:
  fs::path metadata() const { return dir_ / "metadata.json"; }
  // The stream is a temporary, so it is flushed and closed by the end of the statement and the
  // next call sees all the bytes.
  void put(const std::string& bytes) { std::ofstream(metadata(), std::ios::binary) << bytes; }
  // Directory order is unspecified, hence the sort. Hidden names are listed too, so a leftover
  // temporary file would show up.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  MetadataResult<std::optional<std::string>> read(const std::string& key = "summary_language") {
    return read_meeting_metadata_value(dir_.path(), key);
  }
  // The code read, "none", or "error: " and the message.
  std::string code(const std::string& key = "summary_language") {
    auto value = read(key);
    if (!value) return "error: " + value.error().message;
    return value->value_or("none");
  }
  MetadataResult<void> write(const std::optional<std::string>& value, const std::string& key = "summary_language") {
    return write_meeting_metadata_value(dir_.path(), key, value);
  }

  quorvel::testing::TempDir dir_{"meeting-metadata"};
};

TEST_F(MeetingMetadataTest, WithoutAFileReadGivesNothingAndWriteCreatesIt) {
  EXPECT_EQ(code(), "none");
  ASSERT_TRUE(write("fr"));
  EXPECT_EQ(read_bytes(metadata()), "{\n  \"summary_language\": \"fr\"\n}");
  EXPECT_EQ(code(), "fr");
  EXPECT_EQ(entries(), std::vector<std::string>{"metadata.json"});  // no temporary file left

  // No value means the key is removed. The file itself stays, or is created, as an empty object.
  ASSERT_TRUE(write(std::nullopt));
  EXPECT_EQ(read_bytes(metadata()), "{}");
  fs::remove(metadata());
  ASSERT_TRUE(write(std::nullopt));
  EXPECT_EQ(read_bytes(metadata()), "{}");
}

TEST_F(MeetingMetadataTest, ASaverWrittenFileKeepsEveryValueWithItsKeysSorted) {
  audio::RecordingMetadata saved;
  saved.meeting_name = "Weekly sync";
  saved.created_at = "2026-12-15T10:00:00.000000+00:00";
  saved.completed_at = "2026-12-15T11:00:00.000000+00:00";
  saved.duration_seconds = 3599.25;
  saved.devices.microphone = "Built-in Microphone";
  saved.audio_file = "audio.mp4";
  saved.status = "completed";
  ASSERT_TRUE(audio::write_metadata_json(dir_.path(), saved));
  const json::Value before = *json::parse(read_bytes(metadata()));

  ASSERT_TRUE(write("pt_BR"));
  const std::string after = read_bytes(metadata());
  json::Value expected = before;
  // write() stores the canonical code, so pt_BR is expected as pt.
  expected.as_object().insert_or_assign("summary_language", "pt");
  EXPECT_EQ(after, json::to_pretty_text(expected));
  EXPECT_EQ(*json::parse(after), expected);
  EXPECT_LT(after.find("\"audio_file\""), after.find("\"completed_at\""));
  EXPECT_LT(after.find("\"status\""), after.find("\"summary_language\""));
  EXPECT_LT(after.find("\"summary_language\""), after.find("\"transcript_file\""));
}

TEST_F(MeetingMetadataTest, NumbersKeepTheirValues) {
  // 18446744073709551615 is the largest unsigned 64-bit integer, which a double would round, so
  // integers must not pass through one. 1e300 comes back as 1e+300, the same number spelled
  // differently. Keys are sorted inside nested objects as well.
  put(R"({"z": 1e300, "a": -3, "m": 48000, "f": 0.1, "g": 18446744073709551615, "nested": {"b": 1, "a": [2.5]}})");
  ASSERT_TRUE(write("de", "detected_summary_language"));
  EXPECT_EQ(read_bytes(metadata()),
            "{\n  \"a\": -3,\n  \"detected_summary_language\": \"de\",\n  \"f\": 0.1,\n"
            "  \"g\": 18446744073709551615,\n  \"m\": 48000,\n  \"nested\": {\n    \"a\": [\n      2.5\n    ],\n"
            "    \"b\": 1\n  },\n  \"z\": 1e+300\n}");
}

TEST_F(MeetingMetadataTest, StoredValuesThatAreNoCode) {
  // A wrong type, null, blank text, a missing key and even a root that is no object all read as
  // nothing stored, not as an error. A usable value is normalized on reading too.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"summary_language": 3})", std::nullopt},
      {R"({"summary_language": null})", std::nullopt},
      {R"({"summary_language": "  "})", std::nullopt},
      {R"({"other": "fr"})", std::nullopt},
      {R"([1, 2])", std::nullopt},
      {R"({"summary_language": " zh_TW "})", "zh-tw"},
  };
  for (const auto& [text, code] : cases) {
    put(text);
    auto value = read();
    ASSERT_TRUE(value.has_value()) << text << ": " << value.error().text();
    EXPECT_EQ(*value, code) << text;
  }
  put(R"({"summary_language": " xx "})");
  // Here the message has the trimmed xx, although normalize_summary_language called directly keeps
  // the spaces.
  EXPECT_EQ(read().error(), (MetadataError{"Unsupported summary language: xx", std::nullopt}));
}

TEST_F(MeetingMetadataTest, FailuresLeaveTheFileAsItWas) {
  struct Case {
    std::string bytes;
    std::optional<std::string> value;
    std::string message;
    bool has_cause;
  };
  // Reading takes an array root as no code, but writing refuses it, having no object to put the
  // key in. The byte 0xff is never valid UTF-8 and counts as a failed read, not a failed parse. In
  // the last two cases the file is valid and the new value is refused.
  const Case cases[] = {
      {"[1]", "fr", "Failed to parse metadata.json: root value must be a JSON object", false},
      {"{\"a\":", "fr", "Failed to parse metadata.json", true},
      {"{\"a\": \"\xff\"}", "fr", "Failed to read " + metadata().string(), true},
      {"{\"summary_language\": \"de\"}", "  ", "Unsupported summary language: empty", false},
      {"{\"summary_language\": \"de\"}", "xx", "Unsupported summary language: xx", false},
  };
  for (const Case& c : cases) {
    put(c.bytes);
    auto written = write(c.value);
    ASSERT_FALSE(written.has_value()) << c.bytes;
    EXPECT_EQ(written.error().message, c.message);
    EXPECT_EQ(written.error().cause.has_value(), c.has_cause) << c.message;
    EXPECT_EQ(read_bytes(metadata()), c.bytes);
    EXPECT_EQ(entries(), std::vector<std::string>{"metadata.json"});
  }
  put("{\"a\":");
  EXPECT_EQ(read().error().message, "Failed to parse metadata.json");
}

TEST_F(MeetingMetadataTest, ARemovedFolderFailsAtTheTemporaryFile) {
  const fs::path gone = dir_ / "gone";
  // A missing metadata.json is no error, so the write gets as far as creating its temporary file,
  // and only there does the missing folder stop it.
  auto written = write_meeting_metadata_value(gone, "summary_language", "fr");
  ASSERT_FALSE(written.has_value());
  const std::string& message = written.error().message;
  EXPECT_TRUE(message.starts_with("Failed to write " + (gone / ".metadata.json.").string())) << message;
  EXPECT_TRUE(message.ends_with(".tmp")) << message;
  // ".metadata.json." + a hyphenated UUID v4 + ".tmp"
  EXPECT_EQ(message.size(), ("Failed to write " + (gone / ".metadata.json.").string()).size() + 36 + 4);
  EXPECT_TRUE(written.error().cause.has_value());
  EXPECT_FALSE(fs::exists(gone));
}

// What is no file, or no file of ours, is refused at once and left as it
// is: a named pipe is not waited for, a device is not read without end.
TEST_F(MeetingMetadataTest, AMetadataPathThatIsNoFileOrTooLargeIsNotRead) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string cause;
  };
  const Case cases[] = {
      {"folder", [&] { fs::create_directories(metadata() / "inside"); }, "Is a directory (os error 21)"},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(metadata().c_str(), 0600), 0); }, "not a regular file (a named pipe)"},
      {"link to a device", [&] { fs::create_symlink("/dev/zero", metadata()); },
       "not a regular file (a character device)"},
      {"too large",
       [&] {
         // resize_file needs an existing file, and growing it one byte past the limit saves
         // writing the contents. The message rounds that size to 1.0 MiB.
         put("{}");
         fs::resize_file(metadata(), audio::kMaxMetadataFileBytes + 1);
       },
       "too large (1.0 MiB; at most 1 MiB is read)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(write("fr").error(), (MetadataError{"Failed to read " + metadata().string(), c.cause}));
    EXPECT_EQ(read().error(), (MetadataError{"Failed to read " + metadata().string(), c.cause}));
    EXPECT_EQ(entries(), std::vector<std::string>{"metadata.json"});
    // remove_all because the folder case has an entry inside. For the link it removes the link,
    // not the device.
    fs::remove_all(metadata());
  }
}

TEST_F(MeetingMetadataTest, ConcurrentWritersLoseNoKey) {
  audio::RecordingMetadata saved;
  saved.created_at = "2026-12-15T10:00:00.000000+00:00";
  saved.status = "recording";
  ASSERT_TRUE(audio::write_metadata_json(dir_.path(), saved));
  constexpr int kRounds = 60;
  const char* codes[] = {"fr", "de", "es"};
  std::thread language([&] {
    // ASSERT_TRUE returns from the lambda only: a failure ends this thread's loop, and the joins
    // below still happen.
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(write(codes[i % 3]));
  });
  // One step ahead in the list, so the two keys end on different codes. With 60 rounds the last i
  // is 59, giving es for the first thread (59 % 3 = 2) and fr for this one (60 % 3 = 0).
  std::thread detected([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(write(codes[(i + 1) % 3], "detected_summary_language"));
  });
  std::thread saver([&] {
    // No language is set in this record, so the two keys last only if the saver keeps what it
    // finds in the file.
    audio::RecordingMetadata update = saved;
    for (int i = 0; i < kRounds; ++i) {
      update.duration_seconds = i;
      ASSERT_TRUE(audio::write_metadata_json(dir_.path(), update));
    }
  });
  language.join();
  detected.join();
  saver.join();
  const json::Value final = *json::parse(read_bytes(metadata()));
  EXPECT_EQ(code(), codes[(kRounds - 1) % 3]);
  EXPECT_EQ(code("detected_summary_language"), codes[kRounds % 3]);
  ASSERT_NE(final.find("duration_seconds"), nullptr);
  EXPECT_EQ(final.find("duration_seconds")->as_f64(), kRounds - 1);
  EXPECT_EQ(final.find("status")->as_string(), "recording");
}

}  // namespace
}  // namespace quorvel::summary
