// The checkpoint writer with the real encoder over a long recording.
#include "audio/recording/incremental_saver.h"

#include <cmath>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "audio/recording/real_encoder_saver.h"
#include "support/temp_dir.h"

namespace quorvel::audio {
namespace {

// The joiner places each checkpoint by its length in whole milliseconds, so
// the timestamps of a long recording's merged file drift from its audio by a
// little at every joint: the check counts the audio a player decodes, and a
// merge of many checkpoints still holds every sample once.
TEST(CheckpointMerge, AMergeOfManyCheckpointsHoldsEverySample) {
  constexpr std::uint32_t rate = 48000;
  quorvel::testing::TempDir root;
  auto saver = testing::saver_with_real_encoder(root.path(), rate);
  ASSERT_TRUE(saver) << saver.error();
  // 80 joints, each 1/3 ms off: together more than an AAC frame.
  const std::size_t total = rate * 805 / 10;
  for (std::size_t at = 0; at < total; at += rate / 10) {
    std::vector<float> window(rate / 10);
    for (std::size_t i = 0; i < window.size(); ++i)
      window[i] = 0.2f * static_cast<float>(std::sin(2 * M_PI * 440 * double(at + i) / rate));
    ASSERT_TRUE(saver->add_audio_chunk(std::move(window)));
  }
  EXPECT_EQ(saver->checkpoint_count(), 80u);
  auto merged = saver->finalize();
  ASSERT_TRUE(merged) << merged.error();
  const double seconds = testing::decoded_seconds(*merged);
  EXPECT_GE(seconds, double(total) / rate);
  EXPECT_LT(seconds, double(total + kAacFrameSamples) / rate);
}

}  // namespace
}  // namespace quorvel::audio
