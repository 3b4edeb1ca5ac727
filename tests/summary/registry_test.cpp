#include "summary/registry.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace quorvel::summary {
namespace {

TEST(SummaryCancellationRegistry, CancelFiresTheRegisteredTokenAndKeepsTheEntry) {
  SummaryCancellationRegistry registry;
  log::ScopedCapture capture;
  std::stop_source token = registry.register_job("m1");
  EXPECT_FALSE(token.stop_requested());
  EXPECT_TRUE(registry.cancel("m1"));
  EXPECT_TRUE(registry.cancel("m1"));  // a second cancel is harmless
  EXPECT_TRUE(token.stop_requested());
  registry.unregister_job("m1", token);
  EXPECT_FALSE(registry.cancel("m1"));
  EXPECT_EQ(capture->text(),
            "Registered cancellation token for meeting: m1\n"
            "Cancelling summary generation for meeting: m1\n"
            "Cancelling summary generation for meeting: m1\n"
            "Cleaned up cancellation token for meeting: m1\n"
            "No active summary generation found for meeting: m1\n");
  EXPECT_EQ(capture->records().back().level, log::Level::Warn);
  EXPECT_EQ(capture->records().back().target, "app_lib::summary::service");
}

TEST(SummaryCancellationRegistry, ASecondJobReplacesTheFirstWithoutCancellingIt) {
  SummaryCancellationRegistry registry;
  std::stop_source first = registry.register_job("m1");
  std::stop_source second = registry.register_job("m1");
  EXPECT_TRUE(registry.cancel("m1"));
  EXPECT_FALSE(first.stop_requested());
  EXPECT_TRUE(second.stop_requested());
}

TEST(SummaryCancellationRegistry, AnOlderJobsUnregisterLeavesTheNewerJobCancellable) {
  SummaryCancellationRegistry registry;
  std::stop_source first = registry.register_job("m1");
  std::stop_source second = registry.register_job("m1");
  log::ScopedCapture capture;
  registry.unregister_job("m1", first);  // the first job ends after the second started
  registry.unregister_job("m2", first);  // nothing registered: no change, no log
  EXPECT_EQ(capture->text(), "");
  EXPECT_TRUE(registry.cancel("m1"));
  EXPECT_TRUE(second.stop_requested());
  EXPECT_FALSE(first.stop_requested());
  registry.unregister_job("m1", second);
  EXPECT_FALSE(registry.cancel("m1"));
}

TEST(SummaryCancellationRegistry, ProcessWideFunctionsShareOneRegistry) {
  std::stop_source token = register_summary_cancellation("registry-test-meeting");
  EXPECT_TRUE(cancel_summary_generation("registry-test-meeting"));
  EXPECT_TRUE(token.stop_requested());
  unregister_summary_cancellation("registry-test-meeting", token);
  EXPECT_FALSE(cancel_summary_generation("registry-test-meeting"));
}

}  // namespace
}  // namespace quorvel::summary
