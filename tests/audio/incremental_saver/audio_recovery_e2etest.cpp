// The recovery commands of the real program, called through tools/ipc: the
// writers refuse a folder outside the recordings folder and a checkpoint
// path with a line break; the read-only questions answer for any folder.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "database/manager.h"
#include "database/sqlite.h"
#include "framework/app_harness.h"
#include "support/ipc_tool.h"
#include "support/running_program.h"

namespace {

namespace fs = std::filesystem;
using quorvel::audio::testing::with_placeholder_checkpoints;
using quorvel::testing::json_string;
using quorvel::testing::run_ipc_tool;
using quorvel::testing::RunningProgram;
using quorvel::testing::ToolReply;

// Builds the folders on disk first, starts the program, sends the cases in table order, then
// inspects the files, the log and, after shutdown, the database. A reply alone would not show that
// a refused command left nothing behind.
TEST(AudioRecoveryProgram, WritersRefuseOutsideFoldersAndLineBreaks) {
  const fs::path home = quorvel::framework::testing::fresh_dir("recovery-e2e");
  const fs::path recordings = quorvel::testing::use_music_folder(home);
  const fs::path outside = with_placeholder_checkpoints(home / "elsewhere/Standup", 2);
  // The line break is in the folder name itself, so every checkpoint path below it contains one.
  // The folder lies inside the recordings folder, so the refusal comes from the line break and not
  // from the location.
  const fs::path broken = with_placeholder_checkpoints(recordings / "Stand\nup", 2);
  const fs::path interrupted = recordings / "Standup_2026-01-05_10-00";
  quorvel::audio::testing::add_checkpoint_sequence(interrupted, 2);
  // Inside the recordings folder, but their checkpoints lead outside it.
  const fs::path store = home / "elsewhere/store";
  quorvel::audio::testing::add_checkpoint_sequence(store, 2);
  const fs::path linked_folder = recordings / "Linked_2026-01-05_10-00";
  fs::create_directories(linked_folder);
  // Here the whole .checkpoints directory is a link.
  fs::create_directory_symlink(store / ".checkpoints", linked_folder / ".checkpoints");
  const fs::path linked_file = recordings / "LinkedFile_2026-01-05_10-00";
  fs::create_directories(linked_file / ".checkpoints");
  // Here .checkpoints is a real directory and just the chunk inside it is a link, so checking the
  // directory alone would miss this case.
  fs::create_symlink(store / ".checkpoints/audio_chunk_000.mp4", linked_file / ".checkpoints/audio_chunk_000.mp4");
  // A database at start, so the program manages it.
  const fs::path data_dir = home / "data" / "ai.vindrel.quorvel";
  {
    fs::create_directories(data_dir);
    auto manager = quorvel::database::DatabaseManager::open(data_dir);
    ASSERT_TRUE(manager) << manager.error().text();
    // Closed before the program starts, so the two do not hold the database at the same time.
    manager->checkpoint_and_close();
  }

  RunningProgram program(home);
  // The commands need a listening program, so the test stops here with its log if IPC is not up
  // within 60 seconds.
  ASSERT_TRUE(program.wait_for_ipc(std::chrono::seconds(60))) << program.log();
  const fs::path data = program.data_home();
  // Errors come back as a JSON string, quotes included, followed by a newline and paired with exit
  // status 1.
  const std::string refusal =
      "\"Could not access the recording folder: the folder lies outside the recordings folder\"\n";
  const ToolReply linked{1, "\"Could not access the recording folder: the checkpoints are a link\"\n"};
  // json_string escapes the path, which keeps the arguments valid JSON even for the folder with a
  // line break in its name.
  auto recover = [](const fs::path& folder) {
    return std::vector<std::string>{"recover_audio_from_checkpoints",
                                    R"({"meetingFolder":)" + json_string(folder.native()) + R"(,"sampleRate":48000})"};
  };
  auto adopt_folder = [](const fs::path& folder) {
    return std::vector<std::string>{"api_adopt_interrupted_meeting",
                                    R"({"recoveryId":"meeting-linked","title":"L","folderPath":)" +
                                        json_string(folder.native()) + R"(,"startedAtMs":1767607200000})"};
  };
  const std::vector<std::string> adopt = {
      "api_adopt_interrupted_meeting", R"({"recoveryId":"meeting-e2e","title":" ","folderPath":)" +
                                           json_string(interrupted.native()) + R"(,"startedAtMs":1767607200000})"};
  // The path is inserted without json_string, so the expected text matches only while the path of
  // the interrupted folder needs no JSON escaping.
  auto adopted = [&](const char* created, const char* counts, const char* message) {
    return ToolReply{0, std::string(R"({"meeting_id":"meeting-e2e","created":)") + created +
                            R"(,"audio_recovery_status":{"status":"success",)" + counts + R"(,"audio_file_path":")" +
                            (interrupted / "audio.mp4").native() + R"(","message":")" + message + "\"}}\n"};
  };
  struct Case {
    std::vector<std::string> args;
    ToolReply reply;
  };
  // Order matters for the last two rows. The first adoption creates the meeting and joins 2
  // chunks, reported as 60.0 seconds; repeating the same call finds audio.mp4 in place and answers
  // created false with 0 chunks. The earlier refused adoption uses the same recoveryId, so created
  // true also shows that it stored no meeting.
  const Case cases[] = {
      {{"recover_audio_from_checkpoints",
        R"({"meetingFolder":)" + json_string(outside.native()) + R"(,"sampleRate":48000})"},
       {1, refusal}},
      {{"api_adopt_interrupted_meeting", R"({"recoveryId":"meeting-e2e","title":"Standup","folderPath":)" +
                                             json_string(outside.native()) + R"(,"startedAtMs":1767607200000})"},
       {1, refusal}},
      {{"recover_audio_from_checkpoints",
        R"({"meetingFolder":)" + json_string(broken.native()) + R"(,"sampleRate":48000})"},
       {1, "\"Failed to write concat file: path contains a line break\"\n"}},
      {recover(linked_folder), linked},
      {adopt_folder(linked_folder), linked},
      {recover(linked_file), linked},
      {adopt_folder(linked_file), linked},
      {{"has_audio_checkpoints", R"({"meetingFolder":)" + json_string(outside.native()) + "}"}, {0, "true\n"}},
      {{"has_recoverable_audio", R"({"meetingFolder":)" + json_string(outside.native()) + "}"}, {0, "true\n"}},
      {{"has_recoverable_audio", R"({"meetingFolder":)" + json_string((home / "none").native()) + "}"},
       {0, "false\n"}},
      {adopt, adopted("true", R"("chunk_count":2,"estimated_duration_seconds":60.0)",
                      "Successfully recovered 2 audio chunks")},
      {adopt, adopted("false", R"("chunk_count":0,"estimated_duration_seconds":0.0)",
                      "Recovered audio file already exists")},
  };
  for (const Case& c : cases) {
    const ToolReply reply = run_ipc_tool(data, c.args);
    EXPECT_EQ(reply.out, c.reply.out) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(reply.status, c.reply.status) << c.args[0] << " " << c.args[1];
  }
  // Lists each folder and its .checkpoints together. An exact match means that no list file, audio
  // file or marker was added and no chunk was removed.
  for (const fs::path& folder : {outside, broken}) {
    std::vector<std::string> left;
    for (const auto& dir : {folder, folder / ".checkpoints"}) {
      for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().native());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".checkpoints", "audio_chunk_000.mp4", "audio_chunk_001.mp4"}));
  }
  // Nothing written through the links: no list beside the outside files, no
  // audio published into the meeting folders.
  std::vector<std::string> in_store;
  for (const auto& e : fs::directory_iterator(store / ".checkpoints")) in_store.push_back(e.path().filename().native());
  // directory_iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(in_store.begin(), in_store.end());
  EXPECT_EQ(in_store, (std::vector<std::string>{"audio_chunk_000.mp4", "audio_chunk_001.mp4"}));
  for (const fs::path& folder : {linked_folder, linked_file}) {
    // symlink_status does not follow links, so even a dangling link with this name would count as
    // existing and fail the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "audio.mp4"))) << folder;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / ".audio-recovery-complete"))) << folder;
  }
  // Every refusal of a link is logged with the link: once for the recovery,
  // once for the adoption.
  const std::string refusals = program.log();
  // The logged path is the link itself, not its target: the directory for the first folder, the
  // chunk file for the second.
  for (const fs::path& link : {linked_folder / ".checkpoints", linked_file / ".checkpoints/audio_chunk_000.mp4"}) {
    const std::string line = "Refused to recover audio through a link: " + link.native() + "\n";
    std::size_t count = 0;
    // Counts occurrences by searching again from one past the last hit. Each folder was sent to
    // both commands, hence 2.
    for (auto at = refusals.find(line); at != std::string::npos; at = refusals.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << line << refusals;
  }
  // The program must exit with status 0 on SIGTERM before the test opens its database directly.
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  auto conn = quorvel::database::Connection::open((data_dir / quorvel::database::kDatabaseFileName).native(), {});
  ASSERT_TRUE(conn);
  auto rows = (*conn)->query_all<std::string>("SELECT id || '|' || title || '|' || created_at || '|' || folder_path FROM meetings");
  ASSERT_TRUE(rows) << rows.error().text();
  // Exactly one row: the refused adoptions left none and the repeated one added none. The blank
  // title " " was replaced by the recovery id, and startedAtMs 1767607200000 became
  // 2026-01-05T10:00:00 in UTC.
  EXPECT_EQ(*rows, (std::vector<std::string>{"meeting-e2e|meeting-e2e|2026-01-05T10:00:00+00:00|" +
                                             interrupted.native()}));
  // Read again after the exit, so this copy covers the whole run.
  const std::string log = program.log();
  EXPECT_NE(log.find("Refused to recover audio outside the recordings folder"), std::string::npos) << log;
}

}  // namespace
