// The built-in engine's manager and generation against the stand-in program.
#include "summary_engine/sidecar.h"

#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "framework/app_harness.h"
#include "summary_engine/client.h"
#include "summary_engine/generation.h"
#include "support/file_bytes.h"
#include "support/log_expect.h"
#include "support/regex.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace se = quorvel::summary_engine;
using namespace std::chrono_literals;

using quorvel::testing::process_gone;
using quorvel::testing::wait_until;

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Many tests look for log lines, so the level is lowered to keep the detailed ones from being
    // filtered out.
    quorvel::log::set_max_level(quorvel::log::Level::Debug);
    dir_ = quorvel::framework::testing::fresh_dir("sidecar");
    // The environment belongs to the whole test process and the tests do not restore what they
    // set, so leftovers of an earlier test or of the shell are cleared here.
    for (const char* v : {"FAKE_SIDECAR_MODE", "FAKE_SIDECAR_REPLY", "FAKE_SIDECAR_PONG", "FAKE_SIDECAR_DELAY_MS",
                          "FAKE_SIDECAR_START_MS", "FAKE_SIDECAR_STRAY", "FAKE_SIDECAR_STRAY_REPEAT", "LLAMA_IDLE_TIMEOUT", "RESOURCE_DIR", "TARGET",
                          se::kDevSourceVariable})
      ::unsetenv(v);
    ::setenv(se::kHelperVariable, QUORVEL_TEST_FAKE_SIDECAR, 1);
    ::setenv("FAKE_SIDECAR_RECORD", (dir_ / "record.txt").c_str(), 1);
    se::SidecarTimings t;
    t.health_period = 50ms;
    t.idle_period = 50ms;
    t.ping_timeout = 10s;  // a loaded machine can be slow to answer; no test waits it out
    // Short, because a program that ignores the shutdown message is killed after this wait. Tests
    // that need the program to live longer raise it before they start one.
    t.shutdown_wait = 200ms;
    t.graceful_poll = 20ms;
    t.request_limit = 60s;  // a reply that never comes fails the test, not the run's time limit
    se::set_sidecar_timings(t);
    // Paths resolved for an earlier test must not be reused for this one's directory.
    quorvel::summary_engine::reset_model_path_cache();
    for (const char* file : {"Qwen3.5-2B-Q4_K_M.gguf", "gemma-3-1b-it-Q8_0.gguf"}) {
      fs::create_directories(dir_ / "models" / "summary");
      std::ofstream(dir_ / "models" / "summary" / file) << "x";
    }
  }
  void TearDown() override {
    // The shared manager would otherwise outlive the test and hand its program, with the old
    // environment, to the next one. It is stopped while the short timings still hold; the defaults
    // come back afterwards.
    se::force_shutdown_sidecar();
    se::set_sidecar_timings({});
  }
  std::string recorded() const { return quorvel::testing::read_bytes(dir_ / "record.txt"); }
  // How many times a program was started.
  int starts() const {
    const std::string lines = recorded();
    int n = 0;
    // Each start leaves one "start args=" in the record. The search resumes one character past the
    // last hit, so two starts count 2 and a record without any counts 0.
    for (auto at = lines.find("start args="); at != std::string::npos; at = lines.find("start args=", at + 1)) ++n;
    return n;
  }
  // A default stop token has no stop source behind it, so a generation without one cannot be
  // cancelled.
  quorvel::Result<std::string> generate(std::string_view model, std::string_view user, std::stop_token stop = {}) {
    return se::generate_with_builtin_ai(model, "sys", user, stop, dir_);
  }
  // Tests that drive the manager directly pass names such as "a" with no file behind them:
  // starting the program does not need the model to exist, and the path serves to tell one model
  // from another.
  fs::path model(const char* file) const { return dir_ / "models" / "summary" / file; }
  fs::path dir_;
};

TEST_F(SidecarTest, ReplyLinesBecomeTextOrTheirFailure) {
  struct Case {
    const char* reply;
    bool ok;
    const char* out;
  } cases[] = {
      {R"({"type":"response","text":"Hi","error":null})", true, "Hi"},
      {R"({"text":"  Hi ","type":"response","extra":1})" "\r", true, "  Hi "},
      {R"({"type":"error","message":"boom"})", false, "Sidecar error: boom"},
      {R"({"type":"response","text":"x","error":""})", false, "Generation failed: "},
      {R"({"type":"response","error":"e"})", false, R"(Failed to parse response: {"type":"response","error":"e"})"},
      {"garbage", false, "Failed to parse response: garbage"},
      {"", false, "Failed to parse response: "},
      {R"({"type":"pong"})", false, R"(Failed to parse response: {"type":"pong"})"},
  };
  // The rows show that a trailing carriage return and an unknown key do no harm, that spaces
  // inside the text are kept, and that an unreadable line is quoted in the error.
  for (const auto& c : cases) {
    ::setenv("FAKE_SIDECAR_REPLY", c.reply, 1);
    auto r = generate("qwen3.5:2b", "u");
    if (c.ok) {
      ASSERT_TRUE(r) << c.reply << r.error();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error(), c.out);
    }
    // The next reply is set in the environment, which a program already running would not see, so
    // each case needs a fresh one.
    se::force_shutdown_sidecar();
  }
}

TEST_F(SidecarTest, CompletionLogsItsLengthInBytes) {
  ::setenv("FAKE_SIDECAR_REPLY", R"({"type":"response","text":"é","error":null})", 1);
  quorvel::log::ScopedCapture capture;
  ASSERT_TRUE(generate("qwen3.5:2b", "u"));
  // "é" is one character but two bytes in UTF-8, so the logged 2 is a byte count despite the word
  // "chars".
  EXPECT_TRUE(logged(capture, "Generation completed: 2 chars"));
}

TEST_F(SidecarTest, RequestLinesCarryTheModelsSampling) {
  ASSERT_TRUE(generate("qwen3.5:2b", "a <|im_start|> b"));
  ASSERT_TRUE(generate("gemma3:1b", "c"));
  std::string lines = recorded();
  // Spaces break up the template marker in the user's text, so it cannot open a chat turn of its
  // own.
  EXPECT_NE(lines.find("a < |im_start| > b"), std::string::npos) << lines;
  // The search begins after the prompt, which leaves the template free to change while the limits,
  // path, sampling and stop tokens stay pinned for this model.
  EXPECT_NE(lines.find(R"(,"max_tokens":4096,"context_size":32768,"model_path":")" +
                       model("Qwen3.5-2B-Q4_K_M.gguf").string() +
                       R"(","temperature":0.5,"top_k":20,"top_p":0.8,"presence_penalty":0.3,"frequency_penalty":0.0,)"
                       R"("repeat_penalty":1.05,"penalty_last_n":256,"stop_tokens":["<|im_end|>"]})"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(R"(,"temperature":1.0,"top_k":64,"top_p":0.95,"presence_penalty":0.0,"frequency_penalty":0.0,)"
                       R"("repeat_penalty":1.0,"penalty_last_n":0,"stop_tokens":["<end_of_turn>"]})"),
            std::string::npos)
      << lines;
  // The program starts without arguments, below normal priority, with the idle limit.
  EXPECT_NE(lines.find("start args=0 idle=300 nice=10"), std::string::npos) << lines;
}

TEST_F(SidecarTest, SamplingBounds) {
  // Values out of range fall back to ones that change nothing: a top_p of 1.5 becomes 1, a repeat
  // penalty of 0 becomes 1, an infinite presence penalty becomes 0. The 0.25 is in range and must
  // survive untouched.
  quorvel::summary_engine::ModelDef m;
  m.temperature = -1;
  m.top_k = -3;
  m.top_p = 1.5;
  m.presence_penalty = std::numeric_limits<float>::infinity();
  m.frequency_penalty = 0.25f;
  m.repeat_penalty = 0;
  m.penalty_last_n = -1;
  auto s = se::sanitize_sampling(m);
  EXPECT_EQ(s.temperature, 0);
  EXPECT_EQ(s.top_k, 0);
  EXPECT_EQ(s.top_p, 1.0f);
  EXPECT_EQ(s.presence_penalty, 0);
  EXPECT_EQ(s.frequency_penalty, 0.25f);
  EXPECT_EQ(s.repeat_penalty, 1.0f);
  EXPECT_EQ(s.penalty_last_n, 0);
  // NaN compares false with every bound, so a plain range comparison can let it through; it needs
  // to end at 1 like the too large value.
  m.top_p = std::nanf("");
  m.repeat_penalty = -2;
  m.temperature = 0.7f;
  s = se::sanitize_sampling(m);
  EXPECT_EQ(s.top_p, 1.0f);
  EXPECT_EQ(s.repeat_penalty, 1.0f);
  EXPECT_EQ(s.temperature, 0.7f);
}

TEST(SidecarIdleTimeout, ParsesOnlyPlainNumbers) {
  // 18446744073709551616 is 2^64, one more than uint64_t holds, and falls back to 300 instead of
  // wrapping to 0. A leading plus is accepted, a leading space is not, and "0" is a real limit,
  // not a missing one. The null pointer stands for an unset variable.
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {{"600", 600}, {"+600", 600}, {"0", 0}, {"-5", 300}, {"abc", 300}, {"", 300},
               {" 600", 300}, {"18446744073709551616", 300}, {nullptr, 300}};
  for (const auto& c : cases) EXPECT_EQ(se::parse_idle_timeout(c.text), c.want) << (c.text ? c.text : "unset");
}

TEST_F(SidecarTest, SearchTakesOnlyRunnableFilesInOrder) {
  fs::path res = dir_ / "res";
  fs::create_directories(res / "devov-ediziz-x86_64-unknown-linux-gnu");  // a folder of the exact name
  std::ofstream(res / "devov-ediziz.d") << "";
  // Copying over the empty file gives it the program's contents and permissions, so this entry can
  // be turned down for its `.d` ending alone.
  fs::copy_file(QUORVEL_TEST_FAKE_SIDECAR, res / "devov-ediziz.d", fs::copy_options::overwrite_existing);
  // A stream creates files without the execute bit, so here the name fits and the permission does
  // not.
  std::ofstream(res / "devov-ediziz-plain") << "not runnable";
  ::setenv("RESOURCE_DIR", res.c_str(), 1);
  ::setenv(se::kHelperVariable, (dir_ / "missing").c_str(), 1);
  {
    quorvel::log::ScopedCapture capture;
    EXPECT_FALSE(se::find_llama_helper()) << "folder, .d and non-executable entries do not count";
    EXPECT_FALSE(logged(capture, "BRANNOC_LLAMA_HELPER:"));
  }
  fs::copy_file(QUORVEL_TEST_FAKE_SIDECAR, res / "devov-ediziz");
  // The folder with the exact name is still there, so the search must pass over it and settle for
  // the looser match.
  auto fuzzy = se::find_llama_helper();
  ASSERT_TRUE(fuzzy);
  EXPECT_EQ(*fuzzy, res / "devov-ediziz");
  ::setenv("TARGET", "aarch64-unknown-linux-gnu", 1);
  // Both names are now runnable; the one that ends in TARGET has to win over the plain one found
  // before.
  fs::copy_file(QUORVEL_TEST_FAKE_SIDECAR, res / "devov-ediziz-aarch64-unknown-linux-gnu");
  auto exact = se::find_llama_helper();
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, res / "devov-ediziz-aarch64-unknown-linux-gnu");

  ::unsetenv("RESOURCE_DIR");
  {
    quorvel::log::ScopedCapture capture;
    auto none = se::find_llama_helper();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("devov-ediziz binary not found.")) << none.error();
    EXPECT_NE(none.error().find("BRANNOC_LLAMA_HELPER"), std::string::npos);
    EXPECT_TRUE(logged(capture, "RESOURCE_DIR environment variable not set"));
  }
  ::setenv(se::kHelperVariable, QUORVEL_TEST_FAKE_SIDECAR, 1);
  quorvel::log::ScopedCapture capture;
  ASSERT_TRUE(se::find_llama_helper());
  // A usable helper path ends the search before RESOURCE_DIR is looked at; otherwise the line
  // about it being unset would be in the log.
  EXPECT_FALSE(logged(capture, "RESOURCE_DIR"));
}

TEST_F(SidecarTest, StartsOnceAndRestartsForAnotherModelOrAfterAFailedCheck) {
  auto m = *se::SidecarManager::create();
  ASSERT_TRUE(m->ensure_sidecar_running(model("a")));
  pid_t first = *m->child_pid();
  // Same model and a healthy program: the call keeps the process, which the equal pid shows.
  // Another model path replaces it.
  ASSERT_TRUE(m->ensure_sidecar_running(model("a")));
  EXPECT_EQ(*m->child_pid(), first);
  ASSERT_TRUE(m->ensure_sidecar_running(model("b")));
  EXPECT_NE(*m->child_pid(), first);
  EXPECT_TRUE(process_gone(first));

  ::setenv("FAKE_SIDECAR_PONG", R"({"type":"PONG"})", 1);
  quorvel::log::ScopedCapture capture;
  // A third model forces a new start, and this program is the first to get the wrong pong from the
  // environment; the one for "b" was started without it.
  ASSERT_TRUE(m->ensure_sidecar_running(model("c")));
  pid_t third = *m->child_pid();
  // The health loop pings every 50ms here. The tag must match with its case, so "PONG" fails the
  // check and marks the program unhealthy.
  wait_until([&] { return !m->is_healthy(); }, 10s);
  EXPECT_FALSE(m->is_healthy());
  EXPECT_TRUE(logged(capture, R"(Health check failed: Unexpected ping response: {"type":"PONG"})"));
  // The path is unchanged, so it is the failed check that causes this restart.
  ASSERT_TRUE(m->ensure_sidecar_running(model("c")));
  EXPECT_NE(*m->child_pid(), third);
  m->shutdown_sidecar();
}

TEST_F(SidecarTest, TimeLimitStopsTheProgram) {
  ::setenv("FAKE_SIDECAR_MODE", "silent", 1);
  auto m = *se::SidecarManager::create();
  ASSERT_TRUE(m->ensure_sidecar_running(model("a")));
  pid_t pid = *m->child_pid();
  auto r = m->send_sidecar_request(R"({"type":"generate"})", 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Request timed out after 100ms");
  // A program that missed the limit could still answer later, and the next request would read that
  // line as its own, so it is stopped and not reused.
  EXPECT_FALSE(m->child_pid());
  EXPECT_TRUE(process_gone(pid));
  // The count must drop on failure too: a graceful shutdown waits while requests are counted as
  // active.
  EXPECT_EQ(m->active_requests(), 0u);
}

TEST_F(SidecarTest, ACrashedProgramIsRestartedByTheNextStart) {
  ::setenv("FAKE_SIDECAR_MODE", "exit_after_read", 1);
  auto m = *se::SidecarManager::create();
  ASSERT_TRUE(m->ensure_sidecar_running(model("a")));
  pid_t pid = *m->child_pid();
  auto r = m->send_sidecar_request("{}", 30s);
  ASSERT_FALSE(r);
  // The program may be gone before the request is written, halfway or only after.
  EXPECT_TRUE(r.error() == se::kSidecarClosedStdout || r.error() == "Failed to write request to stdin" ||
              r.error() == "Failed to write newline")
      << r.error();
  // Checked right after the failure: the failed request itself has to mark the program, without
  // waiting for the health loop.
  EXPECT_FALSE(m->is_healthy());
  ASSERT_TRUE(m->ensure_sidecar_running(model("a")));
  EXPECT_NE(*m->child_pid(), pid);
  m->shutdown_sidecar();
}

TEST_F(SidecarTest, IdleLimitZeroStopsAfterOneWholeSecond) {
  ::setenv("LLAMA_IDLE_TIMEOUT", "0", 1);
  // Time for a slowly starting program to note its start before it is told to stop.
  se::SidecarTimings t = se::sidecar_timings();
  t.shutdown_wait = 10s;
  se::set_sidecar_timings(t);
  quorvel::log::ScopedCapture capture;
  auto m = *se::SidecarManager::create();
  ASSERT_TRUE(m->ensure_sidecar_running(model("a")));
  pid_t pid = *m->child_pid();
  wait_until([&] { return !m->child_pid(); }, 10s);
  EXPECT_FALSE(m->child_pid());
  EXPECT_TRUE(process_gone(pid));
  // Idle time is counted in whole seconds and must exceed the limit. With a limit of 0, a check at
  // 0s keeps the program (0 > 0 is false) and one at 1s stops it, so both lines appear.
  EXPECT_TRUE(logged(capture, "Idle check: 0s since last activity"));
  // One whole second at least; a loaded machine can run the check a second late.
  EXPECT_TRUE(std::regex_search(capture->text(), std::regex(R"(Sidecar idle for [1-9]\d*s \(timeout: 0s\), shutting down)")))
      << capture->text();
  // The limit is also handed to the program at its start, not just used by the manager's own loop.
  EXPECT_NE(recorded().find("idle=0"), std::string::npos);
}

TEST_F(SidecarTest, IgnoredShutdownIsKilled) {
  ::setenv("FAKE_SIDECAR_MODE", "ignore_shutdown", 1);
  quorvel::log::ScopedCapture capture;
  auto m = *se::SidecarManager::create();
  ASSERT_TRUE(m->ensure_sidecar_running(model("a")));
  pid_t pid = *m->child_pid();
  // The program ignores the message, so the 200ms wait runs out and the kill follows.
  m->shutdown_sidecar();
  EXPECT_TRUE(logged(capture, "Sidecar didn't exit gracefully, killing"));
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(SidecarTest, GracefulStopWaitsForTheRequestInFlight) {
  ::setenv("FAKE_SIDECAR_DELAY_MS", "300", 1);
  quorvel::log::ScopedCapture capture;
  auto m = *se::SidecarManager::create();
  ASSERT_TRUE(m->ensure_sidecar_running(model("a")));
  // Sending blocks until the reply is there, so it needs a thread of its own for the shutdown to
  // overlap with it.
  std::thread request([&] {
    auto r = m->send_sidecar_request(R"({"type":"generate","prompt":"p"})", 30s);
    EXPECT_TRUE(r && r->kind == se::SidecarReply::kLine);
  });
  while (m->active_requests() == 0) std::this_thread::sleep_for(1ms);
  m->graceful_sidecar_shutdown();
  request.join();
  EXPECT_TRUE(logged(capture, "Waiting for 1 active requests to complete..."));
  EXPECT_TRUE(logged(capture, "No active requests, proceeding with shutdown"));
  EXPECT_FALSE(m->child_pid());
}

TEST_F(SidecarTest, DetachForceAndDropLeaveNoProcess) {
  quorvel::log::ScopedCapture capture;
  auto m = *se::get_or_create_sidecar_manager();
  ASSERT_TRUE(m->ensure_sidecar_running(model("a")));
  pid_t pid = *m->child_pid();
  // The test gives up its own reference first, so that it does not keep the manager alive through
  // the detach.
  m.reset();
  se::detach_sidecar_manager();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(logged(capture, "Detaching sidecar manager for graceful shutdown"));

  m = *se::get_or_create_sidecar_manager();
  ASSERT_TRUE(m->ensure_sidecar_running(model("a")));
  pid = *m->child_pid();
  m.reset();
  se::force_shutdown_sidecar();
  EXPECT_TRUE(logged(capture, "Force shutting down sidecar for app exit"));
  EXPECT_TRUE(process_gone(pid));

  // Dropped without a stop: the program sees its input end and is reaped.
  m = *se::SidecarManager::create();
  ASSERT_TRUE(m->ensure_sidecar_running(model("a")));
  pid = *m->child_pid();
  { se::SidecarManager temporary(*m); }
  // The copy above is destroyed at its closing brace while `m` still uses the same program. Its
  // destructor must leave the shared flag alone, or the health and idle loops would end under a
  // manager still in use.
  EXPECT_FALSE(m->shutdown_flag()) << "a temporary copy must not end the loops";
  m.reset();
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(SidecarTest, CancellationPoints) {
  std::stop_source before;
  before.request_stop();
  auto r = generate("qwen3.5:2b", "u", before.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Generation cancelled before starting");

  ::setenv("FAKE_SIDECAR_MODE", "silent", 1);
  // This is the manager generate() uses as well, which lets the test watch that generation from
  // outside.
  auto m = *se::get_or_create_sidecar_manager();
  std::stop_source during;
  // The stop comes once the request is on its way: on a loaded machine a
  // fixed pause can end while the program is still starting.
  std::thread canceller([&] {
    wait_until([&] { return m->awaiting_reply(); });
    during.request_stop();
  });
  r = generate("qwen3.5:2b", "u", during.get_token());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Generation cancelled by user");
  EXPECT_FALSE(m->child_pid());
  ::unsetenv("FAKE_SIDECAR_MODE");
  // The cancelled program is gone, so this generation starts another, which no longer gets the
  // silent mode.
  EXPECT_TRUE(generate("qwen3.5:2b", "again"));

  auto unknown = generate("nope", "u");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown model: nope");
}

// The caller hears of the cancel before the program is gone; the stop goes on
// in the background, kills a program that ignores it, and the next start
// waits for it.
TEST_F(SidecarTest, ACancelAnswersBeforeTheProgramIsStoppedInTheBackground) {
  se::SidecarTimings t = se::sidecar_timings();
  // Long enough for the program to be still alive when the cancelled call returns; with the usual
  // 200ms the kill could come before the check below.
  t.shutdown_wait = 3s;
  se::set_sidecar_timings(t);
  ::setenv("FAKE_SIDECAR_MODE", "ignore_shutdown", 1);
  ::setenv("FAKE_SIDECAR_DELAY_MS", "60000", 1);
  auto m = *se::get_or_create_sidecar_manager();
  std::stop_source cancel;
  std::atomic<pid_t> pid{0};
  std::thread canceller([&] {
    ASSERT_TRUE(wait_until([&] { return m->awaiting_reply(); }));
    // Read before the stop is requested, because the manager lets go of the pid once the
    // generation is cancelled.
    pid = m->child_pid().value_or(0);
    cancel.request_stop();
  });
  quorvel::log::ScopedCapture capture;
  auto r = generate("qwen3.5:2b", "u", cancel.get_token());
  // Signal 0 delivers nothing and just tells whether the process exists. The test for 0 matters:
  // kill(0, 0) addresses the caller's own process group and would succeed. It is taken before the
  // join, as close to the return as possible.
  const bool running_at_return = pid != 0 && ::kill(pid, 0) == 0;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Generation cancelled by user");
  EXPECT_TRUE(running_at_return) << "the answer waited for the program";
  EXPECT_FALSE(m->child_pid());

  ::unsetenv("FAKE_SIDECAR_MODE");
  ::unsetenv("FAKE_SIDECAR_DELAY_MS");
  auto again = generate("qwen3.5:2b", "again");
  ASSERT_TRUE(again) << again.error();
  // A zombie would still accept signal 0, so the failure means that the old program was not just
  // killed but reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the start waited for the stop to end";
  const std::string log = capture->text();
  const auto killed = log.find("Sidecar didn't exit gracefully, killing");
  ASSERT_NE(killed, std::string::npos) << log;
  // The capture covers both starts, so the last "Spawning" line belongs to the second generation.
  // It must stand after the kill: two programs never overlap.
  EXPECT_LT(killed, log.rfind("Spawning devov-ediziz sidecar")) << log;
}

TEST_F(SidecarTest, ConcurrentGenerationsEachGetTheirOwnReply) {
  ::setenv("FAKE_SIDECAR_DELAY_MS", "30", 1);
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes just its own element, so no lock is
  // needed.
  std::vector<std::string> out(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto r = generate("qwen3.5:2b", "prompt-" + std::to_string(i));
      out[i] = r ? *r : r.error();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(out[i].find("prompt-" + std::to_string(i)), std::string::npos) << out[i];
    for (int j = 0; j < 4; ++j) {
      if (j == i) continue;
      EXPECT_EQ(out[i].find("prompt-" + std::to_string(j)), std::string::npos) << out[i];
    }
  }
}

// A reply line beyond the bound is the read failure, and the program, whose
// stdout may still hold the rest of it, is not used again.
TEST_F(SidecarTest, AReplyLineBeyondTheBoundIsAReadFailure) {
  se::SidecarTimings t = se::sidecar_timings();
  t.reply_line_limit = 512;  // above the echo of a short prompt
  se::set_sidecar_timings(t);
  ::setenv("FAKE_SIDECAR_REPLY", (R"({"type":"response","text":")" + std::string(2000, 'x') + R"(","error":null})").c_str(), 1);
  auto m = *se::get_or_create_sidecar_manager();
  auto r = generate("qwen3.5:2b", "u");
  ASSERT_FALSE(r);
  // The 2000 filler characters alone exceed the 512 allowed, so reading stops there and the line
  // never reaches the parser.
  EXPECT_EQ(r.error(), "Failed to read response from stdout");
  EXPECT_FALSE(m->is_healthy());
  pid_t first = *m->child_pid();
  ::unsetenv("FAKE_SIDECAR_REPLY");
  auto again = generate("qwen3.5:2b", "short");
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->find("short"), std::string::npos);
  EXPECT_NE(*m->child_pid(), first);
}

// A program that writes a line of its own before each reply: the line is no
// reply, so the generation fails and the program, whose stdout still holds
// that generation's reply, is replaced; no generation ever ends with the
// reply written for another. A huge line is cut in the error.
TEST_F(SidecarTest, ALineThatIsNoReplyRetiresTheProgramSoNoGenerationTakesAnothersReply) {
  // A quoted line is cut to 1000 characters plus an ellipsis, so the 10 MB row gives an error of
  // about a thousand characters.
  const std::string cut = std::string(1000, 'x') + "\u2026";
  struct Case {
    const char* stray;
    const char* repeat;
    std::string error;
  } cases[] = {
      {"loading model... 100%", "1", "Failed to parse response: loading model... 100%"},
      {"%FF%FE", "1", "Failed to read response from stdout"},
      {"xxxxxxxxxx", "1000000", "Failed to parse response: " + cut},  // 10 MB
  };
  auto m = *se::get_or_create_sidecar_manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stray).substr(0, 20));
    m->shutdown_sidecar();  // the last case's program, started without the stray line
    ::setenv("FAKE_SIDECAR_STRAY", c.stray, 1);
    ::setenv("FAKE_SIDECAR_STRAY_REPEAT", c.repeat, 1);
    const int started = starts();
    // Several in a row, because a program that was kept would show the mistake on the second:
    // "meeting-2" would read the reply still due to "meeting-1".
    for (const char* meeting : {"meeting-1", "meeting-2", "meeting-3"}) {
      quorvel::log::ScopedCapture capture;
      auto r = generate("qwen3.5:2b", meeting);
      ASSERT_FALSE(r) << meeting << " took: " << *r;
      EXPECT_EQ(r.error(), c.error);
      EXPECT_LT(capture->text().size(), 100'000u) << "the line is not logged whole";
      EXPECT_FALSE(m->child_pid()) << "the program whose reply is still due was retired";
    }
    // Without the stray line the next generation has its own reply, from a program of its own.
    ::unsetenv("FAKE_SIDECAR_STRAY");
    auto own = generate("qwen3.5:2b", "meeting-4");
    ASSERT_TRUE(own) << own.error();
    EXPECT_NE(own->find("meeting-4"), std::string::npos) << *own;
    EXPECT_EQ(own->find("meeting-3"), std::string::npos) << *own;
    // Each of the three failures used up a program and the good generation started one more, hence
    // 4.
    EXPECT_EQ(starts(), started + 4);
  }
}

// Generations cancelled at any moment, before, while or after they hold the
// program: each ends with its own reply or a cancellation, never another's
// failure, and the program serves the next one.
TEST_F(SidecarTest, ManyGenerationsCancelledInAnyOrderEachEndInTheirOwnOutcome) {
  ::setenv("FAKE_SIDECAR_DELAY_MS", "15", 1);
  constexpr int kRuns = 12;
  std::vector<std::stop_source> stops(kRuns);
  std::vector<std::string> out(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i)
    threads.emplace_back([&, i] {
      auto r = generate("qwen3.5:2b", "prompt-" + std::to_string(i) + ".", stops[i].get_token());
      out[i] = r ? *r : r.error();
    });
  std::thread canceller([&] {
    for (int i = 0; i < kRuns; i += 2) {
      // The sleeps add up, so the stops for 0, 2, 4, 6, 8 and 10 come at about 0, 14, 42, 84, 140
      // and 210ms, spread over generations that wait, run or have ended.
      std::this_thread::sleep_for(std::chrono::milliseconds(7 * i));
      stops[i].request_stop();
    }
  });
  canceller.join();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    // The closing dot keeps "prompt-1." from matching inside the reply to "prompt-11.".
    const std::string own = "prompt-" + std::to_string(i) + ".";
    const bool replied = out[i].find(own) != std::string::npos;
    const bool cancelled = out[i] == "Generation cancelled by user" || out[i] == "Generation cancelled" ||
                           out[i] == "Generation cancelled during sidecar startup" ||
                           out[i] == "Generation cancelled before starting";
    // An even run may still have its reply if the stop came too late. An odd run is never
    // cancelled, so a cancellation there would be another run's outcome.
    EXPECT_TRUE(replied || (cancelled && i % 2 == 0)) << i << ": " << out[i];
  }
  auto last = generate("qwen3.5:2b", "last");
  ASSERT_TRUE(last) << last.error();
}

}  // namespace
