// cleanup_checkpoints of the real program over its IPC transport: it deletes
// a meeting's checkpoints inside the recordings folder and refuses any
// other folder.
#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "framework/app_harness.h"
#include "support/running_program.h"

namespace {

namespace fs = std::filesystem;
using quorvel::audio::testing::with_placeholder_checkpoints;
using quorvel::testing::RunningProgram;
using Reply = std::pair<int, std::string>;

TEST(CheckpointCleanupProgram, InsideTheRecordingsFolderOnly) {
  const fs::path home = quorvel::framework::testing::fresh_dir("cleanup-e2e");
  const fs::path recordings = quorvel::testing::use_music_folder(home);
  const fs::path inside = with_placeholder_checkpoints(recordings / "Standup_2026-01-05_09-00", 1);
  // Same content under the same home but beside the recordings folder, so only the location can
  // explain the different replies.
  const fs::path outside = with_placeholder_checkpoints(home / "elsewhere/Standup", 1);

  // Started after both meeting folders are in place under its home.
  RunningProgram program(home);
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  EXPECT_EQ(program.call("cleanup_checkpoints", R"({"meetingFolder":")" + inside.native() + R"("})"),
            (Reply{200, "null"}));
  EXPECT_FALSE(fs::exists(inside / ".checkpoints"));
  // The body of a refusal is a JSON string, so the expected text includes its quotes.
  EXPECT_EQ(program.call("cleanup_checkpoints", R"({"meetingFolder":")" + outside.native() + R"("})"),
            (Reply{400, R"("Failed to remove checkpoints directory: the folder lies outside the recordings folder")"}));
  EXPECT_TRUE(fs::exists(outside / ".checkpoints" / "audio_chunk_000.mp4"));
  // A missing argument is refused with the same code; its text is left open.
  EXPECT_EQ(program.call("cleanup_checkpoints", "{}").first, 400);

  // SIGTERM must lead to an orderly exit with code 0. The log is read after the exit, so it
  // includes the lines written during shutdown.
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  const std::string log = program.log();
  EXPECT_NE(log.find("Successfully cleaned up checkpoints directory"), std::string::npos) << log;
}

}  // namespace
