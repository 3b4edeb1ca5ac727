// Built-in generation through the real local model program and a tiny model
// under a catalogue file name.
#include <signal.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "framework/app_harness.h"
#include "summary/summary_engine/client.h"
#include "summary/summary_engine/generation.h"
#include "summary/summary_engine/sidecar.h"
#include "support/tiny_model.h"
#include "support/wait.h"

namespace {

namespace se = quorvel::summary_engine;
using namespace std::chrono_literals;

using quorvel::testing::process_gone;

TEST(BuiltinGenerationE2E, AnswersStopsOnCancelAndAtExit) {
  quorvel::log::set_max_level(quorvel::log::Level::Debug);
  // What is checked is that the program leaves on its shutdown message, not
  // how soon: a loaded machine gets a generous wait before the kill (the
  // program runs at a lower priority: under a sanitizer on a busy machine it
  // once took over a minute to leave).
  constexpr auto kExitWait = 180s;
  se::SidecarTimings timings = se::sidecar_timings();
  timings.shutdown_wait = kExitWait;
  se::set_sidecar_timings(timings);
  auto dir = quorvel::framework::testing::fresh_dir("builtin-gen");
  std::filesystem::create_directories(dir / "models" / "summary");
  // One model that answers at once, so a loaded machine does not spend minutes
  // on thousands of random tokens, and one that talks until it is stopped.
  ASSERT_TRUE(quorvel::testing::write_tiny_model(dir / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf",
                                                 {.ends_at_once = true}));
  ASSERT_TRUE(quorvel::testing::write_tiny_model(dir / "models" / "summary" / "gemma-3-1b-it-Q8_0.gguf"));
  ::setenv(se::kHelperVariable, QUORVEL_TEST_MODEL_PROGRAM, 1);
  quorvel::summary::reset_model_path_cache();

  auto text = se::generate_with_builtin_ai("qwen3.5:2b", "sys", "hello", {}, dir);
  ASSERT_TRUE(text) << text.error();
  auto manager = *se::get_or_create_sidecar_manager();

  std::stop_source cancel;
  std::atomic<bool> returned{false};
  std::atomic<pid_t> talking{0};
  std::thread canceller([&] {
    // The generation may come and go between two looks: stop looking once it returned.
    while (manager->active_requests() == 0 && !returned) std::this_thread::sleep_for(1ms);
    if (auto pid = manager->child_pid()) talking = *pid;
    std::this_thread::sleep_for(50ms);
    cancel.request_stop();
  });
  quorvel::log::ScopedCapture capture;
  auto cancelled = se::generate_with_builtin_ai("gemma3:1b", "sys", "a longer prompt to work on", cancel.get_token(), dir);
  returned = true;
  canceller.join();
  ASSERT_FALSE(cancelled) << "a random model ran through its token limit within 50 ms";
  EXPECT_EQ(cancelled.error(), "Generation cancelled by user");
  ASSERT_NE(talking.load(), 0);
  EXPECT_TRUE(process_gone(talking, kExitWait));
  // The next start waits for the stop of the cancelled run, so its log is complete here.
  ASSERT_TRUE(se::generate_with_builtin_ai("qwen3.5:2b", "sys", "again", {}, dir));
  EXPECT_NE(*manager->child_pid(), talking.load());
  EXPECT_TRUE(capture->contains("Sidecar exited with status"));
  EXPECT_FALSE(capture->contains("Sidecar didn't exit gracefully")) << "stopped by its shutdown message";

  pid_t last = *manager->child_pid();
  manager.reset();
  se::force_shutdown_sidecar();
  EXPECT_TRUE(capture->contains("Force shutting down sidecar for app exit"));
  EXPECT_TRUE(process_gone(last, kExitWait));
}

}  // namespace
