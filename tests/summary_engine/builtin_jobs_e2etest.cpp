// Summary jobs and meeting inference on the built-in provider through the
// real program, its own local model program and a tiny model in its models
// folder: a job cancelled while it waits behind another leaves that one and
// the program alone; a job or run stopped while its own exchange is in
// flight stops the program, and the one waiting behind it starts the
// program again; a program killed while idle is started again by the next
// job.
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "json/json.h"
#include "summary_engine/program_pause.h"
#include "support/program_events.h"
#include "support/running_program.h"
#include "support/tiny_model.h"

namespace builtin_jobs {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::occurrences;
using quorvel::testing::RunningProgram;
using Reply = std::pair<int, std::string>;

constexpr const char* kSending = "Sending generation request to sidecar";
constexpr const char* kSpawning = "Spawning devov-ediziz sidecar";
constexpr const char* kShuttingDown = "shutting down sidecar";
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

// The real program in a fresh home with the tiny model under the built-in
// provider's first model name, its database made and the meetings saved
// (each with one transcript line).
class BuiltinJobsE2E : public ::testing::Test {
 protected:
  void start(const quorvel::testing::TinyModelOptions& model, std::initializer_list<const char*> meetings) {
    home_ = quorvel::framework::testing::fresh_dir("builtin-jobs-e2e");
    const fs::path models = home_ / "data" / "ai.vindrel.quorvel" / "models" / "summary";
    fs::create_directories(models);
    ASSERT_TRUE(quorvel::testing::write_tiny_model(models / "Qwen3.5-2B-Q4_K_M.gguf", model));
    program_ = std::make_unique<RunningProgram>(home_);
    ASSERT_TRUE(program_->wait_for_ipc()) << program_->log();
    ASSERT_EQ(program_->call("initialize_fresh_database").first, 200) << program_->log();
    for (const char* meeting : meetings) {
      const fs::path folder = home_ / meeting;
      fs::create_directories(folder);
      ASSERT_EQ(program_
                    ->call("api_save_transcript",
                           std::string(R"({"meetingTitle":"Weekly","meetingId":")") + meeting + R"(","folderPath":)" +
                               quorvel::testing::json_string(folder.string()) +
                               R"(,"transcripts":[{"id":"t1","text":"So we launch on Monday.",)"
                               R"("timestamp":"00:01","audio_start_time":1.0}]})")
                    .first,
                200)
          << program_->log();
    }
    jobs_ = std::make_unique<BuiltinJobs>(*program_);
  }
  // Runs job "w", which starts the local model program, and returns that.
  pid_t warm_up() {
    jobs_->start("w");
    EXPECT_EQ(jobs_->wait_status("w", "completed"), "completed") << program_->log();
    auto pid = model_program();
    EXPECT_TRUE(pid) << program_->log();
    return pid.value_or(0);
  }
  // With the program held still, job `generating` sent (its request stays in
  // flight) and job `waiting` queued behind it, cancels `cancelled` (one of
  // the two) and waits for it to end so; `while_held` runs before the
  // program resumes.
  void hold_and_cancel(pid_t pid, const std::string& generating, const std::string& waiting,
                       const std::string& cancelled, const std::function<void()>& while_held) {
    quorvel::testing::Paused paused(pid);
    ASSERT_TRUE(paused.stopped());
    const int sending = jobs_->count(kSending);
    jobs_->start(generating);
    // The first request line has reached the program's input.
    ASSERT_TRUE(quorvel::testing::wait_until([&] { return quorvel::testing::unread_input(pid) > 0; }, 60s))
        << program_->log();
    jobs_->start(waiting);
    ASSERT_TRUE(jobs_->wait_for_log(kSending, sending + 2)) << program_->log();
    EXPECT_EQ(program_->call("api_cancel_summary", R"({"meetingId":")" + cancelled + R"("})"),
              (Reply{200, R"({"meeting_id":")" + cancelled +
                              R"(","message":"Summary generation cancelled successfully"})"}));
    EXPECT_EQ(jobs_->wait_status(cancelled, "cancelled"), "cancelled") << program_->log();
    while_held();
  }
  // The program's local model program, once it runs.
  std::optional<pid_t> model_program() { return quorvel::testing::child_named(program_->pid(), "devov-ediziz"); }
  void stop() {
    kill(program_->pid(), SIGTERM);
    EXPECT_EQ(program_->wait_exit(), 0);
  }

  fs::path home_;
  std::unique_ptr<quorvel::testing::ProgramEvents> events_;  // ends after the program, whose end ends its stream
  std::unique_ptr<RunningProgram> program_;
  std::unique_ptr<BuiltinJobs> jobs_;
};

TEST_F(BuiltinJobsE2E, ACancelledWaitingJobLeavesTheOtherAndADeadProgramIsStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(start({.ends_at_once = true}, {"w", "a", "b"}));
  RunningProgram& program = *program_;
  BuiltinJobs& jobs = *jobs_;
  const pid_t pid = warm_up();
  ASSERT_GT(pid, 0);

  // A generating, B waiting: B cancelled.
  ASSERT_NO_FATAL_FAILURE(hold_and_cancel(pid, "a", "b", "b", [&] {
    EXPECT_EQ(jobs.status("a"), "pending") << "A's reply cannot have come";
  }));
  EXPECT_EQ(jobs.wait_status("a", "completed"), "completed") << program.log();
  EXPECT_EQ(model_program(), pid);
  EXPECT_EQ(jobs.count(kSpawning), 1) << program.log();
  EXPECT_EQ(jobs.count(kShuttingDown), 0) << program.log();

  // The idle program killed: the next job starts it again and completes.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(quorvel::testing::wait_until_dead(pid));
  jobs.start("a");
  EXPECT_EQ(jobs.wait_status("a", "completed"), "completed") << program.log();
  EXPECT_EQ(jobs.count(kSpawning), 2) << program.log();
  auto restarted = model_program();
  ASSERT_TRUE(restarted);
  EXPECT_NE(*restarted, pid);
  stop();
}

TEST_F(BuiltinJobsE2E, CancellingTheGeneratingJobStopsTheProgramAndTheWaitingJobStartsItAgain) {
  ASSERT_NO_FATAL_FAILURE(start({.ends_at_once = true}, {"w", "b", "c"}));
  RunningProgram& program = *program_;
  BuiltinJobs& jobs = *jobs_;
  const pid_t pid = warm_up();
  ASSERT_GT(pid, 0);

  // B generating, C waiting: B cancelled. The program B's exchange was
  // stopped on is gone while still held still.
  ASSERT_NO_FATAL_FAILURE(hold_and_cancel(pid, "b", "c", "b", [&] {
    EXPECT_TRUE(quorvel::testing::wait_until_dead(pid, 60s)) << program.log();
  }));
  EXPECT_EQ(jobs.wait_status("c", "completed"), "completed") << program.log();
  EXPECT_EQ(jobs.count(kShuttingDown), 1) << program.log();
  EXPECT_EQ(jobs.count(kSpawning), 2) << program.log();
  auto restarted = model_program();
  ASSERT_TRUE(restarted) << program.log();
  EXPECT_NE(*restarted, pid);
  stop();
}

TEST_F(BuiltinJobsE2E, ASupersededInferenceRunStopsItsExchangeAndTheNewerRunStoresItsReply) {
  // The model answers every prompt with this proposal.
  ASSERT_NO_FATAL_FAILURE(start({.scripted_reply = {R"({"title":)", R"("Launch )", R"(sync",)",
                                                    R"("decisions":[{"text":"Launch Monday",)",
                                                    R"("evidence_quote":"we launch on Monday"}]})"}},
                                {"m"}));
  RunningProgram& program = *program_;
  ASSERT_EQ(program
                .call("api_save_model_config",
                      R"({"provider":"builtin-ai","model":"qwen3.5:2b","whisperModel":"large-v3"})")
                .first,
            200)
      << program.log();
  events_ = std::make_unique<quorvel::testing::ProgramEvents>(program.ipc_file());
  ASSERT_TRUE(events_->wait_listening());
  auto infer = [&] { return program.call("api_infer_meeting_context", R"({"meetingId":"m"})"); };
  auto stored = [](const Reply& reply) {
    return reply.first == 200 && reply.second.ends_with(R"(,"status":"ok"})") &&
           reply.second.find(R"("title":{"status":"pending","text":"Launch sync"})") != std::string::npos &&
           reply.second.find(R"("evidence_quote":"we launch on Monday")") != std::string::npos;
  };

  // A first run starts the program and stores the model's proposal.
  const Reply first = infer();
  EXPECT_TRUE(stored(first)) << first.second << program.log();
  auto pid = model_program();
  ASSERT_TRUE(pid) << program.log();

  std::future<Reply> newer;
  {
    quorvel::testing::Paused paused(*pid);
    ASSERT_TRUE(paused.stopped());
    auto older = std::async(std::launch::async, infer);
    ASSERT_TRUE(quorvel::testing::wait_until([&] { return quorvel::testing::unread_input(*pid) > 0; }, 60s))
        << program.log();
    newer = std::async(std::launch::async, infer);
    ASSERT_EQ(older.wait_for(60s), std::future_status::ready) << program.log();
    EXPECT_EQ(older.get(), (Reply{200, R"({"detail":"a newer suggestion run replaced this one",)"
                                       R"("reason":"superseded","status":"unavailable"})"}));
    EXPECT_TRUE(quorvel::testing::wait_until_dead(*pid, 60s)) << program.log();
  }
  ASSERT_EQ(newer.wait_for(120s), std::future_status::ready) << program.log();
  const Reply second = newer.get();
  EXPECT_TRUE(stored(second)) << second.second << program.log();
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return events_->payloads("inferred-context-ready").size() >= 2; },
                                           30s));
  EXPECT_EQ(events_->payloads("inferred-context-ready"), (std::vector<std::string>{R"("m")", R"("m")"}));
  const Reply got = program.call("api_get_inferred_context", R"({"meetingId":"m"})");
  ASSERT_EQ(got.first, 200) << got.second;
  EXPECT_NE(second.second.find(got.second), std::string::npos) << got.second;
  EXPECT_EQ(jobs_->count(kShuttingDown), 1) << program.log();
  EXPECT_EQ(jobs_->count(kSpawning), 2) << program.log();
  stop();
}

}  // namespace builtin_jobs
