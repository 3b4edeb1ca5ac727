// The summary job commands of the real program, with the settings pointing
// Ollama at a fake server: a summary started and polled to "completed", a
// held one cancelled with the previous summary restored, a failing one
// "failed", and the detected language in the meeting's "metadata.json".
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "json/json.h"
#include "summary/fake_ollama.h"
#include "support/file_bytes.h"
#include "support/running_program.h"
#include "summary/poll_summary.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::summary::testing::FakeOllama;
using quorvel::summary::testing::poll_until;
using quorvel::testing::occurrences;
using quorvel::testing::RunningProgram;
using Reply = std::pair<int, std::string>;

// Serves both as the summary job's input and as the sample for the language call near the end, so
// it has to be clear English with well over twenty letters.
constexpr const char* kTranscript =
    "We reviewed the release plan for the new billing page. Maria said the payment tests are green and the "
    "documentation is ready. We agreed to ship the release on Friday after the final review with the team.";

// Polls the program's whole log every 20 ms for up to 30 s. It counts occurrences because a cancel
// writes the same line twice, once from the command and once from the job.
bool wait_for_log(RunningProgram& program, const std::string& needle, int n) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (occurrences(program.log(), needle) >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The steps build on one another: the summary completed first is the backup that the later cancel
// and failure must bring back, so they can't be reordered.
TEST(SummaryJobCommandsE2E, StartPollCancelFailAndTheDetectedLanguage) {
  // Declared before the program, so it is destroyed after it and the server outlives its client.
  FakeOllama ollama;
  const fs::path home = quorvel::framework::testing::fresh_dir("summary-job-commands-e2e");
  const fs::path folder = home / "Weekly_2026-12-15_10-00";
  fs::create_directories(folder);
  RunningProgram program(home);
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  ASSERT_EQ(program.call("initialize_fresh_database").first, 200) << program.log();
  // Turns a string into a quoted, escaped JSON literal, so a path or URL can be spliced into a
  // payload.
  const auto text = [](const std::string& s) { return quorvel::json::to_text(quorvel::json::Value(s)); };
  ASSERT_EQ(program
                .call("api_save_model_config", R"({"provider":"ollama","model":"llama3","whisperModel":"large-v3",)"
                                               R"("ollamaEndpoint":)" + text(ollama.url()) + "}")
                .first,
            200)
      << program.log();
  // Creates meeting m1, without which a start is refused by the foreign key, and gives it the
  // folder where the detected language is stored later.
  ASSERT_EQ(program.call("api_save_transcript", R"({"meetingTitle":"Weekly","meetingId":"m1","folderPath":)" +
                                                    text(folder.string()) + R"(,"transcripts":[]})")
                .first,
            200)
      << program.log();
  const std::string start = R"({"text":)" + text(kTranscript) + R"(,"model":"ollama","modelName":"llama3","meetingId":"m1"})";

  EXPECT_EQ(program.call("api_process_transcript", start),
            (Reply{200, R"({"message":"Summary generation started","process_id":"m1"})"}));
  auto done = poll_until(program, "completed");
  ASSERT_TRUE(done) << program.log();
  // Kept as text, so the data shown while pending, after the cancel and after the failure can be
  // compared with it exactly.
  const std::string summary = quorvel::json::to_text(*done->find("data"));
  // The summary's title is not in the stored body; it has replaced "Weekly" as the meeting's name.
  EXPECT_EQ(quorvel::json::to_text(*done->find("data")->find("markdown")), R"("**Summary**\n\nShip on Friday.")");
  EXPECT_EQ(done->find("meetingName")->as_string(), "Release plan");
  EXPECT_NE(done->find("data")->find("english_cache"), nullptr);
  ASSERT_TRUE(wait_for_log(program, "Summary saved successfully for meeting_id: m1", 1)) << program.log();

  // Held at the model: pending, then cancelled with the summary from before.
  ollama.set_mode(FakeOllama::Mode::Hold);
  ASSERT_EQ(program.call("api_process_transcript", start).first, 200);
  // The count goes on from the first summary's chat, so two means that the second job has reached
  // the model.
  ASSERT_TRUE(ollama.wait_for_chats(2));
  auto pending = poll_until(program, "pending");
  ASSERT_TRUE(pending);
  // A rerun leaves the earlier result readable while the new one is being made.
  EXPECT_EQ(quorvel::json::to_text(*pending->find("data")), summary);
  EXPECT_EQ(program.call("api_cancel_summary", R"({"meetingId":"m1"})"),
            (Reply{200, R"({"meeting_id":"m1","message":"Summary generation cancelled successfully"})"}));
  // The job writes its own end after the command's.
  ASSERT_TRUE(wait_for_log(program, "Marked summary process as cancelled and restored backup for meeting_id: m1", 2))
      << program.log();
  auto cancelled = poll_until(program, "cancelled");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(quorvel::json::to_text(*cancelled->find("data")), summary);
  EXPECT_EQ(cancelled->find("error")->as_string(), "Generation was cancelled by user");
  // With the job ended there is nothing left to stop; a second cancel is still answered with 200
  // and only the message differs.
  EXPECT_EQ(program.call("api_cancel_summary", R"({"meetingId":"m1"})"),
            (Reply{200, R"({"meeting_id":"m1","message":"No active summary generation to cancel"})"}));

  ollama.set_mode(FakeOllama::Mode::Fail);
  ASSERT_EQ(program.call("api_process_transcript", start).first, 200);
  auto failed = poll_until(program, "failed");
  ASSERT_TRUE(failed) << program.log();
  // The result column is restored after a failure too, and the model server's own text is carried
  // in the error.
  EXPECT_EQ(quorvel::json::to_text(*failed->find("data")), summary);
  EXPECT_NE(failed->find("error")->as_string().find("model exploded"), std::string::npos);

  // No meeting m9 exists. 787 is SQLite's extended code for a foreign key violation: 19 + 3 * 256.
  EXPECT_EQ(program.call("api_process_transcript", R"({"text":"t","model":"ollama","modelName":"x","meetingId":"m9"})"),
            (Reply{400, R"("Failed to initialize process: error returned from database: (code: 787) FOREIGN KEY constraint failed")"}));

  EXPECT_EQ(program.call("api_detect_transcript_summary_language",
                         R"({"transcriptTexts":[)" + text(kTranscript) + "]}"),
            (Reply{200, R"({"language":"en","reason":"detected"})"}));
  // The code is stored in lower case, "EN" as "en", and the file is compared byte for byte, with
  // its indent and no final newline.
  EXPECT_EQ(program.call("api_save_meeting_detected_summary_language",
                         R"({"meetingId":"m1","detectedSummaryLanguage":"EN"})"),
            (Reply{200, R"({"language":"en","storage":"metadata"})"}));
  EXPECT_EQ(quorvel::testing::read_bytes(folder / "metadata.json"), "{\n  \"detected_summary_language\": \"en\"\n}");
  EXPECT_EQ(program.call("api_get_meeting_detected_summary_language", R"({"meetingId":"m1"})"),
            (Reply{200, R"({"language":"en","storage":"metadata"})"}));

  // SIGTERM by default kills a process, so an exit code of 0 needs the program to handle the
  // signal and shut down by itself.
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace
