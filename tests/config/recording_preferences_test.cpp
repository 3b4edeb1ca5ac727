/*
 * Checks how recording preferences are worked out, loaded from the store file and saved back,
 * comparing returned values, exact log lines and what is left on disk. The tests that use a store
 * build a PrefsFixture, put text or a folder at the store path, then call load() or the set
 * command. A ScopedCapture has to be alive before the call whose log is wanted; module_lines()
 * then cuts its records down to this module's. Loading is expected to write nothing, while saving
 * goes in a fixed order: the store first, the recordings folder after it.
 */
#include "config/recording_preferences.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "audio/recordings_home.h"
#include "base/log.h"
#include "json/json.h"
#include "support/file_bytes.h"
#include "support/log_expect.h"

namespace quorvel::config {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::read_bytes;
using shell::testing::err;
using shell::testing::ok;

// The filter in module_lines() compares this for equality, so it has to match the module's log
// target to the letter; otherwise the lists of lines come back empty.
constexpr std::string_view kTarget = "app_lib::audio::recording_preferences";

void write_file(const fs::path& path, std::string_view text) {
  // An ofstream creates no folders, so the parent must be there before the open. The stream is a
  // temporary that closes at the end of its statement, so a reader called next sees the whole
  // text.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// "W message" / "I message" for each record of this module.
std::vector<std::string> module_lines(log::CaptureSink& sink) {
  std::vector<std::string> lines;
  for (const auto& r : sink.records()) {
    if (r.target != kTarget) continue;
    // Other levels are kept under "? " instead of being dropped, so a record at an unexpected
    // level breaks the comparison and shows up in it.
    lines.push_back(std::string(r.level == log::Level::Warn ? "W " : r.level == log::Level::Info ? "I " : "? ") +
                    r.message);
  }
  return lines;
}

// store() writes its text raw, without going through the save code, so entries that saving would
// never produce, such as a number or a missing field, can be loaded.
struct PrefsFixture : audio::testing::RecordingsHome {
  void store(std::string_view file_text) const { write_file(store_file(), file_text); }
};

// The default preferences for a given folder. The values are positional: two neighbouring
// optionals are the microphone and system devices, and the last two switches are consent (on) and
// meeting detection (off), so a reordered struct could still compile and mean something else.
RecordingPreferences prefs_in(fs::path folder) {
  return {std::move(folder), true, "mp4", std::nullopt, std::nullopt, true, false};
}

TEST(DefaultRecordingsFolder, MusicThenDocumentsThenCurrentFolder) {
  quorvel::testing::TempDir root;
  struct Case {
    bool music, documents;
    fs::path expected;
  };
  const Case cases[] = {
      {true, true, root / "Music/brannoc-recordings"},
      {false, true, root / "Documents/brannoc-recordings"},
      {false, false, "./brannoc-recordings"},
  };
  for (const auto& c : cases) {
    platform::FixedPaths paths;
    // A folder that is not set here stays absent, which drives the fallback: with music unset and
    // documents set the result is under Documents, and with neither it is relative to the current
    // folder.
    if (c.music) paths.music = root / "Music";
    if (c.documents) paths.documents = root / "Documents";
    EXPECT_EQ(default_recordings_folder(paths), c.expected);
    EXPECT_EQ(default_recording_preferences(paths), prefs_in(c.expected));
  }
  EXPECT_TRUE(fs::is_empty(root.path()));  // nothing created
}

TEST(LoadRecordingPreferences, SourcesAndTheirLogLines) {
  const std::string music = "MUSIC";  // stands for the fixture's default folder in the expectations
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no store file
    std::optional<RecordingPreferences> expected;  // none: the defaults
    std::vector<std::string> lines;
  };
  const std::string defaults_line =
      R"(I Loaded recording preferences: save_folder="MUSIC", auto_save=true, format=mp4, mic=None, system=None)";
  // In "defaulted switches missing" the JSON text /r\\e\"c decodes to the path /r\e"c, and the log
  // line escapes it again. The two switches left out become true and false. A missing required
  // field is harsher: the whole entry is given up for the defaults, with a warning in place of the
  // "from store" line.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt, {"I No stored preferences found, using defaults", defaults_line}},
      {"no key", R"({"other":1})", std::nullopt, {"I No stored preferences found, using defaults", defaults_line}},
      {"defaulted switches missing",
       R"({"preferences":{"save_folder":"/r\\e\"c","auto_save":false,"file_format":"wav"}})",
       RecordingPreferences{"/r\\e\"c", false, "wav", std::nullopt, std::nullopt, true, false},
       {"I Loaded recording preferences from store",
        R"(I Loaded recording preferences: save_folder="/r\\e\"c", auto_save=false, format=wav, mic=None, system=None)"}},
      {"null and absent device",
       R"({"preferences":{"save_folder":"/rec","auto_save":true,"file_format":"mp4","preferred_mic_device":null,)"
       R"("preferred_system_device":"Speakers \"A\"","require_consent_ack":false,"auto_detect_meetings":true}})",
       RecordingPreferences{"/rec", true, "mp4", std::nullopt, "Speakers \"A\"", false, true},
       {"I Loaded recording preferences from store",
        R"(I Loaded recording preferences: save_folder="/rec", auto_save=true, format=mp4, mic=None, system=Some("Speakers \"A\""))"}},
      {"save_folder missing", R"({"preferences":{"auto_save":true,"file_format":"mp4"}})", std::nullopt,
       {"W Failed to deserialize preferences: missing field `save_folder`, using defaults", defaults_line}},
      {"a string", R"({"preferences":"x"})", std::nullopt,
       {R"(W Failed to deserialize preferences: invalid type: string "x", expected struct RecordingPreferences, using defaults)",
        defaults_line}},
      {"a number", R"({"preferences":7})", std::nullopt,
       {"W Failed to deserialize preferences: invalid type: integer `7`, expected struct RecordingPreferences, "
        "using defaults",
        defaults_line}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that a store opened in one case cannot answer for the next.
    PrefsFixture f;
    if (c.file) f.store(*c.file);
    log::ScopedCapture capture;
    RecordingPreferences prefs = f.load();
    // The default folder depends on the fixture's root, so the table cannot hold it; an empty
    // expectation is filled in here, and the log lines get the reverse treatment below, with the
    // real path replaced by the placeholder.
    EXPECT_EQ(prefs, c.expected.value_or(prefs_in(f.music_folder())));
    std::vector<std::string> lines = module_lines(capture.sink());
    for (auto& line : lines) {
      if (auto at = line.find(f.music_folder().native()); at != std::string::npos)
        line.replace(at, f.music_folder().native().size(), music);
    }
    EXPECT_EQ(lines, c.lines);
    // Nothing is written back: no file appears, a bad entry stays as it was.
    EXPECT_EQ(fs::exists(f.store_file()), c.file.has_value());
    if (c.file) {
      EXPECT_EQ(read_bytes(f.store_file()), *c.file);
    }
    // The defaults name this folder, yet loading them must not create it; only saving does.
    EXPECT_FALSE(fs::exists(f.music_folder()));
  }
}

TEST(LoadRecordingPreferences, UnreadableStoreGivesTheDefaultsAndOneWarning) {
  PrefsFixture f;
  // A folder at the store's path makes the read fail even when the tests run as root, which
  // removing read permission would not do.
  fs::create_directories(f.store_file());
  log::ScopedCapture capture;
  EXPECT_EQ(f.load(), prefs_in(f.music_folder()));
  EXPECT_EQ(module_lines(capture.sink()),
            (std::vector<std::string>{"W Failed to access store: failed to read " + f.store_file().native() +
                                      ": Is a directory (os error 21), using defaults"}));
}

TEST(LoadRecordingPreferences, ReadsTheStoreAtEveryCall) {
  PrefsFixture f;
  EXPECT_EQ(f.load(), prefs_in(f.music_folder()));
  // The first load has already opened the store. The entry is then set through the store itself,
  // with no save by the test, so a load() that kept its earlier answer would still return the
  // defaults.
  auto store = framework::plugins::open_store(f.harness.handle(), "recording_preferences.json");
  ASSERT_TRUE(store) << store.error();
  (*store)->set("preferences", json::parse(R"({"save_folder":"/x","auto_save":false,"file_format":"wav"})").value());
  EXPECT_EQ(f.load(), (RecordingPreferences{"/x", false, "wav", std::nullopt, std::nullopt, true, false}));
}

TEST(GetRecordingPreferences, AnswersTheDefaultsOrTheEncoderError) {
  PrefsFixture f;
  auto prefs = get_recording_preferences_with(f.harness.handle(), *f.paths);
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ(json::to_text(*prefs), R"({"save_folder":")" + f.music_folder().native() +
                                       R"(","auto_save":true,"file_format":"mp4","preferred_mic_device":null,)"
                                       R"("preferred_system_device":null,"require_consent_ack":true,)"
                                       R"("auto_detect_meetings":false})");
  // Two ways to serialize the same value have to agree byte for byte.
  EXPECT_EQ(json::to_text(*prefs), recording_preferences_to_json(*prefs).value());

  platform::FixedPaths bad;
  // The byte 0xff never occurs in UTF-8, so this path cannot become a JSON string. The answer has
  // to be an error, not a path with the byte replaced.
  bad.music = f.root / "M\xff";
  auto refused = get_recording_preferences_with(f.harness.handle(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
}

TEST(SetRecordingPreferences, StoresExactlyTheSevenKeysAndCreatesTheFolder) {
  PrefsFixture f;
  const fs::path folder = f.root / "a/b/c";
  log::ScopedCapture capture;
  // The argument omits preferred_system_device and auto_detect_meetings and adds "extra". What is
  // stored has null and false for the first two and nothing of the third.
  EXPECT_EQ(f.harness.call("set_recording_preferences",
                           R"({"preferences":{"save_folder":")" + folder.native() +
                               R"(","auto_save":false,"file_format":"wav","preferred_mic_device":"Mic",)"
                               R"("extra":[1],"require_consent_ack":false}})"),
            ok("null"));
  EXPECT_TRUE(fs::is_directory(folder));
  // The store file lists its keys in alphabetical order, unlike the command's reply, which follows
  // the order of the fields.
  EXPECT_EQ(read_bytes(f.store_file()),
            R"({"preferences":{"auto_detect_meetings":false,"auto_save":false,"file_format":"wav",)"
            R"("preferred_mic_device":"Mic","preferred_system_device":null,"require_consent_ack":false,)"
            R"("save_folder":")" +
                folder.native() + R"("}})");
  // The order of the lines matters as well: the folder is reported only after the preferences are
  // on disk.
  EXPECT_EQ(module_lines(capture.sink()),
            (std::vector<std::string>{
                "I Saving recording preferences: save_folder=\"" + folder.native() +
                    R"(", auto_save=false, format=wav, mic=Some("Mic"), system=None)",
                "I Successfully persisted recording preferences to disk",
                "I Created recordings directory: " + folder.native(),
            }));
  EXPECT_EQ(f.load(), (RecordingPreferences{folder, false, "wav", "Mic", std::nullopt, false, false}));
}

TEST(SetRecordingPreferences, ArgumentThatDoesNotDecodeRunsNothing) {
  PrefsFixture f;
  log::ScopedCapture capture;
  EXPECT_EQ(f.harness.call("set_recording_preferences", R"({"preferences":{"save_folder":"/x","auto_save":true}})"),
            err("invalid args `preferences` for command `set_recording_preferences`: missing field `file_format`"));
  EXPECT_EQ(f.harness.call("set_recording_preferences", "{}"),
            err("invalid args `preferences` for command `set_recording_preferences`: command "
                "set_recording_preferences missing required key preferences"));
  // A save begins by logging "Saving recording preferences", so an empty list shows that the
  // command's body was not entered in either call.
  EXPECT_TRUE(module_lines(capture.sink()).empty());
  EXPECT_FALSE(fs::exists(f.store_file()));
}

// A regular file "file" is in the way of each save_folder.
TEST(SetRecordingPreferences, FileInTheWay) {
  struct Case {
    const char* save_folder;
    std::string error;  // empty: success
  };
  // For "file" the path already exists, and the call succeeds without making anything. For
  // "file/sub" a folder would have to be made below a regular file, which the system refuses as
  // error 20.
  const Case cases[] = {
      {"file", ""},
      {"file/sub", "Failed to save recording preferences: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.save_folder);
    PrefsFixture f;
    write_file(f.root / "file", "x");
    RecordingPreferences prefs = prefs_in(f.root / c.save_folder);
    log::ScopedCapture capture;
    auto saved = set_recording_preferences(f.harness.handle(), prefs);
    EXPECT_EQ(saved ? "" : saved.error(), c.error);
    EXPECT_FALSE(logged(capture, "Created recordings directory"));
    EXPECT_EQ(read_bytes(f.root / "file"), "x");
    // Stored either way: the folder comes after the file.
    EXPECT_EQ(f.load(), prefs);
  }
}

TEST(SetRecordingPreferences, StoreFailures) {
  {
    SCOPED_TRACE("store file replaced by a folder");
    PrefsFixture f;
    // The folder is put there before the first open, so the store cannot be opened at all: nothing
    // is set in memory, the recordings folder is not made, and the later load falls back to the
    // defaults.
    fs::create_directories(f.store_file());
    auto saved = set_recording_preferences(f.harness.handle(), prefs_in(f.root / "rec"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to save recording preferences: Failed to access store: failed to read " +
                                 f.store_file().native() + ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(f.store_file()));
    EXPECT_TRUE(fs::is_empty(f.store_file()));
    EXPECT_FALSE(fs::exists(f.root / "rec"));
    EXPECT_EQ(f.load(), prefs_in(f.music_folder()));
  }
  {
    SCOPED_TRACE("file that cannot be written once the store is open");
    PrefsFixture f;
    // This load opens the store while its path is still free, so the failure below comes from
    // writing and not from opening.
    f.load();
    // The child keeps the folder from being empty, and a rename cannot replace a folder that has
    // entries.
    fs::create_directories(f.store_file() / "in-the-way");
    RecordingPreferences prefs = prefs_in(f.root / "rec");
    auto saved = set_recording_preferences(f.harness.handle(), prefs);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with(
        "Failed to save recording preferences: Failed to save store to disk: "))
        << saved.error();
    EXPECT_FALSE(fs::exists(f.root / "rec"));
    EXPECT_EQ(f.load(), prefs);  // set before the write
  }
  {
    SCOPED_TRACE("a folder that is not UTF-8");
    PrefsFixture f;
    auto saved = set_recording_preferences(f.harness.handle(), prefs_in(f.root / "r\xff"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "Failed to save recording preferences: Failed to serialize preferences: path contains invalid UTF-8 "
              "characters");
    // Serializing fails before the store is changed, so unlike the write failure above the
    // rejected values are not seen by a later load.
    EXPECT_EQ(f.load(), prefs_in(f.music_folder()));
    EXPECT_FALSE(fs::exists(f.store_file()));
  }
}

}  // namespace
}  // namespace quorvel::config
