// The recording preferences and folder commands of the real program, with
// its own store, known folders and opener.
#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "support/running_program.h"
#include "support/file_bytes.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::read_bytes;
using quorvel::testing::RunningProgram;
using Reply = std::pair<int, std::string>;

// One program goes through the steps in order: the first read must find no stored preferences, and
// opening the folder at the end uses the one chosen in between.
TEST(RecordingPreferencesProgram, DefaultsRoundTripAndFolderCommands) {
  const fs::path home = quorvel::framework::testing::fresh_dir("prefs-e2e");
  quorvel::testing::use_music_folder(home);
  // An opener that writes down its arguments.
  fs::create_directories(home / "bin");
  // The script writes the number of its arguments and then each on a line of its own. It writes to
  // a temporary name and renames it, so that "opened" is complete as soon as it exists; the wait
  // below checks for nothing more.
  std::ofstream(home / "bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << (home / "opened.tmp").native()
                                       << "\"\nmv \"" << (home / "opened.tmp").native() << "\" \""
                                       << (home / "opened").native() << "\"\n";
  fs::permissions(home / "bin/xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The test's folder comes first, so its xdg-open is found before the system's. The rest of the
  // path stays because the script needs `mv`.
  RunningProgram program(home, {{"PATH", (home / "bin").native() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();

  const std::string music_folder = (home / "Music/brannoc-recordings").native();
  EXPECT_EQ(program.call("get_recording_preferences"),
            (Reply{200, R"({"save_folder":")" + music_folder +
                            R"(","auto_save":true,"file_format":"mp4","preferred_mic_device":null,)"
                            R"("preferred_system_device":null,"require_consent_ack":true,"auto_detect_meetings":false})"}));
  EXPECT_EQ(program.call("get_default_recordings_folder_path"), (Reply{200, "\"" + music_folder + "\""}));
  // Reading the defaults names the folder but does not create it; setting preferences does, as
  // checked below.
  EXPECT_FALSE(fs::exists(music_folder));

  const fs::path chosen = home / "chosen/recordings";
  // The microphone and both switches are left out and an unknown key is added. The stored file
  // must show null and the defaults for the former and no trace of "x".
  EXPECT_EQ(program.call("set_recording_preferences",
                         R"({"preferences":{"save_folder":")" + chosen.native() +
                             R"(","auto_save":true,"file_format":"mp4","preferred_system_device":"Speakers","x":1}})"),
            (Reply{200, "null"}));
  EXPECT_TRUE(fs::is_directory(chosen));
  EXPECT_EQ(read_bytes(home / "data/ai.vindrel.quorvel/recording_preferences.json"),
            R"({"preferences":{"auto_detect_meetings":false,"auto_save":true,"file_format":"mp4",)"
            R"("preferred_mic_device":null,"preferred_system_device":"Speakers","require_consent_ack":true,)"
            R"("save_folder":")" +
                chosen.native() + R"("}})");

  EXPECT_EQ(program.call("set_audio_backend", R"({"backend":"ScreenCaptureKit"})"),
            (Reply{400, R"("Backend ScreenCaptureKit not available on this platform")"}));
  EXPECT_EQ(program.call("get_current_audio_backend"), (Reply{200, R"("screencapturekit")"}));
  EXPECT_EQ(program.call("start_retranscription_command", R"({"meetingId":"meeting-1","meetingFolderPath":"/m"})"),
            (Reply{400, R"("transcription queued — the async catch-up path is not wired into this flow yet")"}));
  // The start was refused, so nothing is running and the cancel that follows has nothing to stop.
  EXPECT_EQ(program.call("is_retranscription_in_progress_command"), (Reply{200, "false"}));
  EXPECT_EQ(program.call("cancel_retranscription_command"), (Reply{400, R"("No retranscription in progress")"}));

  EXPECT_EQ(program.call("open_recordings_folder"), (Reply{200, "null"}));
  // The opener is a separate process and may finish after the answer. The wait ends after 200
  // times 25 ms, 5 seconds, and the comparison then fails if there is no file.
  for (int i = 0; i < 200 && !fs::exists(home / "opened"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The leading 1 shows that the folder was passed as a single argument with nothing beside it.
  EXPECT_EQ(read_bytes(home / "opened"), "1\n" + chosen.native() + "\n");

  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  // Read after the exit, when no more lines can be added.
  const std::string log = program.log();
  EXPECT_NE(log.find("No stored preferences found, using defaults"), std::string::npos) << log;
  EXPECT_NE(log.find("Opened recordings folder: " + chosen.native()), std::string::npos) << log;
  EXPECT_NE(log.find("stt: retranscription requested for meeting meeting-1 but the relay engine is pending"),
            std::string::npos)
      << log;
}

}  // namespace
