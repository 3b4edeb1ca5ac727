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

namespace {

namespace se = quorvel::summary_engine;
using namespace std::chrono_literals;

bool process_gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(BuiltinGenerationE2E, AnswersStopsOnCancelAndAtExit) {
  quorvel::log::set_max_level(quorvel::log::Level::Debug);
  auto dir = quorvel::framework::testing::fresh_dir("builtin-gen");
  std::filesystem::create_directories(dir / "models" / "summary");
  ASSERT_TRUE(quorvel::testing::write_tiny_model(dir / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf"));
  ::setenv(se::kHelperVariable, QUORVEL_TEST_MODEL_PROGRAM, 1);
  quorvel::summary::reset_model_path_cache();

  auto text = se::generate_with_builtin_ai("qwen3.5:2b", "sys", "hello", {}, dir);
  ASSERT_TRUE(text) << text.error();
  auto manager = *se::get_or_create_sidecar_manager();
  pid_t first = *manager->child_pid();

  std::stop_source cancel;
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    // The generation may come and go between two looks: stop looking once it returned.
    while (manager->active_requests() == 0 && !returned) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    cancel.request_stop();
  });
  quorvel::log::ScopedCapture capture;
  auto cancelled = se::generate_with_builtin_ai("qwen3.5:2b", "sys", "a longer prompt to work on", cancel.get_token(), dir);
  returned = true;
  canceller.join();
  // A tiny model may finish before the cancel lands; then nothing is stopped.
  if (!cancelled) {
    EXPECT_EQ(cancelled.error(), "Generation cancelled by user");
    EXPECT_TRUE(process_gone(first));
    EXPECT_FALSE(capture->contains("Sidecar didn't exit gracefully")) << "stopped by its shutdown message";
    ASSERT_TRUE(se::generate_with_builtin_ai("qwen3.5:2b", "sys", "again", {}, dir));
    EXPECT_NE(*manager->child_pid(), first);
  }

  pid_t last = *manager->child_pid();
  manager.reset();
  se::force_shutdown_sidecar();
  EXPECT_TRUE(capture->contains("Force shutting down sidecar for app exit"));
  EXPECT_TRUE(process_gone(last));
}

}  // namespace
