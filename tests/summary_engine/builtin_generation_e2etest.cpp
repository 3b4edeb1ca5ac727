// Built-in generation through the real local model program and a tiny model
// under a catalogue file name: answers, cancels, and several generations
// sharing the program's one exchange.
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "framework/app_harness.h"
#include "summary_engine/client.h"
#include "summary_engine/generation.h"
#include "summary_engine/program_pause.h"
#include "summary_engine/sidecar.h"
#include "support/log_expect.h"
#include "support/tiny_model.h"
#include "support/wait.h"

namespace builtin_generation {

namespace se = quorvel::summary_engine;
using namespace std::chrono_literals;

using quorvel::testing::Paused;
using quorvel::testing::process_gone;
using quorvel::testing::wait_until;
using Outcome = quorvel::Result<std::string>;

// What is checked is that the program leaves on its shutdown message, not
// how soon: a loaded machine gets a generous wait before the kill (the
// program runs at a lower priority: under a sanitizer on a busy machine it
// once took over a minute to leave).
constexpr auto kExitWait = 180s;

class BuiltinGenerationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvel::log::set_max_level(quorvel::log::Level::Debug);
    se::SidecarTimings timings = se::sidecar_timings();
    timings.shutdown_wait = kExitWait;
    se::set_sidecar_timings(timings);
    dir_ = quorvel::framework::testing::fresh_dir("builtin-gen");
    std::filesystem::create_directories(dir_ / "models" / "summary");
    // One model that answers at once, so a loaded machine does not spend
    // minutes on thousands of random tokens, and one that talks until it is
    // stopped.
    ASSERT_TRUE(quorvel::testing::write_tiny_model(dir_ / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf",
                                                   {.ends_at_once = true}));
    ASSERT_TRUE(quorvel::testing::write_tiny_model(dir_ / "models" / "summary" / "gemma-3-1b-it-Q8_0.gguf"));
    ::setenv(se::kHelperVariable, QUORVEL_TEST_MODEL_PROGRAM, 1);
    quorvel::summary_engine::reset_model_path_cache();
    manager_ = *se::get_or_create_sidecar_manager();
  }
  void TearDown() override {
    manager_.reset();
    se::force_shutdown_sidecar();
    se::set_sidecar_timings({});
  }

  Outcome generate(std::string_view user, std::stop_token stop = {}, std::string_view model = "qwen3.5:2b") {
    return se::generate_with_builtin_ai(model, "sys", user, stop, dir_);
  }
  std::future<Outcome> start(std::string user, std::stop_token stop = {}) {
    return std::async(std::launch::async, [this, user, stop] { return generate(user, stop); });
  }
  // A generation's outcome, bounded.
  static Outcome outcome(std::future<Outcome>& f) {
    if (f.wait_for(kExitWait) != std::future_status::ready) return quorvel::Err("no outcome in time");
    return f.get();
  }
  // The program up and idle, its process id.
  pid_t warm() {
    auto warmed = generate("warm up");
    EXPECT_TRUE(warmed) << warmed.error();
    return manager_->child_pid().value_or(0);
  }

  std::filesystem::path dir_;
  std::shared_ptr<se::SidecarManager> manager_;
};

TEST_F(BuiltinGenerationE2E, AnswersStopsOnCancelAndAtExit) {
  auto text = generate("hello");
  ASSERT_TRUE(text) << text.error();

  std::stop_source cancel;
  std::atomic<bool> returned{false};
  std::atomic<pid_t> talking{0};
  std::thread canceller([&] {
    // The generation may come and go between two looks: stop looking once it returned.
    while (!manager_->awaiting_reply() && !returned) std::this_thread::sleep_for(1ms);
    if (auto pid = manager_->child_pid()) talking = *pid;
    std::this_thread::sleep_for(50ms);
    cancel.request_stop();
  });
  quorvel::log::ScopedCapture capture;
  auto cancelled = generate("a longer prompt to work on", cancel.get_token(), "gemma3:1b");
  returned = true;
  canceller.join();
  ASSERT_FALSE(cancelled) << "a random model ran through its token limit within 50 ms";
  EXPECT_EQ(cancelled.error(), "Generation cancelled by user");
  ASSERT_NE(talking.load(), 0);
  EXPECT_TRUE(process_gone(talking, kExitWait));
  // The next start waits for the stop of the cancelled run, so its log is complete here.
  ASSERT_TRUE(generate("again"));
  EXPECT_NE(*manager_->child_pid(), talking.load());
  EXPECT_TRUE(logged(capture, "Sidecar exited with status"));
  EXPECT_FALSE(logged(capture, "Sidecar didn't exit gracefully")) << "stopped by its shutdown message";

  pid_t last = *manager_->child_pid();
  manager_.reset();
  se::force_shutdown_sidecar();
  EXPECT_TRUE(logged(capture, "Force shutting down sidecar for app exit"));
  EXPECT_TRUE(process_gone(last, kExitWait));
}

// A generating, B waiting for its turn; cancelling B leaves A's exchange
// and the program alone.
TEST_F(BuiltinGenerationE2E, ACancelWhileWaitingLeavesTheExchangeInFlightAlone) {
  const pid_t pid = warm();
  ASSERT_NE(pid, 0);
  quorvel::log::ScopedCapture capture;
  Paused paused(pid);
  ASSERT_TRUE(paused.stopped());
  auto a = start("a");
  ASSERT_TRUE(wait_until([&] { return manager_->awaiting_reply(); }));
  std::stop_source cancel_b;
  auto b = start("b", cancel_b.get_token());
  ASSERT_TRUE(wait_until([&] { return manager_->active_requests() == 2; }));
  cancel_b.request_stop();
  Outcome rb = outcome(b);
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error(), "Generation cancelled by user");
  EXPECT_TRUE(manager_->awaiting_reply()) << "A's reply is still awaited";
  paused.resume();
  Outcome ra = outcome(a);
  EXPECT_TRUE(ra) << ra.error();
  EXPECT_EQ(manager_->child_pid(), pid);
  EXPECT_FALSE(logged(capture, "shutting down sidecar"));
}

// B cancelled while its own exchange is in flight: the program is stopped,
// and C, waiting already or coming right after (as a newer inference run that
// supersedes B), gets a program started again and its own reply.
TEST_F(BuiltinGenerationE2E, AfterACancelInFlightTheNextGenerationStartsTheProgramAgain) {
  for (bool c_waits_first : {true, false}) {
    SCOPED_TRACE(c_waits_first ? "C waiting when B is cancelled" : "C after B's cancel");
    const pid_t pid = warm();
    ASSERT_NE(pid, 0);
    Paused paused(pid);
    ASSERT_TRUE(paused.stopped());
    std::stop_source cancel_b;
    auto b = start("b", cancel_b.get_token());
    ASSERT_TRUE(wait_until([&] { return manager_->awaiting_reply(); }));
    std::future<Outcome> c;
    if (c_waits_first) {
      c = start("c");
      ASSERT_TRUE(wait_until([&] { return manager_->active_requests() == 2; }));
      cancel_b.request_stop();
    } else {
      cancel_b.request_stop();
      c = start("c");
    }
    Outcome rb = outcome(b);
    ASSERT_FALSE(rb);
    EXPECT_EQ(rb.error(), "Generation cancelled by user");
    // The stopped program can now read its shutdown message and leave.
    paused.resume();
    Outcome rc = outcome(c);
    EXPECT_TRUE(rc) << rc.error();
    EXPECT_NE(manager_->child_pid().value_or(pid), pid);
    EXPECT_TRUE(process_gone(pid, kExitWait));
  }
}

// The idle program killed (a crash, the out-of-memory killer): the next
// generation finds it gone and starts it again.
TEST_F(BuiltinGenerationE2E, AProgramThatDiedWhileIdleIsStartedAgainForTheNextRequest) {
  const pid_t pid = warm();
  ASSERT_NE(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(quorvel::testing::wait_until_dead(pid));
  quorvel::log::ScopedCapture capture;
  Outcome next = generate("next");
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(manager_->child_pid().value_or(pid), pid);
  EXPECT_TRUE(logged(capture, "Sidecar exited on its own (signal: 9 (SIGKILL))"));
}

}  // namespace builtin_generation
