// An audio import through the real program: validate a file, start the
// import, follow its events on /events, then find the folder, its files and
// the meeting row.
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "audio/audio_fixtures.h"
#include "audio/decoder/decoder.h"
#include "audio/import/imported_meeting.h"
#include "database/manager.h"
#include "database/sqlite.h"
#include "framework/app_harness.h"
#include "json/json.h"
#include "support/file_bytes.h"
#include "support/running_program.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reply = std::pair<int, std::string>;

std::string frame(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}
std::string progress(const std::string& stage, std::uint32_t percentage, const std::string& message) {
  return frame("import-progress", quorvel::format(R"({{"stage":"{}","progress_percentage":{},"message":"{}"}})", stage,
                                                  percentage, message));
}

TEST(ImportProgram, ValidateImportAndFindTheMeeting) {
  const fs::path home = framework::testing::fresh_dir("import-e2e");
  quorvel::testing::use_music_folder(home);
  const fs::path file = home / "Quarterly review.wav";
  fs::copy_file(testing::audio_fixture("stereo44.wav"), file);

  quorvel::testing::RunningProgram program(home, {{"QUORVEL_KEYCHAIN", "memory"}, {"QUORVEL_LOG", "info"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  ASSERT_EQ(program.call("initialize_fresh_database").first, 200) << program.log();

  EXPECT_EQ(program.call("validate_audio_file_command", R"({"path":")" + file.native() + R"("})"),
            (Reply{200, quorvel::format(R"({{"path":"{}","filename":"Quarterly review","duration_seconds":1.5,)"
                                        R"("size_bytes":{},"format":"WAV"}})",
                                        file.native(), fs::file_size(file))}));

  // Listen first: the stream is registered once its head has arrived.
  const auto info = json::parse(quorvel::testing::RunningProgram::read_file(program.ipc_file())).value();
  std::mutex m;
  std::string stream;
  std::atomic<bool> listening{false}, done{false};
  std::thread reader([&] {
    httplib::Client client(info.as_object().find("url")->as_string());
    client.set_read_timeout(60, 0);
    client.Get(
        "/events", {{"Authorization", "Bearer " + info.as_object().find("token")->as_string()}},
        [&](const httplib::Response&) {
          listening = true;
          return true;
        },
        [&](const char* data, size_t len) {
          std::lock_guard lock(m);
          stream.append(data, len);
          done = stream.find("event: import-complete") != std::string::npos ||
                 stream.find("event: import-error") != std::string::npos;
          return !done;
        });
    listening = true;
  });
  for (int i = 0; i < 2000 && !listening; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(listening);

  EXPECT_EQ(program.call("start_import_audio_command", R"({"sourcePath":")" + file.native() + R"(","title":"Q3"})"),
            (Reply{200, R"({"message":"Import started"})"}));
  for (int i = 0; i < 6000 && !done; ++i) std::this_thread::sleep_for(10ms);
  done = true;
  reader.join();
  for (int i = 0; i < 1000 && program.call("is_import_in_progress_command").second != "false"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(program.call("cancel_import_command"), (Reply{400, R"("No import in progress")"}));

  const fs::path base = home / "Music/brannoc-recordings";
  std::vector<fs::path> folders;
  if (fs::exists(base))
    for (const auto& entry : fs::directory_iterator(base)) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u) << program.log();
  const fs::path folder = folders[0];
  EXPECT_EQ(quorvel::testing::read_bytes(folder / "audio.wav"), quorvel::testing::read_bytes(file));
  auto metadata = json::parse(quorvel::testing::read_bytes(folder / "metadata.json"));
  ASSERT_TRUE(metadata) << metadata.error();
  const std::string id = metadata->as_object().find("meeting_id")->as_string();
  EXPECT_TRUE(fs::is_regular_file(folder / "transcripts.json"));

  std::string expected = progress("copying", 5, "Creating meeting folder...") +
                         progress("copying", 15, "Copying audio file...") +
                         progress("decoding", 40, "Decoding audio file...");
  ASSERT_TRUE(decode_audio_file(file, [&](std::uint32_t p, const std::string& message) {
    expected += progress("decoding", decoding_stage_percentage(p), message);
  }));
  expected += frame("import-warning",
                    R"({"warning":"Imported without transcripts","details":"The audio was imported and the meeting )"
                    R"(was created, but transcription is not available yet — the relay engine lands with the )"
                    R"(vorlis-sync module."})") +
              progress("saving", 85, "Creating meeting...") + progress("saving", 90, "Writing meeting files...") +
              progress("complete", 100, "Import complete") +
              frame("import-complete",
                    R"({"duration_seconds":1.5,"meeting_id":")" + id + R"(","segments_count":0,"title":"Q3"})");
  {
    std::lock_guard lock(m);
    // Only the import's events (keep-alive comments and other events aside).
    std::string imports;
    for (std::size_t at = stream.find("event: import-"); at != std::string::npos;
         at = stream.find("event: import-", at + 1))
      imports += stream.substr(at, stream.find("\n\n", at) + 2 - at);
    EXPECT_EQ(imports, expected);
  }

  auto conn = database::Connection::open((program.data_dir() / database::kDatabaseFileName).native(), {});
  ASSERT_TRUE(conn);
  auto rows = (*conn)->query_all<std::string>("SELECT id || ' ' || title || ' ' || folder_path FROM meetings");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, std::vector<std::string>{id + " Q3 " + folder.native()});

  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  const std::string log = program.log();
  EXPECT_NE(log.find("Starting import for 'Q3' from " + file.native()), std::string::npos) << log;
  EXPECT_NE(log.find("Validating audio file: " + file.native()), std::string::npos) << log;
}

// What cannot be probed is refused with its reason: a pipe and a link to a
// device before they are opened, a file of zeros once the probe has read its
// bound (the library alone would read all 2 GB, holding them).
TEST(ImportProgram, UnprobeableFilesAreRefusedWithTheirReason) {
  const fs::path home = framework::testing::fresh_dir("import-refusals-e2e");
  const fs::path fifo = home / "pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = home / "endless.mp3";
  fs::create_symlink("/dev/zero", device);
  const fs::path zeros = home / "zeros.mp3";
  std::ofstream(zeros).close();
  fs::resize_file(zeros, 2ULL << 30);

  quorvel::testing::RunningProgram program(home, {{"QUORVEL_KEYCHAIN", "memory"}, {"QUORVEL_LOG", "info"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  const std::pair<fs::path, std::string> cases[] = {
      {fifo, "Cannot read file: " + fifo.native() + " is not a regular file"},
      {device, "Cannot read file: " + device.native() + " is not a regular file"},
      {zeros, "Failed to probe audio format: the probe read more than 16777216 bytes without finding the audio"},
  };
  for (const auto& [path, error] : cases) {
    auto reply = program.call("validate_audio_file_command", R"({"path":")" + path.native() + R"("})");
    // Whichever bound comes first: where every copy is checked (a sanitizer
    // build on a busy machine) reading the 16 MiB takes longer than the
    // probe's 10 s. Each bound on its own is tested in-process.
    if (path == zeros && reply == Reply{400, "\"Failed to probe audio format: the probe took longer than 10000 ms\""})
      continue;
    EXPECT_EQ(reply, (Reply{400, "\"" + error + "\""})) << path;
  }
  // A container that cannot be probed is not decoded after all: the decode
  // would probe the same bytes again, under the same bounds.
  EXPECT_EQ(program.log().find("Decoding audio file: " + zeros.native()), std::string::npos) << program.log();
}

// A file name cannot forge a line of the program's log: its line feed
// arrives escaped inside the one record that names it.
TEST(ImportProgram, AFileNameCannotForgeALogLine) {
  const fs::path home = framework::testing::fresh_dir("import-log-e2e");
  const std::string forged = "[2026-12-16T11:00:00.000Z ERROR app_lib] forged";
  const fs::path file = home / ("call.mp3\n" + forged);

  quorvel::testing::RunningProgram program(home, {{"QUORVEL_KEYCHAIN", "memory"}, {"QUORVEL_LOG", "info"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  EXPECT_EQ(program.call("validate_audio_file_command",
                         json::to_text(json::Value(json::Object{{"path", file.native()}}))).first,
            400);
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  const std::string log = program.log();
  EXPECT_NE(log.find("Validating audio file: " + (home / "call.mp3").native() + "\\n" + forged), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvel::audio
