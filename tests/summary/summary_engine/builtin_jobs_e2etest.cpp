// Summary jobs on the built-in provider through the real program, its own
// local model program and a tiny model in its models folder: a job cancelled
// while it waits behind another leaves that one and the program alone, and a
// program killed while idle is started again by the next job.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "json/json.h"
#include "summary/summary_engine/program_pause.h"
#include "support/running_program.h"
#include "support/tiny_model.h"

namespace builtin_jobs {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::occurrences;
using quorvel::testing::RunningProgram;
using Reply = std::pair<int, std::string>;

constexpr const char* kShortTranscript = "We agreed to ship the release on Friday after the final review.";

class BuiltinJobs {
 public:
  explicit BuiltinJobs(RunningProgram& program) : program_(program) {}

  std::string start(const std::string& meeting) {
    return program_
        .call("api_process_transcript", R"({"text":")" + std::string(kShortTranscript) +
                                            R"(","model":"builtin-ai","modelName":"qwen3.5:2b","meetingId":")" +
                                            meeting + R"("})")
        .second;
  }
  // The job's status, or the reply that holds none.
  std::string status(const std::string& meeting, std::string* reply = nullptr) {
    auto [code, body] = program_.call("api_get_summary", R"({"meetingId":")" + meeting + R"("})");
    if (reply) *reply = body;
    auto parsed = quorvel::json::parse(body);
    const quorvel::json::Value* s = code == 200 && parsed && parsed->is_object() ? parsed->find("status") : nullptr;
    return s && s->is_string() ? s->as_string() : body;
  }
  // The job's status once it reads `want` or another end (bounded), with the
  // reply when it is not `want`.
  std::string wait_status(const std::string& meeting, const std::string& want) {
    std::string now, reply;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      now = status(meeting, &reply);
      if (now == want) return now;
      if (now == "failed" || now == "cancelled" || now == "completed") break;
      std::this_thread::sleep_for(20ms);
    }
    return now + ": " + reply;
  }
  // Waits (bounded) until `needle` stands `n` times in the program's log.
  bool wait_for_log(const std::string& needle, int n) {
    return quorvel::testing::wait_until([&] { return occurrences(program_.log(), needle) >= n; }, 60s);
  }
  int count(const std::string& needle) { return occurrences(program_.log(), needle); }

 private:
  RunningProgram& program_;
};

TEST(BuiltinJobsE2E, ACancelledWaitingJobLeavesTheOtherAndADeadProgramIsStartedAgain) {
  const fs::path home = quorvel::framework::testing::fresh_dir("builtin-jobs-e2e");
  const fs::path models = home / "data" / "ai.vindrel.quorvel" / "models" / "summary";
  fs::create_directories(models);
  ASSERT_TRUE(quorvel::testing::write_tiny_model(models / "Qwen3.5-2B-Q4_K_M.gguf", {.ends_at_once = true}));
  RunningProgram program(home);
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  ASSERT_EQ(program.call("initialize_fresh_database").first, 200) << program.log();
  for (const char* meeting : {"w", "a", "b"}) {
    const fs::path folder = home / meeting;
    fs::create_directories(folder);
    ASSERT_EQ(program
                  .call("api_save_transcript", std::string(R"({"meetingTitle":"Weekly","meetingId":")") + meeting +
                                                   R"(","folderPath":)" + quorvel::testing::json_string(folder.string()) +
                                                   R"(,"transcripts":[]})")
                  .first,
              200)
        << program.log();
  }
  BuiltinJobs jobs(program);
  const std::string kSending = "Sending generation request to sidecar";

  // A first job starts the program, which then idles.
  jobs.start("w");
  ASSERT_EQ(jobs.wait_status("w", "completed"), "completed") << program.log();
  auto pid = quorvel::testing::child_named(program.pid(), "devov-ediziz");
  ASSERT_TRUE(pid) << program.log();

  // A's request in flight (the program held still), B waiting behind it.
  {
    quorvel::testing::Paused paused(*pid);
    ASSERT_TRUE(paused.stopped());
    const int sending = jobs.count(kSending);
    jobs.start("a");
    // A's request line has reached the program's input.
    ASSERT_TRUE(quorvel::testing::wait_until([&] { return quorvel::testing::unread_input(*pid) > 0; }, 60s))
        << program.log();
    jobs.start("b");
    ASSERT_TRUE(jobs.wait_for_log(kSending, sending + 2)) << program.log();
    EXPECT_EQ(program.call("api_cancel_summary", R"({"meetingId":"b"})"),
              (Reply{200, R"({"meeting_id":"b","message":"Summary generation cancelled successfully"})"}));
    EXPECT_EQ(jobs.wait_status("b", "cancelled"), "cancelled") << program.log();
    EXPECT_EQ(jobs.status("a"), "pending") << "A's reply cannot have come";
  }
  EXPECT_EQ(jobs.wait_status("a", "completed"), "completed") << program.log();
  EXPECT_EQ(quorvel::testing::child_named(program.pid(), "devov-ediziz"), pid);
  EXPECT_EQ(jobs.count("Spawning devov-ediziz sidecar"), 1) << program.log();
  EXPECT_EQ(jobs.count("shutting down sidecar"), 0) << program.log();

  // The idle program killed: the next job starts it again and completes.
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(quorvel::testing::wait_until_dead(*pid));
  jobs.start("a");
  EXPECT_EQ(jobs.wait_status("a", "completed"), "completed") << program.log();
  EXPECT_EQ(jobs.count("Spawning devov-ediziz sidecar"), 2) << program.log();
  auto restarted = quorvel::testing::child_named(program.pid(), "devov-ediziz");
  ASSERT_TRUE(restarted);
  EXPECT_NE(*restarted, *pid);

  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace builtin_jobs
