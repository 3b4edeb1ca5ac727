/*
 * Exercises the commands that answer for the audio backend and the recordings folder, comparing
 * whole replies and error texts. Commands called by name go through a DispatchHarness. Opening the
 * folder goes through OpenFixture instead, which hands open_recordings_folder_with an opener whose
 * calls can be read back. A preference has to be stored before open() for it to take effect;
 * otherwise the default folder is used.
 */
#include "audio/capture_backend_commands.h"

#include <fstream>

#include <gtest/gtest.h>

#include "audio/recordings_home.h"
#include "base/log.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {

namespace fs = std::filesystem;
using shell::testing::DispatchHarness;
using shell::testing::err;
using shell::testing::ok;
using shell::testing::Reply;

TEST(CaptureBackendCommands, AnswerTheOneBackend) {
  DispatchHarness harness;
  struct Case {
    const char* command;
    const char* payload;
    Reply reply;
  };
  // The name is matched exactly, so a capital letter, a leading space or an empty string is
  // refused and quoted back unchanged: "" leaves two spaces in the message. One harness serves all
  // rows in order, so the queries at the end run after the set calls.
  const Case cases[] = {
      {"set_audio_backend", R"({"backend":"screencapturekit"})", ok("null")},
      {"set_audio_backend", R"({"backend":"ScreenCaptureKit"})",
       err("Backend ScreenCaptureKit not available on this platform")},
      {"set_audio_backend", R"({"backend":""})", err("Backend  not available on this platform")},
      {"set_audio_backend", R"({"backend":" screencapturekit"})",
       err("Backend  screencapturekit not available on this platform")},
      {"set_audio_backend", "{}",
       err("invalid args `backend` for command `set_audio_backend`: command set_audio_backend missing required key "
           "backend")},
      {"set_audio_backend", R"({"backend":1})",
       err("invalid args `backend` for command `set_audio_backend`: invalid type: integer `1`, expected a string")},
      // Whatever was asked before, the current one stays.
      {"get_current_audio_backend", "{}", ok(R"("screencapturekit")")},
      {"get_available_audio_backends", "{}", ok(R"(["screencapturekit"])")},
      {"get_audio_backend_info", "{}",
       ok(R"([{"id":"screencapturekit","name":"ScreenCaptureKit","description":"Default system audio capture"}])")},
  };
  for (const auto& c : cases) EXPECT_EQ(harness.call(c.command, c.payload), c.reply) << c.command << " " << c.payload;
}

TEST(RecordingsFolderCommands, SelectShowsNoDialogAndDefaultIsNotCreated) {
  DispatchHarness harness;
  log::ScopedCapture capture;
  EXPECT_EQ(harness.call("select_recording_folder"), ok("null"));
  EXPECT_TRUE(logged(capture, "Folder selection not yet implemented - using dialog plugin"));

  const fs::path folder = config::default_recordings_folder();
  // Taken before the call, since the folder may already exist on the machine running the test.
  // Comparing before with after works in both cases.
  const bool existed = fs::exists(folder);
  EXPECT_EQ(harness.call("get_default_recordings_folder_path"), ok(json::to_text(folder.native())));
  EXPECT_EQ(fs::exists(folder), existed);
}

// open_recordings_folder with a recording opener.
struct OpenFixture : testing::RecordingsHome {
  platform::RecordingOpener opener;

  Status open() { return open_recordings_folder_with(harness.handle(), *paths, opener); }
  // Stored even where the folder cannot be made.
  void prefer(const fs::path& folder) {
    // The result is dropped because a row such as "file/sub" names a folder that cannot be made;
    // the test judges the later open() instead.
    auto stored = config::set_recording_preferences(harness.handle(), {folder, true, "mp4", {}, {}, true, false});
    (void)stored;
  }
};

using Call = platform::RecordingOpener::Call;

TEST(OpenRecordingsFolder, CreatesAndOpensTheDefaultFolder) {
  OpenFixture f;
  const fs::path folder = f.root / "Music/brannoc-recordings";
  log::ScopedCapture capture;
  ASSERT_TRUE(f.open());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(f.opener.calls(), (std::vector<Call>{{Call::kPath, folder.native()}}));
  EXPECT_TRUE(folder.is_absolute());
  EXPECT_TRUE(logged(capture, "Created recordings directory: " + folder.native()));
  EXPECT_TRUE(logged(capture, "Opened recordings folder: " + folder.native()));
}

TEST(OpenRecordingsFolder, HandsOverOnlyAFolder) {
  struct Case {
    const char* name;
    const char* save_folder;  // under the root; "file" is a regular file
    std::optional<std::string> opener_error;
    std::string error;  // with {} for the folder's path
    // Whether the opener was reached, not whether it succeeded: the row where it fails has true.
    bool opened;
  };
  // Each row stops one step later: "file" exists but is no folder, "file/sub" cannot be created,
  // and "rec" is created and handed over before the opener fails.
  const Case cases[] = {
      {"a file", "file", std::nullopt, "Failed to open folder: {} is not a folder", false},
      {"a parent that is a file", "file/sub", std::nullopt, "Failed to create directory: Not a directory (os error 20)",
       false},
      {"the opener fails", "rec", "no xdg-open", "Failed to open folder: no xdg-open", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFixture f;
    std::ofstream(f.root / "file") << "x";
    const fs::path folder = f.root / c.save_folder;
    f.prefer(folder);
    f.opener.fail_with(c.opener_error);
    auto opened = f.open();
    ASSERT_FALSE(opened);
    std::string expected = c.error;
    // A row without {} keeps its text as written.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, folder.native());
    EXPECT_EQ(opened.error(), expected);
    EXPECT_EQ(f.opener.calls().size(), c.opened ? 1u : 0u);
    // The file must survive; it may not be replaced by a folder of that name.
    EXPECT_TRUE(fs::is_regular_file(f.root / "file"));
  }
}

}  // namespace
}  // namespace quorvel::audio
